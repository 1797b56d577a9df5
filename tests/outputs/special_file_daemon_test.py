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

    def start(self, files, endpoint):
        """The daemon with one Vesper 2.1 endpoint (bitrate, samplerate, channels) and the
        special files given as {option: path}, uploading to a fresh peer."""
        for d in ("tmp", "server"):
            os.makedirs(self.path(d), exist_ok=True)
        self.peer = Peer(["--files", self.path("server")])
        bitrate, rate, channels = endpoint
        with open(self.path("w.conf"), "w") as f:
            f.write(f"log=1\nlogfile={self.path('w.log')}\nscreenlog=0\ncalendarfile={self.path('cal.xml')}\n"
                    f"replaygaintmpdir={self.path('tmp')}/\n"
                    + "".join(f"{option}={path}\n" for option, path in files.items())
                    + f"outprotocol_0=3\nencoder_0=mp3\nbitrate_0={bitrate}\nsamplerate_0={rate}\n"
                    f"channels_0={channels}\nserverip_0=127.0.0.1\nserverport_0={self.peer.port}\n"
                    "vespstreamid_0=1\nvespuserid_0=station\nvespauth_0=letmein\n")
        self.proc = subprocess.Popen([BIN, self.path("w.conf")], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
        self.peer.stop()
        self.peer = None

    def test_intro_and_backup_are_converted_uploaded_and_cleaned_up(self):
        for name, seconds in (("intro.wav", "1"), ("backup.wav", "0.5")):
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", self.path(name), "synth", seconds,
                            "sine", "440"], check=True, timeout=TIMEOUT)
        self.start({"serverintrofile": self.path("intro.wav"), "serverbackupfile": self.path("backup.wav")},
                   (32000, 22050, 1))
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

        self.stop()
        self.assertEqual(self.sfc_files(), [])

    @unittest.skipUnless(shutil.which("lame") and shutil.which("flac") and shutil.which("ffmpeg"),
                         "needs lame, flac and ffmpeg")
    def test_low_rate_and_large_block_files_arrive_complete(self):
        # Low-rate MP3s come out of their decoder in blocks of up to 131,072 bytes, which
        # grow four- and elevenfold for a 44.1 kHz stereo endpoint; the FLAC file holds
        # blocks of 65,535 frames, the most its format allows.
        seconds = 5.0
        made = {}
        for name, rate, channels in (("low22.mp3", 22050, 1), ("low8.mp3", 8000, 1), ("big48.flac", 48000, 2)):
            wav = self.path(name + ".wav")
            subprocess.run(["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", wav, "synth",
                            str(seconds), "sine", "300", "vol", "0.5"], check=True, timeout=TIMEOUT)
            if name.endswith(".mp3"):
                subprocess.run(["lame", "--quiet", "-b", "32", "--resample", f"{rate / 1000:g}", wav,
                                self.path(name)], check=True, timeout=TIMEOUT)
            else:
                subprocess.run(["flac", "--silent", "--lax", "-b", "65535", "-o", self.path(name), wav],
                               check=True, timeout=TIMEOUT)
            made[name] = self.path(name)
        runs = ({"serverintrofile": made["low22.mp3"], "serverbackupfile": made["low8.mp3"]},
                {"serverintrofile": made["big48.flac"]})
        for files in runs:
            self.start(files, (128000, 44100, 2))
            kinds = {"serverintrofile": "intro", "serverbackupfile": "backup"}
            arrived = sorted(self.peer.next("file")[2] for _ in files)
            self.assertEqual(arrived, sorted(kinds[o] for o in files), files)
            for option, source in files.items():
                kept = self.path("server/" + kinds[option])
                self.assertEqual(probe(kept), ["mp3", "44100", "2"], source)
                # Decoded, the upload lasts the whole source: MP3 framing adds at most a
                # frame or two.
                pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", kept, "-f", "s16le", "-"],
                                     capture_output=True, check=True, timeout=TIMEOUT).stdout
                decoded = len(pcm) / 4 / 44100
                self.assertGreaterEqual(decoded, seconds - 0.01, source)
                self.assertLessEqual(decoded, seconds + 0.1, source)
            self.stop()
            with open(self.path("w.log"), errors="replace") as f:
                errors = [line for line in f if line.split("\t")[1:2] == ["E"] and "[SPECIALFILECONVERTER]" in line]
            self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
