"""Live actions reach the servers within seconds, black-box, through the show of
tests/fixtures/live_show.py: the daemon plays three tones to a 128 kbit/s and a 32 kbit/s
Beacon test server. A skip ("/nextsong") must be heard at both within 3 s and cut the
song that was on air; a DJ who takes the air must be heard within 4 s of connecting,
and the playlist within 4 s of the DJ leaving.

The song on air at the skip is an MP3 file, whose decoder delivers a tenth of a second
a call; the others are WAV files, whose decoder delivers 23 ms, which the hub gathers:
what a skip waits for is what the outputs hold, not how much PCM one decoder call
makes."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
import live_show  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")


def dominant(shares):
    return max(shares, key=shares.get)


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class LiveEdge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.show = live_show.show(BIN, "mixed")

    def test_a_skip_is_heard_within_3_s_and_cuts_the_song_on_air(self):
        s = self.show
        for i, (bitrate, _) in enumerate(live_show.OUTPUTS):
            with self.subTest(bitrate=bitrate):
                heard, w = s.first(i, ["B"], s.skip_at)
                self.assertIsNotNone(heard, "the next song never reached the server")
                self.assertLess(heard - s.skip_at, 3.0)
                # What played before it was the song on air, cut after some seconds.
                self.assertEqual(dominant(s.windows[i][w - 30]), "A")
                played = sum(1 for x in s.windows[i][:w] if x["A"] > 0.5) * live_show.WINDOW
                self.assertGreater(played, 4.0)
                self.assertLess(played, 12.0, "song A was not cut")
                self.assertFalse(any(x["C"] > 0.5 for x in s.windows[i][:w]),
                                 "a song nobody heard was skipped instead")

    def test_a_dj_is_heard_within_4_s_and_the_playlist_within_4_s_of_the_dj_leaving(self):
        s = self.show
        self.assertEqual(s.dj_reply, repr(b"OK2\r\nicy-caps:11\r\n\r\n"), "the DJ was not let in")
        for i, (bitrate, _) in enumerate(live_show.OUTPUTS):
            with self.subTest(bitrate=bitrate):
                heard, _ = s.first(i, ["DJ"], s.dj_at)
                self.assertIsNotNone(heard, "the DJ never reached the server")
                self.assertLess(heard - s.dj_at, 4.0)
                back, w = s.first(i, ["A", "B", "C"], s.dj_left_at)
                self.assertIsNotNone(back, "the playlist never came back")
                self.assertLess(back - s.dj_left_at, 4.0)
                self.assertEqual(dominant(s.windows[i][w - 10]), "DJ")


if __name__ == "__main__":
    unittest.main()
