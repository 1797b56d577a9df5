"""Black-box test of a run's start-up and end on the wavehub binary: the exact lines of
the start-up, the Beacon DJ listener and the title-update server on their ports, SIGUSR2
twice, the warning about a cipher key that is an output's password, and the runs that
end at the configuration check without writing anything. Every wait is bounded."""

import base64
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import xml.etree.ElementTree as ET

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

    def test_written_files_what_is_in_force_and_which_endpoints_start(self):
        """Each row is a file as an operator writes it: switch words, notes after numbers.
        A refused value of an endpoint refuses the run before anything starts; a refused
        global value keeps its default with a warning; the endpoints that start connect
        to the ports the file names and nowhere else."""
        admin = ports.free_ports()
        p0, p1, p2 = (ports.free_ports(2) for _ in range(3))
        listeners = {}
        # Each Beacon endpoint streams to its port + 1 (and sends titles to its port). The
        # default port 8010 is watched too where it can be.
        for port in (p0, p0 + 1, p1, p1 + 1, p2, p2 + 1, 8010, 8011):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            s.listen(8)
            self.addCleanup(s.close)
            listeners[port] = s
        conf, log, cal = self.path("w.conf"), self.path("w.log"), self.path("cal.xml")
        endpoint = "encoder{i}=mp3\nbitrate{i}=32000\nsamplerate{i}=22050\nchannels{i}=1\nserverip{i}=127.0.0.1\n"
        base = (f"log=1\nlogfile={log}\nscreenlog=0\ncalendarfile={cal}\nadminport={admin}\nadminuser=admin\n"
                f"adminpassword=s3cret\noutprotocol_0=1\n{endpoint.format(i='_0')}serverport_0={p0}\n"
                # The second endpoint's keys, without outprotocol_1: counted only where a row says so.
                f"{endpoint.format(i='_1')}serverport_1={p1}\n")
        first = base.count("\n") + 1  # the number of a row's first line

        def refused(*lines):
            return [f"[MAIN] Endpoint {n} cannot start: {what}" for n, what in lines]

        rows = [
            # the row's lines; options in force (None: the run is refused); streams started, or
            # the refusal lines (line numbers counted from the row's first line as {0})
            ("usemetadata=false\ndjcapture=No\ncalendarrewrite=OFF\napidebug=True\napplyreplaygain=yes\n"
             "flashpolicyserverdebug=On\nshuffledebug=2\nconfigrewrite=0\nlog=off\n",
             {"usemetadata": "0", "djcapture": "0", "calendarrewrite": "0", "apidebug": "1", "applyreplaygain": "1",
              "flashpolicyserverdebug": "1", "shuffledebug": "1", "configrewrite": "0", "log": "0"}, [p0]),
            ("xfade=3 # seconds\nautodumpsourcetime=20 ; s\nshuffle=0\noutprotocol_1=1\nbitrate_5=1k\n",
             {"xfade": "1", "autodumpsourcetime": "30", "shuffle": "0", "calendarrewrite": "1"}, [p0, p1]),
            (f"serverport_0={p2} # local server\n", None,
             refused(("endpoint0", f"serverport_0={p2} # local server - not a whole number (line {{0}}"))),
            ("samplerate_0=22050 Hz\n", None,
             refused(("endpoint0", "samplerate_0=22050 Hz - not a whole number (line {0}"))),
            ("outprotocol_1=1\nchannels_1=1 (mono)\n", None,
             refused(("endpoint1", "channels_1=1 (mono) - not a whole number (line {1}"))),
            ("bitrate_0=128000 ; 128k\nbitrate_1=64000\n", None,
             refused(("endpoint0", "bitrate_0=128000 ; 128k - not a whole number (line {0}"))),
            # Counted by the refused value itself: endpoint 1 is not left out, it refuses the run.
            ("outprotocol_1=2  # Vesper 2.0\n", None,
             refused(("endpoint1", "outprotocol_1=2  # Vesper 2.0 - not a whole number (line {0}"))),
            # A VBR level at a rate MP3 has not: the key at fault is named, not the bit rate 0.
            ("bitrate_0=0\nmp3mode_0=2\nsamplerate_0=44000\n", None,
             refused(("endpoint0", "samplerate_0=44000 - MP3 sample rate 44000 is not an MPEG rate (8000, 11025, "
                                   "12000, 16000, 22050, 24000, 32000, 44100, 48000)"))),
        ]
        auth = "Basic " + base64.b64encode(b"admin:s3cret").decode()

        def api(body):
            request = urllib.request.Request(f"http://127.0.0.1:{admin}/api", data=body.encode(), headers={
                "Authorization": auth, "Content-Type": "application/x-www-form-urlencoded"})
            with urllib.request.urlopen(request, timeout=10) as r:
                return ET.fromstring(r.read())

        def answers():
            try:
                api("op=test&seq=1")
                return True
            except OSError:
                return False

        def pending(port):
            return bool(select.select([listeners[port]], [], [], 0)[0]) if port in listeners else False

        def drain():
            for s in listeners.values():
                while select.select([s], [], [], 0)[0]:
                    s.accept()[0].close()

        for number, (lines, in_force, outcome) in enumerate(rows):
            with self.subTest(row=lines):
                if self.proc and self.proc.poll() is None:  # left by a row that failed
                    self.proc.kill()
                    self.proc.wait(timeout=TIMEOUT)
                drain()
                for f in (log, cal):
                    if os.path.exists(f):
                        os.unlink(f)
                with open(conf, "w") as f:
                    f.write(base + lines)
                self.proc = subprocess.Popen([BIN, conf], cwd=self.dir, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.PIPE, text=True)
                if in_force is None:
                    _, err = self.proc.communicate(timeout=TIMEOUT)
                    self.assertEqual(self.proc.returncode, 254, err)
                    want = [line.format(f"{first}", f"{first + 1}") + f" of `{conf}')"
                            if "(line" in line else line for line in outcome]
                    want.append("[MAIN] No output started: the settings of 1 endpoint are refused")
                    self.assertEqual(err, "".join(f"wavehub: {line}\n" for line in want))
                    self.assertNotIn("[MAIN] Streaming thread starting", read(log))
                    self.assertEqual([p for p in listeners if pending(p)], [], "nothing may connect")
                    continue
                self.assertTrue(wait_for(answers), read(log))
                options = {e.tag: e.text or "" for e in api("op=getoptions&seq=1").find("data/options")}
                self.assertEqual({k: options[k] for k in in_force}, in_force)
                # The streams connect to the ports written; nothing goes to another port.
                streams = [p + 1 for p in outcome]
                self.assertTrue(wait_for(lambda: all(pending(p) for p in streams)),
                                [p for p in streams if not pending(p)])
                time.sleep(0.3)  # a stream sent elsewhere would be about as quick
                self.assertEqual([p for p in listeners if pending(p) and p not in streams and p - 1 not in outcome],
                                 [])
                self.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
                self.proc.stderr.close()
                if in_force.get("log") == "0":
                    self.assertFalse(os.path.exists(log))
                else:
                    warned = [t for t in messages(read(log)) if t.startswith("[CONFIG]")]
                    self.assertEqual(warned, [
                        f"[CONFIG] Invalid value on line {first} of `{conf}': xfade=3 # seconds is not a whole number"
                        " - xfade keeps 1",
                        f"[CONFIG] Invalid value on line {first + 1} of `{conf}': autodumpsourcetime=20 ; s is not a "
                        "whole number - autodumpsourcetime keeps 30",
                        f"[CONFIG] Invalid value on line {first + 4} of `{conf}': bitrate_5=1k is not a whole number"
                        " - bitrate_5 keeps 96000"])
                # calendarrewrite off by a word: the calendar is not written at the end.
                self.assertEqual(os.path.exists(cal), in_force["calendarrewrite"] == "1")

    def test_daemon_mode_refuses_an_endpoint_before_it_forks(self):
        # Both kinds of refusal: a value the file gives that is none of its option, and
        # settings the encoder refuses. The reasons reach whoever started the daemon.
        conf, log = self.path("w.conf"), self.path("w.log")
        with open(conf, "w") as f:
            f.write(f"log=1\nlogfile={log}\nscreenlog=0\ncalendarfile={self.path('cal.xml')}\n"
                    "outprotocol_0=1\nencoder_0=mp3\nserverport_0=9000 # the local server\n"
                    "outprotocol_1=1\nencoder_1=mp3\nsamplerate_1=44000\n")
        r = subprocess.run([BIN, "daemon", "w.conf"], cwd=self.dir, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stdout), (254, ""), r.stderr)
        self.assertEqual(r.stderr, (
            f"wavehub: [MAIN] Endpoint endpoint0 cannot start: serverport_0=9000 # the local server - not a whole "
            f"number (line 7 of `{conf}')\n"
            "wavehub: [MAIN] Endpoint endpoint1 cannot start: samplerate_1=44000 - MP3 sample rate 44000 is not an "
            "MPEG rate (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)\n"
            "wavehub: [MAIN] No output started: the settings of 2 endpoints are refused\n"))
        # No run began: nothing was logged, nothing written.
        self.assertEqual(sorted(os.listdir(self.dir)), ["w.conf"])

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
