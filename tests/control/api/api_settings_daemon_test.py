"""Black-box test of settings the admin API reads and changes, against the wavehub
binary: a minimal configuration whose calendar is a symbolic link goes through
getoptions, setoptions with what getoptions gave, an added event, a value too long for
the configuration file, "/writeconfig" and a restart, and comes back as it was. Every
wait is bounded."""

import base64
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
import blackbox  # noqa: E402
import ports  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
TIMEOUT = 15
PASSWORD = "Adm1nSecret"
MASK = "********"


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class ApiSettingsDaemon(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_apiset_")
        self.dir = self.tmp.name
        self.proc = None

    def tearDown(self):
        blackbox.stop(self.proc, TIMEOUT)
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def request(self, path, body=None):
        """(status, reply body) of a request to the admin port."""
        auth = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
        headers = {"Authorization": auth}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=body, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=TIMEOUT) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def api(self, **params):
        status, reply = self.request("/api", urllib.parse.urlencode({"seq": "1", **params}).encode())
        self.assertEqual(status, 200, reply[:300])
        return ET.fromstring(reply)

    def options(self):
        return [(e.tag, e.text or "") for e in self.api(op="getoptions").find("data/options")]

    def events(self):
        return [e.find("relay").get("url") for e in self.api(op="listevents").iter("event")]

    def answers(self):
        try:
            self.request("/api", b"op=test&seq=1")
            return True
        except OSError:
            return False

    def log(self):
        return "".join(blackbox.read_text(self.path(n)) for n in sorted(os.listdir(self.dir)) if n.endswith(".log"))

    def test_minimal_configuration_round_trips_through_the_api_and_a_restart(self):
        self.port = ports.free_ports()
        dead = ports.free_ports(2)  # nothing listens: the output only retries
        conf = self.path("w.conf")
        # The rest at its defaults: the Flash policy file "crossdomain.xml" does not
        # exist, and "calendar.xml" is a link to a calendar kept in another folder.
        with open(conf, "w") as f:
            f.write(f"adminport={self.port}\nadminpassword={PASSWORD}\nlogfile={self.path('w.log')}\n"
                    f"serverip_0=127.0.0.1\nserverport_0={dead}\n")
        os.mkdir(self.path("store"))
        os.symlink("store/events.xml", self.path("calendar.xml"))
        self.proc = subprocess.Popen([BIN, conf], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.assertTrue(blackbox.wait_for(self.answers, TIMEOUT), self.log())

        before = self.options()
        self.assertEqual(dict(before)["calendarfile"], "calendar.xml")
        # What getoptions gave, posted back: nothing is refused, nothing changes.
        reply = self.api(op="setoptions", **dict(before))
        self.assertIsNone(reply.find("error"), ET.tostring(reply))
        self.assertIsNone(reply.find("restart"))
        self.assertEqual(self.options(), before)

        # A text with blanks at its ends is kept as it is, through the file too.
        self.assertIsNone(self.api(op="setoptions", displaymetadatapattern="  %N - %A ").find("error"))
        after = [(k, "  %N - %A " if k == "displaymetadatapattern" else v) for k, v in before]
        self.assertEqual(self.options(), after)

        # A value the configuration file could not hold (its lines stop at 1 MiB) is
        # refused, whole request and all.
        big = "t" * (2 * 1024 * 1024)
        reply = self.api(op="setoptions", streamtitle=big, shuffle="0")
        self.assertEqual(reply.findtext("error"), "The option streamtitle cannot take a value of 2097152 bytes: a "
                                                  "line of the configuration file holds at most 1048576 bytes")
        self.assertEqual(self.options(), after)

        url = "http://127.0.0.1:9/kept"
        added = self.api(op="addevent", type="relay", url=url, startdate="2099/01/01", starttime="01:00:00",
                         duration="00:10:00")
        self.assertIsNone(added.find("error"), ET.tostring(added))

        status, body = self.request("/writeconfig")
        self.assertEqual(status, 200, body[:300])
        with open(conf, "rb") as f:
            written = f.read()
        self.assertNotIn(b"include=", written)
        self.assertIn(b'\ndisplaymetadatapattern="  %N - %A "\n', written)
        # The calendar went where the link leads; the link stays.
        self.assertTrue(stat.S_ISLNK(os.lstat(self.path("calendar.xml")).st_mode))
        self.assertIn(url, blackbox.read_text(self.path("store/events.xml")))

        self.api(op="restart")
        self.assertTrue(blackbox.wait_for(lambda: self.log().count("[MAIN] Loaded config from") == 2, TIMEOUT),
                        self.log()[-2000:])
        self.assertTrue(blackbox.wait_for(self.answers, TIMEOUT))
        self.assertEqual(self.options(), after)
        self.assertEqual(self.events(), [url])
        # Neither start found anything to complain of in the file.
        self.assertEqual([line for line in self.log().splitlines() if "[CONFIG]" in line], [])

        self.api(op="quit")
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
        # Saved once more at the end of the run, through the link again.
        self.assertTrue(stat.S_ISLNK(os.lstat(self.path("calendar.xml")).st_mode))
        self.assertIn(url, blackbox.read_text(self.path("store/events.xml")))
        self.assertEqual(sorted(n for n in os.listdir(self.path("store"))), ["events.xml"])


if __name__ == "__main__":
    unittest.main()
