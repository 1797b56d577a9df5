"""Black-box test of a run's start-up and end on the wavehub binary: the exact lines of
the start-up, the Beacon DJ listener and the title-update server on their ports, SIGUSR2
twice, the warning about a cipher key that is an output's password, and the runs that
end at the configuration check without writing anything. Every wait is bounded."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import ports  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
TIMEOUT = 20


def adjacent_free_ports():
    """p and p + 1, both free at the moment of asking."""
    return ports.free_ports(2)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def messages(log):
    """The message texts of the log's lines, in order."""
    return [line.split("\tmsg:", 1)[1] for line in log.splitlines() if "\tmsg:" in line]


def wait_for(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def accepts(port):
    """True when a connection to 127.0.0.1:port is taken."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            return True
    except ConnectionRefusedError:
        return False


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        got = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                return got
            got += piece


def banner(version, build, pid):
    stars = "*" * 79
    return [
        "<***>\tLogger startup",
        f"<***>\tversion {version} build {build}",
        "<***>\t",
        stars,
        "** Tidewave Harbor: playlists, live DJs, relays and a sound card, encoded and streamed to servers",
        "** Use \"wavehub filename.conf\" to specify a config file.",
        stars,
        f"[Tidewave] Harbor/posix(linux) v {version} b {build}  (Dec 12 2010) starting up...",
        f"[MAIN] PID: {pid}",
    ]


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class StartUp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_start_")
        self.dir = self.tmp.name
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_start_up_lines_listeners_shuffle_toggle_and_end(self):
        djport = adjacent_free_ports()
        conf = self.path("w.conf")
        log = self.path("w.log")
        with open(conf, "w") as f:
            f.write(f"log=1\nlogfile={log}\nscreenlog=0\ntimemultiplier=3\ndjport={djport}\n"
                    f"calendarfile={self.path('cal.xml')}\nshuffle=1\n")
        self.proc = subprocess.Popen([BIN, conf], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.assertTrue(wait_for(lambda: "[MAIN] Broadcast Receiver thread starting" in read(log)), read(log))

        # The Beacon DJ listener one above djport, the title-update server on djport. The
        # line above is logged before either is started, so each is given time to listen.
        self.assertTrue(wait_for(lambda: accepts(djport + 1)), "no Beacon DJ listener")
        self.assertTrue(wait_for(lambda: accepts(djport)), "no title-update server")
        reply = http_get(djport, "/admin.cgi?pass=dj:x&mode=updinfo&song=A")
        self.assertTrue(reply.startswith(b"HTTP/1.0 404"), reply[:100])
        self.assertTrue(wait_for(lambda: "[titleupdate]  no DJ connected" in read(log)))

        for state in ("off", "on"):
            self.proc.send_signal(signal.SIGUSR2)
            line = "[MAIN] SIGUSR2; Toggle Shuffle " + state
            self.assertTrue(wait_for(lambda: read(log).count(line) == 1), read(log)[-2000:])
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)

        text = messages(read(log))
        m = re.fullmatch(r"<\*\*\*>\tversion (\S+) build (\S+)", text[1])
        self.assertIsNotNone(m, text[:3])
        self.assertEqual(text[:10], banner(m.group(1), m.group(2), self.proc.pid)
                         + ["TimeMultiplier = 3  TimeShift = 0"])
        self.assertEqual([t for t in text if t.startswith("[MAIN]")], [
            f"[MAIN] PID: {self.proc.pid}",
            "[MAIN] Loaded config from " + conf,
            "[MAIN] Streaming thread starting",
            "[MAIN] Playlist decoder thread starting",
            "[MAIN] Broadcast Receiver thread starting",
            "[MAIN] SIGUSR2; Toggle Shuffle off",
            "[MAIN] SIGUSR2; Toggle Shuffle on",
            "[MAIN] Exiting loop",
        ])
        self.assertEqual(text[-1], "<***>\tLogger shutdown")
        # The decode thread and the replay-gain calculator ran, and ended.
        for line in ("[DECODE] Begin decoding", "[DECODE] Exiting decoder thread", "[RGCALC] Thread exiting"):
            self.assertIn(line, text)

    def test_a_cipher_key_that_is_an_outputs_password_is_warned_about(self):
        djport2 = ports.free_ports()
        server = ports.free_ports()  # nothing listens: the outputs only retry
        output = (f"endpointname_0=main\nencoder_0=mp3\nbitrate_0=32000\nsamplerate_0=22050\nchannels_0=1\n"
                  f"serverip_0=127.0.0.1\nserverport_0={server}\n")
        warning = (f"[MAIN] The Vesper DJ port {djport2} tells its cipher key to any client, and djcipher is "
                   "the source password of main; set djcipher to a text of its own")
        rows = [
            # settings, whether the warning is logged
            (f"djport2={djport2}\n", True),  # both at their shared default
            (f"djport2={djport2}\npassword_0=s3cr3tkey\ndjcipher=s3cr3tkey\n", True),
            (f"djport2={djport2}\ndjcipher=another\n", False),
            ("djport2=0\n", False),
        ]
        for number, (settings, warned) in enumerate(rows):
            with self.subTest(settings=settings):
                conf = self.path("w.conf")
                log = self.path(f"w{number}.log")  # a run's own: the waits below read it
                with open(conf, "w") as f:
                    f.write(f"log=1\nlogfile={log}\nscreenlog=0\ncalendarfile={self.path('cal.xml')}\n"
                            + output + settings)
                self.proc = subprocess.Popen([BIN, conf], cwd=self.dir, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                # The DJ listeners start right after the decode thread; the warning comes
                # right after the Vesper one.
                self.assertTrue(wait_for(lambda: "[MAIN] Playlist decoder thread starting" in read(log)), read(log))
                if warned:
                    self.assertTrue(wait_for(lambda: warning in read(log)), read(log))
                else:
                    time.sleep(0.5)
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
                text = messages(read(log))
                self.assertEqual(warning in text, warned, [t for t in text if "[MAIN]" in t])
                self.assertNotIn("s3cr3tkey", read(log))

    def test_admin_port_in_use_ends_the_start_up_without_write_backs(self):
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        self.addCleanup(busy.close)
        conf = self.path("w.conf")
        log = self.path("w.log")
        with open(conf, "w") as f:
            f.write(f"log=1\nlogfile={log}\nscreenlog=0\nadminport={busy.getsockname()[1]}\n"
                    f"configrewrite=1\ncalendarfile={self.path('cal.xml')}\ntimemultiplier=0\n")
        with open(conf, "rb") as f:
            original = f.read()
        r = subprocess.run([BIN, conf], cwd=self.dir, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 254)
        text = messages(read(log))
        self.assertTrue(any(t.startswith("API server startup error. ") for t in text), text)
        self.assertNotIn("[MAIN] Exiting loop", text)
        # A multiplier of 0 would stop the paced clock: 1 is used, with a warning.
        self.assertIn("[MAIN] timemultiplier 0 is below 1; using 1", text)
        self.assertIn("TimeMultiplier = 1  TimeShift = 0", text)
        # Everything that had started is stopped again; nothing is written back.
        for line in ("[DECODE] Exiting decoder thread", "[RGCALC] Thread exiting"):
            self.assertIn(line, text)
        self.assertEqual(text[-1], "<***>\tLogger shutdown")
        with open(conf, "rb") as f:
            self.assertEqual(f.read(), original)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.endswith(".log")), ["w.conf"])

    def test_an_endpoint_its_encoder_refuses_ends_the_start_up_before_any_output(self):
        # The second endpoint is valid and has a server of its own: it must not start either.
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        server.setblocking(False)
        self.addCleanup(server.close)
        conf = self.path("w.conf")
        log = self.path("w.log")
        with open(conf, "w") as f:
            f.write(f"log=1\nlogfile={log}\nscreenlog=0\ncalendarfile={self.path('cal.xml')}\n"
                    "outprotocol_0=1\nencoder_0=mp3\nsamplerate_0=44000\nbitrate_0=128000\nserverip_0=127.0.0.1\n"
                    "outprotocol_1=1\nencoder_1=mp3\nbitrate_1=128000\nserverip_1=127.0.0.1\n"
                    f"serverport_1={server.getsockname()[1] - 1}\nendpointname_1=second\n")
        r = subprocess.run([BIN, conf], cwd=self.dir, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 254, r.stderr)
        line = ("[MAIN] Endpoint endpoint0 cannot start: samplerate_0=44000 - MP3 sample rate 44000 is not an MPEG "
                "rate (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)")
        ended = "[MAIN] No output started: the settings of 1 endpoint are refused"
        self.assertEqual(r.stderr, f"wavehub: {line}\nwavehub: {ended}\n")
        text = messages(read(log))
        self.assertIn(line, text)
        self.assertIn(ended, text)
        self.assertIn("\tE\tmsg:" + line + "\n", read(log))
        # Nothing of the outputs started, and the second endpoint's server saw nobody.
        self.assertNotIn("[MAIN] Streaming thread starting", text)
        self.assertFalse(any(t.startswith("[SOURCEANDENDPOINTMANAGER]") or t.startswith("[STREAM]") for t in text),
                         text)
        with self.assertRaises(BlockingIOError):
            server.accept()
        self.assertEqual(text[-1], "<***>\tLogger shutdown")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.endswith(".log")), ["w.conf"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private /tmp")
    def test_runs_that_fail_the_configuration_check_write_nothing(self):
        # Without a configuration the log goes to the default /tmp/wavehub.log: the run
        # gets a /tmp of its own, and its working folder must stay empty.
        script = ('mount -t tmpfs tmpfs /tmp && mkdir /tmp/run && cd /tmp/run && '
                  '{ "$0" run "$@" >/tmp/out 2>/tmp/err; echo "rc=$?"; } && '
                  'echo "files=$(ls -A /tmp/run | tr "\\n" " ")" && echo "--err" && cat /tmp/err && '
                  'echo "--log" && cat /tmp/wavehub.log')
        cases = [
            ([], None, "[MAIN] No config file passed"),
            (["missing.conf"], "[CONFIG] ",
             "[MAIN] Passed config file does not exist (check the file path exists)"),
        ]
        # The private /tmp hides a build that lives under /tmp: the run uses a copy kept
        # outside it.
        keep = tempfile.mkdtemp(dir="/var/tmp")
        self.addCleanup(shutil.rmtree, keep, True)
        binary = os.path.join(keep, "wavehub")
        shutil.copy2(BIN, binary)
        for words, warning, error in cases:
            with self.subTest(words=words):
                r = subprocess.run(["unshare", "-m", "sh", "-c", script, binary, *words], capture_output=True,
                                   text=True, timeout=TIMEOUT)
                out = r.stdout
                self.assertIn("rc=254\n", out, out + r.stderr)
                self.assertIn("files=\n", out)
                err, log = out.split("--err\n", 1)[1].split("--log\n", 1)
                self.assertIn("\tE\tmsg:" + error + "\n", err)
                text = messages(log)
                self.assertEqual([t for t in text if t.startswith("[MAIN]")][1:], [error])
                self.assertIn(error, text)
                pid = next(i for i, t in enumerate(text) if t.startswith("[MAIN] PID: "))
                self.assertEqual(text[pid + 1], "TimeMultiplier = 1  TimeShift = 0")
                if warning:  # the loader's complaint, logged before the banner
                    self.assertTrue(any(t.startswith(warning) for t in text[:pid - 5]), text)
                # The relay thread had started; it is stopped again.
                self.assertIn("[SOURCERELAY] Thread starting", text)
                self.assertEqual(text[-1], "<***>\tLogger shutdown")


if __name__ == "__main__":
    unittest.main()
