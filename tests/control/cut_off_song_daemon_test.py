"""Black-box: the daemon on a playlist that holds an interrupted copy of a song twice
(its cover tag claims 1 MiB, the file holds 143 KB of it), streaming to the Beacon test
server, with the replay-gain calculator off and on. Every good song must be on the
recording, each cut-off copy must be named in the log, and the server must never go
2 s without audio. Every wait is bounded."""

import os
import re
import signal
import struct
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
TONES = (440, 660, 880)
TONE_SECONDS = 1.5
MAX_GAP_SECONDS = 2.0


def cut_off_copy(path):
    """143 KB of a tag whose cover frame claims 1 MiB: the copy stopped inside it."""
    claim = 1 << 20
    size = bytes((claim >> s) & 0x7F for s in (21, 14, 7, 0))
    data = b"ID3\x03\x00\x00" + size + b"APIC" + struct.pack(">I", claim - 10) + b"\0\0\0image/jpeg\0\x03\0\xFF\xD8"
    with open(path, "wb") as f:
        f.write((data + b"j" * 143000)[:143000])


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class CutOffSongOnAir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_cutoff_")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            blackbox.stop(p, TIMEOUT)
        self.tmp.cleanup()

    def station(self, calculate):
        d = os.path.join(self.tmp.name, "calc%d" % calculate)
        os.mkdir(d)
        songs = []
        for freq in TONES:
            wav, mp3 = os.path.join(d, "t%d.wav" % freq), os.path.join(d, "t%d.mp3" % freq)
            subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                            str(TONE_SECONDS), "sine", str(freq), "vol", "0.5"], check=True, timeout=TIMEOUT)
            subprocess.run(["lame", "--quiet", "-b", "128", "--tt", "Tone %d" % freq, wav, mp3], check=True,
                           timeout=TIMEOUT)
            os.unlink(wav)
            songs.append(mp3)
        cut = os.path.join(d, "cut.mp3")
        cut_off_copy(cut)
        with open(os.path.join(d, "playlist.m3u"), "w") as f:
            f.write("\n".join([songs[0], cut, songs[1], cut, songs[2]]) + "\n")

        server_log = os.path.join(d, "server.log")
        with open(server_log, "w") as out:
            server = subprocess.Popen([sys.executable, os.path.join(SOURCE_DIR, "tests", "fixtures", "beacon_peer.py"),
                                       "--record", os.path.join(d, "stream.mp3")], stdout=out)
        self.procs.append(server)
        blackbox.wait_for(lambda: blackbox.read_text(server_log).startswith("ports"), TIMEOUT)
        _, title_port, _ = blackbox.read_text(server_log).split("\n")[0].split("\t")
        conf = os.path.join(d, "wavehub.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "log=1", "screenlog=0", "logfile=" + os.path.join(d, "wavehub.log"),
                "playlistfile=" + os.path.join(d, "playlist.m3u"), "shuffle=0",
                "adminport=%d" % ports.free_ports(), "adminpassword=test",
                "calculatereplaygain=%d" % calculate, "replaygaintmpdir=" + d + "/",
                "endpointname_0=test", "outprotocol_0=1", "encoder_0=mp3", "bitrate_0=128000",
                "samplerate_0=44100", "channels_0=2", "serverip_0=127.0.0.1", "serverport_0=" + title_port,
                "password_0=test", ""]))
        daemon = subprocess.Popen([BIN, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=d)
        self.procs.append(daemon)

        # The last song goes to the decoder, then its playing time (and the crossfade's)
        # more of the stream.
        last = "[DECODE] Next file is " + songs[2]
        log_path = os.path.join(d, "wavehub.log")
        self.assertTrue(blackbox.wait_for(lambda: last in blackbox.read_text(log_path), TIMEOUT),
                        blackbox.read_text(log_path)[-3000:])
        time.sleep(TONE_SECONDS + 2.5)
        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(timeout=TIMEOUT), 0)
        log = blackbox.read_text(log_path)

        # The server got audio without a pause longer than 2 s, from the first byte on.
        times = [float(line.split("\t")[3]) for line in blackbox.read_text(server_log).splitlines()
                 if line.startswith("audio\t1\t")]
        self.assertGreater(len(times), 4, blackbox.read_text(server_log))
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLessEqual(max(gaps), MAX_GAP_SECONDS, gaps)

        # Every good song is on the recording.
        wav = os.path.join(d, "stream.wav")
        subprocess.run(["ffmpeg", "-v", "quiet", "-y", "-i", os.path.join(d, "stream.mp3"), wav], timeout=TIMEOUT)
        heard = blackbox.rough_frequencies(wav, len(TONES) * TONE_SECONDS + 1.0)
        for freq in TONES:
            self.assertTrue(any(abs(f - freq) <= freq * 0.03 for f in heard), (freq, heard))

        # The cut-off copy is named each time it comes round, by the decoder of the
        # decode thread (and of the calculator, which skips it).
        claims = "ID3v2 tag claims 1048586 bytes of 143000; the audio is taken from byte 143000 on (file \"%s\")" % cut
        self.assertGreaterEqual(log.count(claims), 2, log[-3000:])
        if calculate:
            self.assertRegex(log, r"\tE\tmsg:\[RGCALC\] [^\n]*\(file \"%s\"\)\n" % re.escape(cut))
            self.assertIn("[RGCALC] Calculating replay gain for " + songs[2], log)
        return log

    def test_the_station_plays_past_a_cut_off_song(self):
        for calculate in (0, 1):
            with self.subTest(calculate=calculate):
                self.station(calculate)


if __name__ == "__main__":
    unittest.main()
