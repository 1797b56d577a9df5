"""The calendar in a whole run, black-box: a one-shot DJ event from the calendar file
lets the DJ test client on air seconds after start-up, the DJ's title update reaches
the Beacon test server, and at the end of the event the DJ is stopped and the playlist
goes on; the file is written back at the end of the run. A calendar file that did not
load is left as it is by the run and by "/writeconfig". Every wait is bounded."""

import base64
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
import blackbox  # noqa: E402
import ports  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
SOURCE_DIR = os.environ.get("WAVEHUB_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")
TIMEOUT = 20
LEAD = 3  # seconds from writing the calendar to the event's start
LENGTH = 5  # the event's duration in seconds


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def wait_until(predicate, deadline):
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def http_get(port, path, auth=None):
    """The whole reply, or b"" when nothing answers."""
    head = f"GET {path} HTTP/1.0\r\nHost: t\r\n"
    if auth:
        head += "Authorization: Basic " + base64.b64encode(auth.encode()).decode() + "\r\n"
    return blackbox.exchange(port, (head + "\r\n").encode(), timeout=5)


def server_titles(text):
    """The song texts of the title updates the Beacon test server received."""
    titles = []
    for line in text.splitlines():
        fields = line.split("\t")
        if fields[0] != "title":
            continue
        request = bytes.fromhex(fields[1]).decode("latin-1").split("\r\n")[0]
        query = urllib.parse.urlsplit(request.split(" ")[1]).query
        titles.extend(urllib.parse.parse_qs(query).get("song", []))
    return titles


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class CalendarRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_calendar_")
        self.dir = self.tmp.name
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=TIMEOUT)
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, args, out, **kw):
        with open(self.path(out), "w") as f:
            p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, cwd=self.dir,
                                 env=dict(os.environ, TZ="UTC0"), **kw)
        self.procs.append(p)
        return p

    def log(self):
        return read(self.path("w.log"))

    def wait_log(self, text, deadline):
        return wait_until(lambda: text in self.log(), deadline)

    def tone(self, name, seconds, freq, title=None):
        wav = self.path(name + ".wav")
        subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", str(seconds),
                        "sine", str(freq), "vol", "0.5"], check=True, timeout=TIMEOUT)
        mp3 = self.path(name + ".mp3")
        tags = ["--id3v2-only", "--tt", title] if title else []
        subprocess.run(["lame", "--quiet", "-b", "128"] + tags + [wav, mp3], check=True, timeout=TIMEOUT)
        os.remove(wav)
        return mp3

    def write_conf(self, admin_port, extra):
        with open(self.path("w.conf"), "w") as f:
            f.write(f"log=1\nlogfile={self.path('w.log')}\nscreenlog=0\ncalendarfile={self.path('cal.xml')}\n"
                    f"adminport={admin_port}\nadminuser=admin\nadminpassword=pw\n" + extra)

    def test_a_dj_event_lets_the_dj_on_air_and_then_the_playlist_goes_on(self):
        tracks = [self.tone(f"t{i}", 2, 440 + 110 * i, f"Playlist {i}") for i in range(3)]
        with open(self.path("main.m3u"), "w") as f:
            f.write("\n".join(tracks) + "\n")
        show = self.tone("show", 30, 1000)

        server = self.spawn([sys.executable, os.path.join(FIXTURES, "beacon_peer.py")], "server.log")
        announced = wait_until(lambda: next((l for l in read(self.path("server.log")).splitlines()
                                         if l.startswith("ports\t")), None), time.monotonic() + TIMEOUT)
        self.assertTrue(announced, "the Beacon test server did not start")
        title_port = int(announced.split("\t")[1])
        djport = ports.free_ports(2)
        self.write_conf(ports.free_ports(), f"playlistfile={self.path('main.m3u')}\nshuffle=0\n"
                        f"djport={djport}\ndjlogin_0=alice\ndjpassword_0=secret\ndjcapture=0\n"
                        "outprotocol_0=1\nencoder_0=mp3\nbitrate_0=128000\nsamplerate_0=44100\nchannels_0=2\n"
                        f"serverip_0=127.0.0.1\nserverport_0={title_port}\npassword_0=src\n")

        # The calendar counts in whole seconds: a start with a fraction would begin the
        # event up to a second before the test expects it.
        start = math.ceil(time.time() + LEAD)
        at = time.gmtime(start)
        with open(self.path("cal.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8" ?>\n<eventlist>\n<event type="dj">\n'
                    '<dj archive="0">alice</dj>\n'
                    f'<calendar starttime="{time.strftime("%H:%M:%S", at)}" '
                    f'startdate="{time.strftime("%Y/%m/%d", at)}" duration="00:00:{LENGTH:02d}" />\n'
                    '</event>\n</eventlist>\n')
        began = time.monotonic()
        daemon = self.spawn([BIN, self.path("w.conf")], "daemon.out")
        self.assertTrue(self.wait_log("[CALENDARMGR] Adding DJ event  m_djName=alice", began + TIMEOUT), self.log())

        def dj(out):
            return self.spawn([sys.executable, os.path.join(FIXTURES, "dj_client.py"), "--port", str(djport + 1),
                               "--login", "alice", "--password", "secret", "--file", show, "--rate", "16000"], out)

        # Before the event the account is not enabled: the login is refused.
        self.assertTrue(wait_until(lambda: b"Broadcast Receiver thread starting" in self.log().encode(),
                                   began + TIMEOUT))
        early = dj("early.out")
        early.wait(timeout=TIMEOUT)
        if time.time() < start - 0.2:
            self.assertEqual(read(self.path("early.out")).strip(), repr(b"invalid password\r\n"))

        # From its start on the DJ is let in and goes on air.
        wait_until(lambda: time.time() >= start, time.monotonic() + LEAD + 1)
        deadline = time.monotonic() + TIMEOUT
        client = None
        while client is None and time.monotonic() < deadline:
            c = dj("dj.out")
            first = wait_until(lambda: read(self.path("dj.out")).strip(), time.monotonic() + 5)
            if first == repr(b"OK2\r\nicy-caps:11\r\n\r\n"):
                client = c
            else:
                c.wait(timeout=TIMEOUT)
                time.sleep(0.2)
        self.assertIsNotNone(client, self.log()[-3000:])

        # Its title update is taken once it is on air.
        updated = wait_until(lambda: b"Title Updated" in http_get(
            djport, "/admin.cgi?pass=alice:secret&mode=updinfo&song=Calendar%20Show"), time.monotonic() + LENGTH)
        self.assertTrue(updated, self.log()[-3000:])

        # At the end of the event the DJ is stopped (long before its 30 s stream ends;
        # the bound leaves a busy machine room for the calendar's next slice), and the
        # decode thread goes back to the playlist.
        client.wait(timeout=LENGTH + 15)
        self.assertLess(time.time(), start + LENGTH + 12)
        back = self.log().rfind("[DJMGR] No DJ currently active. Run permission granted for alice")
        self.assertTrue(wait_until(lambda: "[DECODE] Next file is " in self.log()[back:], time.monotonic() + 5),
                        self.log()[back:][-3000:])

        # The outputs run seconds behind the decode thread: the DJ's title reaches the
        # Beacon server with the DJ's audio, and the playlist's titles follow it.

        def playlist_after_dj():
            titles = server_titles(read(self.path("server.log")))
            return "Calendar Show" in titles and any(
                t.startswith("Playlist") for t in titles[titles.index("Calendar Show") + 1:])
        self.assertTrue(wait_until(playlist_after_dj, time.monotonic() + TIMEOUT),
                        server_titles(read(self.path("server.log"))))
        self.assertIn("[CALENDARMGR] Removing event  m_djName=alice", self.log())

        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(timeout=TIMEOUT), 0)
        server.kill()
        # The event ran its course: the written calendar is empty.
        self.assertEqual(read(self.path("cal.xml")),
                         '<?xml version="1.0" encoding="UTF-8" ?>\n<eventlist>\n</eventlist>\n')

    def test_a_calendar_that_did_not_load_is_kept(self):
        broken = b'<?xml version="1.0" ?>\n<eventlist><event type="dj"><dj>a</dj>\n'
        with open(self.path("cal.xml"), "wb") as f:
            f.write(broken)
        admin = ports.free_ports()
        self.write_conf(admin, "")
        began = time.monotonic()
        daemon = self.spawn([BIN, self.path("w.conf")], "daemon.out")
        ok = wait_until(lambda: http_get(admin, "/nextsong", "admin:pw").startswith(b"HTTP/1.1 200"),
                        began + TIMEOUT)
        self.assertTrue(ok, self.log())
        reply = http_get(admin, "/writeconfig", "admin:pw")
        self.assertTrue(reply.startswith(b"HTTP/1.1 500 "), reply[:300])
        with open(self.path("cal.xml"), "rb") as f:
            self.assertEqual(f.read(), broken)
        daemon.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(timeout=TIMEOUT), 0)
        with open(self.path("cal.xml"), "rb") as f:
            self.assertEqual(f.read(), broken)
        kept = "[CALENDARMGR] Calendar file (" + self.path("cal.xml") + ") was not loaded; it is not overwritten"
        self.assertEqual(self.log().count(kept), 2, self.log())
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if not n.endswith(".log")),
                         ["cal.xml", "daemon.out", "w.conf"])


if __name__ == "__main__":
    unittest.main()
