"""The main road, black-box: scripts/demo on the built binary in a folder of its own,
with ports of its own (through the included ports file). The stream the Beacon test
server records must be MP3 at 128 kbit/s, 44.1 kHz stereo that decodes without a
complaint, its tones must follow the playlist, the titles must arrive as title updates
in playlist order, SIGWINCH must end the file being decoded, and SIGTERM must end the
run cleanly. Every wait is bounded."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import blackbox  # noqa: E402
import ports  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
SOURCE_DIR = os.environ.get("WAVEHUB_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TIMEOUT = 20
STREAM_SECONDS = 10.5  # of recorded audio: the three tones and a little more
PLAYLIST = ["Tone 440", "Tone 660", "Tone 880"]


def free_port():
    return ports.free_ports()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


class logFollower:
    """Reads the lines a file gains, noting when this process saw each."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""
        self.lines = []  # (monotonic time seen, text)

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        text = self.partial + data.decode("utf-8", "replace")
        *whole, self.partial = text.split("\n")
        now = time.monotonic()
        self.lines.extend((now, line) for line in whole)

    def wait_for(self, pattern, deadline, start=0):
        """The index of the first line from start on that matches, or None."""
        rx = re.compile(pattern)
        while True:
            for i in range(start, len(self.lines)):
                if rx.search(self.lines[i][1]):
                    return i
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.01)
            self.poll()


def whole_frames(data):
    """The MPEG-1 Layer III stream up to the end of its last whole frame. The recording
    stops wherever the run's end cut the connection, mostly inside a frame, and how a
    decoder takes that torn frame depends on where the cut fell. Frames are walked from
    the start; anything that is not a frame where one is due leaves the data whole, so
    that a damaged stream still reaches the decoder as it was recorded."""
    rates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0]
    at = 0
    while at + 4 <= len(data):
        h = int.from_bytes(data[at:at + 4], "big")
        rate = rates[(h >> 12) & 15] * 1000
        sample_rate = (44100, 48000, 32000, 0)[(h >> 10) & 3]
        if (h >> 17) != 0x7FFD or not rate or not sample_rate:  # sync, MPEG-1, Layer III
            return data
        size = 144 * rate // sample_rate + ((h >> 9) & 1)
        if at + size > len(data):
            return data[:at]
        at += size
    return data if at == len(data) else data[:at]


def tone_of(path):
    m = re.search(r"tone(\d+)\.mp3$", path)
    return "Tone " + m.group(1) if m else path


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class DemoRoad(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_demo_")
        self.dir = self.tmp.name
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def frequencies(self, wav):
        """The rough frequency of the left channel in half-second windows."""
        return blackbox.rough_frequencies(wav, STREAM_SECONDS - 0.5, TIMEOUT)

    def test_demo_streams_the_playlist_with_titles_and_skips_on_sigwinch(self):
        env = dict(os.environ, WAVEHUB_BIN=BIN, DEMO_DIR=self.dir, DEMO_PORT="0",
                   DEMO_ADMIN_PORT=str(free_port()))
        with open(self.path("demo.out"), "w") as out:
            self.proc = subprocess.Popen(["bash", os.path.join(SOURCE_DIR, "scripts", "demo")], env=env,
                                         stdout=out, stderr=subprocess.STDOUT)
        start = time.monotonic()
        log = logFollower(self.path("wavehub.log"))
        i = log.wait_for(r"\[MAIN\] PID: \d+$", start + TIMEOUT)
        self.assertIsNotNone(i, read(self.path("demo.out")))
        pid = int(log.lines[i][1].rsplit(" ", 1)[1])
        self.assertIn("demo: the stream is recorded to " + self.path("stream.mp3"), read(self.path("demo.out")))

        # The decode thread first runs ahead of the stream, by the outputs' two seconds;
        # then it keeps pace, a file every 4 s. Once a file has gone on for 2.5 s,
        # SIGWINCH must end it at once.
        at = 0
        skipped = None
        while skipped is None and time.monotonic() < start + TIMEOUT:
            at = log.wait_for(r"\[DECODE\] Next file is ", start + TIMEOUT, at)
            self.assertIsNotNone(at, "no file decoded")
            began = log.lines[at][0]
            nxt = log.wait_for(r"\[DECODE\] Next file is ", began + 2.5, at + 1)
            if nxt is not None:
                at = nxt
                continue
            os.kill(pid, signal.SIGWINCH)
            sent = time.monotonic()
            nxt = log.wait_for(r"\[DECODE\] Next file is ", sent + 1.0, at + 1)
            self.assertIsNotNone(nxt, "SIGWINCH did not end the file being decoded")
            skipped = (log.lines[at][1], log.lines[nxt][1])
        self.assertIsNotNone(skipped)
        current = tone_of(skipped[0])
        following = tone_of(skipped[1])
        self.assertEqual(PLAYLIST[(PLAYLIST.index(current) + 1) % 3], following, skipped)
        self.assertIsNotNone(log.wait_for(r"\[MAIN\] SIGWINCH; Next Song$", time.monotonic() + 2))

        # Enough of the stream for the three tones. The stream goes out in real time, so
        # the wait has that time on top of what start-up took on a busy machine.
        stream = self.path("stream.mp3")
        deadline = start + TIMEOUT + STREAM_SECONDS
        while os.path.getsize(stream) < STREAM_SECONDS * 16000 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertGreaterEqual(os.path.getsize(stream), STREAM_SECONDS * 16000, "the stream fell short")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)

        text = read(self.path("wavehub.log"))
        self.assertIn("\tI\tmsg:[MAIN] Exiting loop\n", text)
        self.assertTrue(text.rstrip("\n").endswith("\tI\tmsg:<***>\tLogger shutdown"), text[-300:])

        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name,sample_rate,channels,bit_rate", "-of", "json", stream],
                               capture_output=True, text=True, timeout=TIMEOUT)
        streams = json.loads(probe.stdout)["streams"]
        self.assertEqual(len(streams), 1)
        self.assertEqual((streams[0]["codec_name"], streams[0]["sample_rate"], streams[0]["channels"],
                          streams[0]["bit_rate"]), ("mp3", "44100", 2, "128000"))
        wav = self.path("stream.wav")
        with open(stream, "rb") as f:
            recorded = f.read()
        whole = whole_frames(recorded)
        self.assertGreater(len(whole), len(recorded) - 1441, "the stream is not a run of MP3 frames")
        frames = self.path("frames.mp3")
        with open(frames, "wb") as f:
            f.write(whole)
        decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", frames, "-f", "null", "-"],
                                 capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((decoded.returncode, decoded.stderr), (0, ""))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", frames, wav], check=True, timeout=TIMEOUT)

        # The tones in playlist order, each for about 3 s (the crossfade takes 1 s of
        # each boundary), the one on air at SIGWINCH for as long as it was heard before
        # it was cut; windows across a boundary are left out.
        tones = []
        for f in self.frequencies(wav):
            near = [t for t in (440, 660, 880) if abs(f - t) <= t * 0.03]
            if near and (not tones or tones[-1][0] != near[0]):
                tones.append([near[0], 0])
            if near and tones[-1][0] == near[0]:
                tones[-1][1] += 1
        self.assertEqual([t for t, _ in tones][:3], [440, 660, 880], tones)
        for t, n in tones[:2]:
            self.assertGreaterEqual(n, 3 if "Tone %d" % t == current else 5, tones)

        # The titles, as the server received them, in playlist order: its log shows them
        # as text.
        titles = [line.split("\t")[1] for line in read(self.path("server.log")).splitlines()
                  if line.startswith("title\t")]
        self.assertEqual(titles[:3], ["Demo - " + t for t in PLAYLIST], titles)


if __name__ == "__main__":
    unittest.main()
