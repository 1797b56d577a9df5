"""Black-box test of the intro and backup files on the wavehub binary: a run with one
Vesper 2.1 endpoint converts both configured files at start-up into the endpoint's
format and uploads them to the Vesper test peer, which keeps them as a server does;
what the peer keeps is the temporary file the broadcaster holds; once the run has
ended no temporary file is left. Every wait is bounded."""

import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("WAVEHUB_BIN", "")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TIMEOUT = 20


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_rate,channels", "-of", "default=nw=1:nk=1", path],
                         capture_output=True, text=True, timeout=TIMEOUT)
    return out.stdout.split()


class Peer:
    """tests/fixtures/vesper_peer.py with its events on a queue."""

    def __init__(self, args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(FIXTURES, "vesper_peer.py")] + args,
                                     stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        first = self.next("port")
        self.port = int(first[1])

    def _pump(self):
        for line in self.proc.stdout:
            self.events.put(line.rstrip("\n").split("\t"))

    def next(self, kind, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no " + kind + " event")
            e = self.events.get(timeout=left)
            if e[0] == kind:
                return e

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK) and shutil.which("sox") and shutil.which("ffprobe"),
                     "needs WAVEHUB_BIN, sox and ffprobe")
class SpecialFilesOfARun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_sfc_")
        self.dir = self.tmp.name
        self.proc = None
        self.peer = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
        if self.peer:
            self.peer.stop()
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def sfc_files(self):
        return sorted(n for n in os.listdir(self.path("tmp")) if n.startswith("sfc-"))

    def test_intro_and_backup_are_converted_uploaded_and_cleaned_up(self):
        os.mkdir(self.path("tmp"))
        os.mkdir(self.path("server"))
        for name, seconds in (("intro.wav", "1"), ("backup.wav", "0.5")):
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", self.path(name), "synth", seconds,
                            "sine", "440"], check=True, timeout=TIMEOUT)
        self.peer = Peer(["--files", self.path("server")])
        conf = self.path("w.conf")
        log = self.path("w.log")
        with open(conf, "w") as f:
            f.write(f"log=1\nlogfile={log}\nscreenlog=0\ncalendarfile={self.path('cal.xml')}\n"
                    f"replaygaintmpdir={self.path('tmp')}/\nserverintrofile={self.path('intro.wav')}\n"
                    f"serverbackupfile={self.path('backup.wav')}\n"
                    "outprotocol_0=3\nencoder_0=mp3\nbitrate_0=32000\nsamplerate_0=22050\nchannels_0=1\n"
                    f"serverip_0=127.0.0.1\nserverport_0={self.peer.port}\nvespstreamid_0=1\n"
                    "vespuserid_0=station\nvespauth_0=letmein\n")
        self.proc = subprocess.Popen([BIN, conf], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        kept = [self.peer.next("file")[2], self.peer.next("file")[2]]
        self.assertEqual(kept, ["backup", "intro"])
        for kind in kept:
            self.assertEqual(probe(self.path("server/" + kind)), ["mp3", "22050", "1"], kind)
        # The broadcaster holds both temporary files; the server has their bytes.
        held = self.sfc_files()
        self.assertEqual(len(held), 2, held)
        contents = sorted(read(os.path.join(self.path("tmp"), n)) for n in held)
        self.assertEqual(contents, sorted([read(self.path("server/intro")), read(self.path("server/backup"))]))
        self.assertNotEqual(contents[0], contents[1])

        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
        self.assertEqual(self.sfc_files(), [])


if __name__ == "__main__":
    unittest.main()
