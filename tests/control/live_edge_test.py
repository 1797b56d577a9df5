"""Live actions reach the servers within seconds, black-box: the daemon plays a playlist
of three tones to two Beacon test servers, one at 128 kbit/s and one at 32 kbit/s
(22.05 kHz). A skip ("/nextsong") must be heard at both within 3 s and cut the song
that was on air; a DJ who takes the air must be heard within 4 s of connecting, and the
playlist within 4 s of the DJ leaving.

"Heard" is read off the recordings: ffmpeg decodes what each server received, the tone
of every 50 ms of it is found by its frequency, and the moment the server had the bytes
of that moment comes from the recording's growth, watched as it happens. Every wait
is bounded."""

import math
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import ports  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
TIMEOUT = 20
OUTPUTS = [(128000, 44100), (32000, 22050)]  # bit rate, sample rate
TONES = {"A": 440, "B": 1500, "C": 660, "DJ": 2500}
WINDOW = 0.05  # seconds of audio per analysed piece
RATE = 8000  # the analysis sample rate


def goertzel_power(samples, freq):
    k = 2.0 * math.cos(2.0 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    return s1 * s1 + s2 * s2 - k * s1 * s2


def tones_of(mp3_path):
    """For every WINDOW of the recording, the share of its energy in each tone."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", mp3_path, "-ac", "1", "-ar", str(RATE),
                          "-f", "s16le", "-"], capture_output=True, timeout=60).stdout
    samples = struct.unpack("<%dh" % (len(raw) // 2), raw[:len(raw) // 2 * 2])
    n = int(RATE * WINDOW)
    windows = []
    for at in range(0, len(samples) - n + 1, n):
        piece = samples[at:at + n]
        energy = sum(x * x for x in piece) * n / 2.0
        windows.append({name: (goertzel_power(piece, f) / energy if energy > 1e3 else 0.0)
                        for name, f in TONES.items()})
    return windows


class growth:
    """Watches a file's size, noting when each size was first seen."""

    def __init__(self, path):
        self.path = path
        self.seen = []  # (monotonic time, size)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        last = -1
        while not self.done.is_set():
            try:
                size = os.path.getsize(self.path)
            except OSError:
                size = 0
            if size != last:
                self.seen.append((time.monotonic(), size))
                last = size
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join(timeout=TIMEOUT)

    def when(self, offset):
        """When the server had received the byte at offset, or None."""
        for t, size in self.seen:
            if size > offset:
                return t
        return None


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class LiveEdge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="wh_live_")
        cls.dir = cls.tmp.name
        cls.procs = []
        try:
            cls.play()
        finally:
            for p in cls.procs:
                if p.poll() is None:
                    p.kill()
                    p.wait(timeout=TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def spawn(cls, args, out):
        with open(cls.path(out), "w") as f:
            p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, cwd=cls.dir,
                                 env=dict(os.environ, TZ="UTC0"))
        cls.procs.append(p)
        return p

    @classmethod
    def tone(cls, name, seconds, mp3=False):
        wav = cls.path(name + ".wav")
        subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", str(seconds),
                        "sine", str(TONES[name]), "vol", "0.5"], check=True, timeout=TIMEOUT)
        if not mp3:
            return wav
        subprocess.run(["lame", "--quiet", "-b", "128", wav, cls.path(name + ".mp3")], check=True, timeout=TIMEOUT)
        os.remove(wav)
        return cls.path(name + ".mp3")

    @classmethod
    def play(cls):
        # WAV songs: their decoder hands over 23 ms at a time, so what the skip must wait
        # for is what the outputs hold, not how much PCM one decoder call makes.
        songs = [cls.tone(n, 25) for n in ("A", "B", "C")]
        show = cls.tone("DJ", 7, mp3=True)
        with open(cls.path("main.m3u"), "w") as f:
            f.write("\n".join(songs) + "\n")
        conf = (f"log=1\nlogfile={cls.path('w.log')}\nscreenlog=0\ncalendarfile={cls.path('cal.xml')}\n"
                f"playlistfile={cls.path('main.m3u')}\nshuffle=0\n")
        admin, dj = ports.free_ports(), ports.free_ports(2)
        conf += f"adminport={admin}\nadminuser=admin\nadminpassword=pw\n"
        conf += f"djport={dj}\ndjlogin_0=alice\ndjpassword_0=secret\ndjcapture=0\n"
        # The DJ's account is let in by a calendar event that runs for the whole test.
        at = time.gmtime(time.time() - 10)
        with open(cls.path("cal.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8" ?>\n<eventlist>\n<event type="dj">\n'
                    '<dj archive="0">alice</dj>\n'
                    f'<calendar starttime="{time.strftime("%H:%M:%S", at)}" '
                    f'startdate="{time.strftime("%Y/%m/%d", at)}" duration="01:00:00" />\n'
                    '</event>\n</eventlist>\n')
        cls.records = []
        for i, (bitrate, samplerate) in enumerate(OUTPUTS):
            record = cls.path(f"out{i}.mp3")
            cls.records.append(record)
            cls.spawn([sys.executable, os.path.join(FIXTURES, "beacon_peer.py"), "--record", record], f"server{i}.log")
            title_port = None
            deadline = time.monotonic() + TIMEOUT
            while title_port is None and time.monotonic() < deadline:
                with open(cls.path(f"server{i}.log")) as f:
                    for line in f:
                        if line.startswith("ports\t"):
                            title_port = int(line.split("\t")[1])
                time.sleep(0.05)
            assert title_port, "the Beacon test server did not start"
            conf += (f"outprotocol_{i}=1\nencoder_{i}=mp3\nbitrate_{i}={bitrate}\nsamplerate_{i}={samplerate}\n"
                     f"channels_{i}=2\nserverip_{i}=127.0.0.1\nserverport_{i}={title_port}\npassword_{i}=src\n")
        with open(cls.path("w.conf"), "w") as f:
            f.write(conf)

        daemon = cls.spawn([BIN, cls.path("w.conf")], "daemon.out")
        deadline = time.monotonic() + TIMEOUT
        while not all(os.path.exists(r) and os.path.getsize(r) > 0 for r in cls.records):
            assert time.monotonic() < deadline, "no audio at the servers"
            time.sleep(0.02)
        cls.watch = [growth(r) for r in cls.records]
        try:
            time.sleep(5)  # song A on air
            cls.skip_at = time.monotonic()
            req = urllib.request.Request(f"http://127.0.0.1:{admin}/nextsong")
            req.add_header("Authorization", "Basic YWRtaW46cHc=")  # admin:pw
            urllib.request.urlopen(req, timeout=TIMEOUT).read()
            time.sleep(6)  # song B on air
            cls.dj_at = time.monotonic()
            client = cls.spawn([sys.executable, os.path.join(FIXTURES, "dj_client.py"), "--port", str(dj + 1),
                                "--login", "alice", "--password", "secret", "--file", show, "--rate", "16000"],
                               "dj.out")
            client.wait(timeout=TIMEOUT)
            cls.dj_left_at = time.monotonic()
            with open(cls.path("dj.out")) as f:
                cls.dj_reply = f.read().strip()
            time.sleep(6)  # the playlist again
            daemon.send_signal(signal.SIGTERM)
            daemon.wait(timeout=TIMEOUT)
        finally:
            for w in cls.watch:
                w.stop()
        cls.windows = [tones_of(r) for r in cls.records]

    def first(self, i, names, after_time, minimum=0.01):
        """When server i first had a window from after_time on in which one of the tones
        holds at least `minimum` of the energy (1 %: a tone 20 dB down, as a crossfade
        begins): (wall time, window index), or (None, None)."""
        bytes_per_window = OUTPUTS[i][0] / 8 * WINDOW
        for w, shares in enumerate(self.windows[i]):
            arrived = self.watch[i].when(int(w * bytes_per_window))
            if arrived is None or arrived < after_time:
                continue
            if any(shares[n] >= minimum for n in names):
                return arrived, w
        return None, None

    def dominant(self, i, w):
        shares = self.windows[i][w]
        return max(shares, key=shares.get)

    def test_a_skip_is_heard_within_3_s_and_cuts_the_song_on_air(self):
        for i, (bitrate, _) in enumerate(OUTPUTS):
            with self.subTest(bitrate=bitrate):
                heard, w = self.first(i, ["B"], self.skip_at)
                self.assertIsNotNone(heard, "the next song never reached the server")
                self.assertLess(heard - self.skip_at, 3.0)
                # What played before it was the song on air, cut after some seconds.
                self.assertEqual(self.dominant(i, w - 30), "A")
                played = sum(1 for s in self.windows[i][:w] if s["A"] > 0.5) * WINDOW
                self.assertGreater(played, 4.0)
                self.assertLess(played, 12.0, "song A was not cut")
                self.assertFalse(any(s["C"] > 0.5 for s in self.windows[i][:w]),
                                 "a song nobody heard was skipped instead")

    def test_a_dj_is_heard_within_4_s_and_the_playlist_within_4_s_of_the_dj_leaving(self):
        self.assertEqual(self.dj_reply, repr(b"OK2\r\nicy-caps:11\r\n\r\n"), "the DJ was not let in")
        for i, (bitrate, _) in enumerate(OUTPUTS):
            with self.subTest(bitrate=bitrate):
                heard, _ = self.first(i, ["DJ"], self.dj_at)
                self.assertIsNotNone(heard, "the DJ never reached the server")
                self.assertLess(heard - self.dj_at, 4.0)
                back, w = self.first(i, ["A", "B", "C"], self.dj_left_at)
                self.assertIsNotNone(back, "the playlist never came back")
                self.assertLess(back - self.dj_left_at, 4.0)
                self.assertEqual(self.dominant(i, w - 10), "DJ")


if __name__ == "__main__":
    unittest.main()
