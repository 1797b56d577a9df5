"""Black-box tests of the wavehub binary: command line, daemon mode, signals, log
files and start-up errors. Every run works in its own temporary directory and every
wait is bounded."""

import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("WAVEHUB_BIN", "")
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t[EIWD]\t")
TIMEOUT = 30  # seconds; generous for a loaded machine


def wait_for(predicate, timeout=TIMEOUT, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class WavehubBinary(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_service_")
        self.dir = self.tmp.name
        self.procs = []
        self.pids = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=TIMEOUT)
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_conf(self, name="w.conf", extra="", logfile=None, screenlog=0):
        logfile = logfile if logfile is not None else self.path("w.log")
        with open(self.path(name), "w") as f:
            f.write(f"logfile={logfile}\nscreenlog={screenlog}\n{extra}")
        return self.path(name)

    def daemon(self, *args):
        """Starts the daemon; its standard output and error go to files, which the
        daemon keeps open. Returns the PID it announced."""
        with open(self.path("daemon.out"), "w") as out, open(self.path("daemon.err"), "w") as err:
            r = subprocess.run([BIN, "daemon", *args], cwd=self.dir, stdout=out, stderr=err, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, read(self.path("daemon.err")))
        m = re.fullmatch(r"wavehub going daemon with PID \[(\d+)\]\n", read(self.path("daemon.out")))
        self.assertIsNotNone(m, read(self.path("daemon.out")))
        pid = int(m.group(1))
        self.pids.append(pid)
        return pid

    def run_bin(self, *args, cwd=None):
        return subprocess.run([BIN, *args], cwd=cwd or self.dir, capture_output=True, text=True, timeout=TIMEOUT)

    def start(self, *args, **kw):
        out = open(self.path("stdout.txt"), "w")
        err = open(self.path("stderr.txt"), "w")
        p = subprocess.Popen([BIN, *args], cwd=self.dir, stdout=out, stderr=err, **kw)
        out.close()
        err.close()
        self.procs.append(p)
        return p

    def wait_log(self, text, path=None):
        path = path or self.path("w.log")
        self.assertTrue(wait_for(lambda: text in read(path)), f"{text!r} never reached {path}:\n{read(path)}")

    def assert_lines(self, text):
        for line in text.splitlines():
            self.assertRegex(line, LINE)

    def test_install_and_uninstall_are_refused(self):
        for word in ("install", "uninstall", "INSTALL"):
            with self.subTest(word=word):
                r = self.run_bin(word)
                self.assertEqual(r.returncode, 255)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, f"{word.lower()} not supported on this platform\n")

    def test_help_prints_the_usage_and_starts_nothing(self):
        for word in ("--help", "-h", "--HELP"):
            with self.subTest(word=word):
                r = self.run_bin(word)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("Usage: wavehub [run | daemon] CONFIG_FILE\n"), r.stdout)
                for mode in ("wavehub run CONFIG_FILE", "wavehub daemon CONFIG_FILE", "wavehub CONFIG_FILE"):
                    self.assertIn(mode, r.stdout)
                # Neither taken as a configuration file nor any run begun.
                self.assertNotIn("Logger", r.stdout)
                self.assertEqual(os.listdir(self.dir), [])

    def test_extra_words_are_refused(self):
        conf = self.write_conf()
        for args in (["run", conf, "extra"], [conf, "extra", "more"]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 255)
                words = " ".join(args[2:] if args[0] == "run" else args[1:])
                err = r.stderr.splitlines()
                self.assertEqual(len(err), 1, r.stderr)
                self.assertRegex(err[0], LINE)
                self.assertTrue(err[0].endswith(f"\tE\tmsg:<***>\tBad cmd line parameters {words} "), err[0])
                self.assertEqual(read(self.path("w.log")), "", "no run may start")

    def test_log_file_that_cannot_be_opened(self):
        conf = self.write_conf(logfile="/nonexistent/x.log")
        r = self.run_bin("run", conf)
        self.assertEqual(r.returncode, 255)
        self.assertIn("\tE\tmsg:<***>\tlogger could not open file /nonexistent/x.log\n", r.stderr)
        self.assert_lines(r.stderr)

    def test_log_file_must_be_a_regular_file(self):
        target = self.path("target")
        with open(target, "w") as f:
            f.write("keep\n")
        os.symlink(target, self.path("w.log"))
        r = self.run_bin("run", self.write_conf())
        self.assertEqual(r.returncode, 255)
        self.assertIn("logger could not open file " + self.path("w.log"), r.stderr)
        self.assertEqual(read(target), "keep\n")

    def test_foreground_run_logs_and_stops_on_each_stop_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(sig=sig.name):
                logfile = self.path(f"{sig.name}.log")
                conf = self.write_conf(logfile=logfile, screenlog=1)
                p = self.start("RUN", conf)
                self.wait_log("[MAIN] Loaded config from " + conf, logfile)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=TIMEOUT), 0)
                log = read(logfile)
                self.assert_lines(log)
                self.assertIn("\tI\tmsg:<***>\tLogger startup\n", log)
                self.assertRegex(log, r"\tI\tmsg:<\*\*\*>\tversion \S+ build \S+\n")
                self.assertTrue(log.rstrip("\n").endswith("\tI\tmsg:<***>\tLogger shutdown"), log)
                self.assertIn("[MAIN] Exiting loop", log)
                # The console shows the same information lines on standard output.
                out = read(self.path("stdout.txt"))
                self.assert_lines(out)
                self.assertIn("msg:<***>\tLogger shutdown", out)
                # Standard error gets the error lines alone (a run without a playlist
                # has some), each also in the file.
                err = read(self.path("stderr.txt"))
                self.assert_lines(err)
                for line in err.splitlines():
                    self.assertIn("\tE\tmsg:", line)
                    self.assertIn(line + "\n", log)

    def test_configuration_load_messages_reach_the_log(self):
        conf = self.write_conf(extra="this line has no separator\nnosuchoption=1\n")
        p = self.start(conf)
        self.wait_log("[MAIN] Loaded config from")
        p.terminate()
        self.assertEqual(p.wait(timeout=TIMEOUT), 0)
        log = read(self.path("w.log"))
        self.assertIn(f"\tW\tmsg:[CONFIG] Invalid statement on line 3 of `{conf}': it has no \"=\"\n", log)
        self.assertIn(f"\tW\tmsg:[CONFIG] Invalid item on line 4 of `{conf}': nosuchoption is no option\n", log)

    def test_signals_in_daemon_mode(self):
        conf = self.write_conf()
        pid = self.daemon(conf)
        log = self.path("w.log")
        self.wait_log("[MAIN] Loaded config from " + conf)
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), "/")
        self.assertEqual(os.getsid(pid), pid, "the daemon leads its own session")

        # Swallowed: the daemon goes on and logs nothing for them. The outputs log their
        # start in their own threads, so wait until the log is quiet first.
        def quiet():
            first = read(log)
            time.sleep(0.5)
            return read(log) == first
        self.assertTrue(wait_for(quiet), "the start-up comes to rest")
        before = read(log)
        for sig in (signal.SIGPIPE, signal.SIGCHLD):
            os.kill(pid, sig)
        time.sleep(0.3)
        self.assertTrue(alive(pid))
        self.assertEqual(read(log), before)

        for sig, text in ((signal.SIGWINCH, "[MAIN] SIGWINCH; Next Song"),
                          (signal.SIGUSR1, "[MAIN] SIGUSR1; Reload Playlist"),
                          (signal.SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle off"),
                          (signal.SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle on")):
            count = read(log).count(text)
            os.kill(pid, sig)
            self.assertTrue(wait_for(lambda: read(log).count(text) > count), text)

        # Each SIGHUP logs its line into the old file, then rotates: w.log moves to
        # w_1.log and the older ones up by one, never beyond w_5.log.
        # Every file gets a "Next Song" line of its own, so a fresh file is known by
        # its absence.
        backup1 = self.path("w_1.log")
        for i in range(7):
            os.kill(pid, signal.SIGHUP)
            self.assertTrue(wait_for(lambda: "Next Song" not in read(log)
                                     and read(backup1).endswith("msg:[MAIN] SIGHUP; Rotating Log File\n")),
                            f"rotation {i}")
            os.kill(pid, signal.SIGWINCH)
            self.assertTrue(wait_for(lambda: "Next Song" in read(log)), f"line after rotation {i}")
        for k in range(1, 6):
            self.assertTrue(os.path.exists(self.path(f"w_{k}.log")), k)
        self.assertFalse(os.path.exists(self.path("w_6.log")))
        for name in os.listdir(self.dir):
            if name.endswith(".log"):
                self.assert_lines(read(self.path(name)))
                mode = os.stat(self.path(name)).st_mode & 0o777
                self.assertEqual(mode & 0o027, 0, f"{name} is {oct(mode)}: daemon umask 027")

        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(pid)), "SIGTERM ends the daemon")
        self.assertTrue(read(log).rstrip("\n").endswith("Logger shutdown"), read(log))

    def test_daemon_makes_a_relative_configuration_path_absolute(self):
        self.write_conf()
        pid = self.daemon("w.conf")
        self.wait_log("[MAIN] Loaded config from " + self.path("w.conf"))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(pid)))

    def test_daemon_lets_go_of_the_callers_output(self):
        # Through a pipe: the reader sees the end as soon as the parent has exited.
        conf = self.write_conf()
        r = subprocess.run(f"'{BIN}' daemon '{conf}' | cat", shell=True, cwd=self.dir, capture_output=True,
                           text=True, timeout=TIMEOUT)
        m = re.fullmatch(r"wavehub going daemon with PID \[(\d+)\]\n", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        pid = int(m.group(1))
        self.pids.append(pid)
        self.wait_log("[MAIN] Loaded config from " + conf)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null", fd)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not alive(pid)))

    def test_configuration_that_is_no_regular_file_is_refused(self):
        # A FIFO without a writer: opening it must not hang the start (which would be
        # deaf to SIGTERM as well). Daemon mode refuses it before it forks.
        fifo = self.path("fifo.conf")
        os.mkfifo(fifo)
        for mode, name in (("run", "/tmp"), ("run", "/dev/null"), ("run", fifo), ("daemon", fifo),
                           ("daemon", "/tmp")):
            with self.subTest(mode=mode, name=name):
                r = self.run_bin(mode, name)
                self.assertEqual(r.returncode, 254, r.stdout + r.stderr)
                self.assertIn("[MAIN] Passed config file is not a regular file: " + name, r.stdout + r.stderr)
                if mode == "daemon":
                    self.assertEqual((r.stdout, r.stderr),
                                     ("", f"wavehub: [MAIN] Passed config file is not a regular file: {name}\n"))

    def test_an_unknown_flag_is_refused_with_the_usage(self):
        for args in (["--version"], ["-v"], ["run", "--verbose", "w.conf"], ["daemon", "--foreground"]):
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.returncode, 255, r.stdout + r.stderr)
                flag = args[0] if args[0].startswith("-") else args[1]
                self.assertTrue(r.stderr.startswith(f"wavehub: unknown option {flag}\nUsage: wavehub "), r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(os.listdir(self.dir), [], "nothing may start")

    def test_daemon_mode_refuses_before_it_forks(self):
        # What would end the run is told to whoever started the daemon, with the exit
        # status of the run, and no daemon is left behind.
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        cases = [
            # arguments after "daemon", the status, the lines on standard error
            (["missing.conf"], 254,
             ["[MAIN] Passed config file does not exist (check the file path exists)"]),
            ([self.write_conf(), "extra"], 255, [f"Bad cmd line parameters extra "]),
            ([self.write_conf("log.conf", logfile="/nonexistent/x.log")], 255,
             ["logger could not open file /nonexistent/x.log (No such file or directory)"]),
            ([self.write_conf("admin.conf", extra=f"adminport={busy.getsockname()[1]}\n")], 254,
             [f"API server startup error. Error opening port {busy.getsockname()[1]} (Address already in use)"]),
        ]
        for args, status, lines in cases:
            with self.subTest(args=args):
                r = self.run_bin("daemon", *args)
                self.assertEqual((r.returncode, r.stdout), (status, ""), r.stderr)
                self.assertEqual(r.stderr, "".join(f"wavehub: {line}\n" for line in lines))
                self.assertEqual(read(self.path("w.log")), "", "no run may start")

    def test_printf_is_exported_for_the_codec_libraries(self):
        r = subprocess.run(["nm", "-D", "--defined-only", BIN], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^\S+ T printf$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
