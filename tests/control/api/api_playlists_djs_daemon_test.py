"""Black-box tables of the admin API's playlist and DJ operations against the wavehub
binary, driven by curl and read back by xmllint --xpath: the run's own playlist and DJ
managers, the list files they write in the archive directory, and what "/writeconfig"
then puts in the configuration file. The daemon runs under a fixed time zone five and
a half hours east of UTC, so the ban times it lists can be checked to the second."""

import calendar
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "fixtures"))
sys.path.insert(0, HERE)
import api_daemon_test  # noqa: E402  (its curl and xmllint helpers)
import blackbox  # noqa: E402
import ports  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
SRC = os.environ.get("WAVEHUB_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
DJ_CLIENT = os.path.join(SRC, "tests", "fixtures", "dj_client.py")
TIMEOUT = 10
USER, PASSWORD = api_daemon_test.USER, api_daemon_test.PASSWORD
MASK = api_daemon_test.MASK
TZ, TZ_OFFSET = "WHT-5:30", 5 * 3600 + 30 * 60
INT_MAX = 2**31 - 1
SECRETS = ("Secret1", "Secret2", "Secret3", PASSWORD)


def q(text):
    return urllib.parse.quote(text, safe="")


def no_error():
    return [("count(/response/error)", "0")]


def error(text):
    return [("string(/response/error)", text), ("count(/response/data)", "0")]


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class PlaylistsAndDjsDaemon(unittest.TestCase):
    curl = api_daemon_test.ApiDaemon.curl
    xpath = api_daemon_test.ApiDaemon.xpath
    api = api_daemon_test.ApiDaemon.api
    log_text = api_daemon_test.ApiDaemon.log_text

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_apipl_")
        self.dir = self.tmp.name
        self.conf = os.path.join(self.dir, "w.conf")
        self.log = os.path.join(self.dir, "w.log")
        self.songs = os.path.join(self.dir, "a&b")
        self.archive = os.path.join(self.dir, "archive")
        for d in (self.songs, self.archive, os.path.join(self.dir, "drop")):
            os.mkdir(d)
        # The main playlist plays a real file; the 25 entries of "big" are only read, and
        # the reader keeps an entry only when a file has its name.
        tone = os.path.join(self.songs, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", tone, "synth", "30", "sine", "440"],
                       check=True, timeout=TIMEOUT)
        self.main_list = os.path.join(self.songs, "main.lst")
        with open(self.main_list, "w") as f:
            f.write(tone + "\n")
        self.big_list = os.path.join(self.songs, "big.lst")
        with open(self.big_list, "w") as f:
            f.write("".join(self.song(i) + "\n" for i in range(25)))
        for i in range(25):
            open(self.song(i), "w").close()
        self.port = ports.free_ports()
        self.dj_port = ports.free_ports(3)
        with open(self.conf, "w") as f:
            f.write(f"adminport={self.port}\nadminuser={USER}\nadminpassword={PASSWORD}\nlog=1\nlogfile={self.log}\n"
                    f"screenlog=0\nplaylistfile={self.main_list}\nplaylists={self.dir}/drop/\n"
                    f"archive={self.archive}/\nshuffle=0\ncalendarfile={self.dir}/calendar.xml\n"
                    f"playlistfilename_0=big\nplaylistfilepath_0={self.big_list}\n"
                    f"djport={self.dj_port}\ndjport2={self.dj_port + 2}\ndjdebug=1\n"
                    "djlogin_0=dj1\ndjpassword_0=Secret1\ndjpriority_0=5\n"
                    "djlogin_1=dj2\ndjpassword_1=Secret2\ndjpriority_1=3\n")
        os.chmod(self.conf, 0o600)
        # DJ events a year ahead, so that no account is enabled while the test runs.
        year = time.gmtime().tm_year + 1
        with open(os.path.join(self.dir, "calendar.xml"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8" ?>\n<eventlist>\n' + "".join(
                f'<event type="dj">\n<dj archive="0">{login}</dj>\n<calendar starttime="{at}" '
                f'startdate="{year}/06/01" duration="01:00:00" />\n</event>\n'
                for login, at in (("dj1", "10:00:00"), ("dj2", "12:00:00"), ("dj2", "14:00:00"), ("DJ2", "16:00:00")))
                    + "</eventlist>\n")
        self.proc = subprocess.Popen([BIN, self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     cwd=self.dir, env=dict(os.environ, TZ=TZ))

    def tearDown(self):
        blackbox.stop(self.proc, TIMEOUT)
        self.tmp.cleanup()

    def song(self, i):
        return os.path.join(self.songs, "s%02d.wav" % i)

    def archive_files(self):
        return sorted(os.listdir(self.archive))

    def write_config(self):
        """ "/writeconfig", then the options of the file as a dict."""
        r = subprocess.run(["curl", "-s", "-m", str(TIMEOUT), "-u", f"{USER}:{PASSWORD}", "-o", "/dev/null", "-w",
                            "%{http_code}", f"http://127.0.0.1:{self.port}/writeconfig"], capture_output=True,
                           timeout=TIMEOUT)
        self.assertEqual(r.stdout, b"200")
        with open(self.conf, "rb") as f:
            text = f.read().decode()
        self.assertNotIn(MASK, text)
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    @staticmethod
    def table(options, prefix, *fields):
        """The numbered rows of a table in the written file: {key: (fields...)}."""
        rows = {}
        for name, value in options.items():
            m = re.fullmatch(prefix + r"_(\d+)", name)
            if m:
                rows[value] = tuple(options.get(f"{f}_{m.group(1)}") for f in fields)
        return rows

    # --- the tables -----------------------------------------------------------------

    def test_playlists_and_djs(self):
        self.assertTrue(blackbox.wait_for(lambda: self.curl("op=test&seq=0")[0] == 200, TIMEOUT),
                        "the admin server never answered")
        self.playlist_rows()
        self.dj_rows()
        self.ban_rows()
        self.api("op=quit&seq=9")
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)
        text = self.log_text()
        for secret in SECRETS:
            self.assertEqual([line for line in text.splitlines() if secret in line], [], secret)

    def playlist_rows(self):
        reply = self.api("op=listplaylists&seq=1", [
            ("string(//currentplaylist)", "main"), ("string(//masterplaylist)", "main"),
            ("count(//playlists/playlist)", "2"), ("string(//playlist[1]/name)", "big"),
            ("string(//playlist[1]/path)", self.big_list), ("string(//playlist[2]/path)", self.main_list)])
        self.assertIn(b"<path>" + self.big_list.replace("&", "&amp;").encode() + b"</path>", reply)

        for body, fields in [
            ("name=big", [("string(//playlist/@total)", "25"), ("count(//entry)", "25"),
                          ("string(//entry[25])", self.song(24))]),
            ("name=big&max=10&page=2", [("string(//playlist/@total)", "25"), ("count(//entry)", "5"),
                                        ("string(//entry[1])", self.song(20)), ("string(//entry[5])", self.song(24))]),
            # 10 x 429496730 wraps to 4 in 32 bits.
            ("name=big&max=10&page=429496730", [("string(//playlist/@total)", "25"), ("count(//entry)", "0")]),
            ("name=big&max=10", error("(big) Both max and page parameters must be provided")),
            ("name=nope", error("(nope) nope not found")),
        ]:
            with self.subTest(body=body):
                self.api("op=playlistdata&seq=2&" + body, fields)

        # A list of entries 0, 1 and 3: the gap ends it; one file of two CR LF lines.
        self.api("op=addplaylist&seq=3&name=L&format=list&entry0=%s&entry1=%s&entry3=%s"
                 % (q(self.song(0)), q(self.song(1)), q(self.song(3))), no_error())
        files = self.archive_files()
        self.assertEqual(len(files), 1, files)
        self.assertRegex(files[0], r"^L_\d+\.lst$")
        written = os.path.join(self.archive, files[0])
        expected = os.path.join(self.dir, "expected.lst")
        with open(expected, "wb") as f:
            f.write((self.song(0) + "\r\n" + self.song(1) + "\r\n").encode())
        self.assertEqual(subprocess.run(["cmp", written, expected], timeout=TIMEOUT).returncode, 0)
        self.api("op=playlistdata&seq=3&name=L", [("string(//playlist/@total)", "2")])
        self.api("op=addplaylist&seq=3&name=K&format=file&filename=" + q(self.big_list), no_error())

        # Refusals: the archive directory and the registry as they were.
        files = self.archive_files()
        listed = self.api("op=listplaylists&seq=4")
        missing = os.path.join(self.dir, "missing.lst")
        for body, text in [
            ("format=list&entry0=x", "Name is missing"),
            ("name=R%0Ainjected&format=list&entry0=x", "Name cannot hold a line break or NUL"),
            ("name=R&format=file&filename=a%0D%0Aplaylistfilename_9%3Dx", "Filename cannot hold a line break or NUL"),
            ("name=R&format=list", "Entry list is empty"),
            ("name=R&format=xml&entry0=x", "Unknown format type xml"),
            ("name=R%2Fx&format=list&entry0=x", "Playlist name R/x may not contain '/' or NUL"),
            ("name=R&format=list&entry0=x&entry1=y%0Dz", "Playlist line 2 holds a line break or NUL"),
            ("name=R&format=list&entry0=%23%21touch%20" + q(self.dir + "/ran"),
             "Playlist line 1 would run a program; remote applications come only from playlist files on disk"),
            ("name=R&format=file&calcrg=1&filename=" + q(missing), "no playlist file found " + missing),
        ]:
            with self.subTest(body=body):
                self.api("op=addplaylist&seq=5&" + body, error(text))
                self.assertEqual(self.archive_files(), files)
                self.assertEqual(self.api("op=listplaylists&seq=4"), listed)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ran")))

        # The write-back takes the registry of the running manager, the main playlist too.
        options = self.write_config()
        self.assertEqual(self.table(options, "playlistfilename", "playlistfilepath"),
                         {"big": (self.big_list,), "K": (self.big_list,), "L": (written,), "main": (self.main_list,)})

        # Deletions: the manager's own list file goes; a file of the operator's, or a
        # ".lst" directory in the archive, is reported and stays registered.
        os.mkdir(os.path.join(self.archive, "d.lst"))
        self.api("op=addplaylist&seq=6&name=D&format=file&filename=" + q(self.archive + "/d.lst"), no_error())
        for body, fields, gone in [
            ("name=main&deletefile=1", error("You cannot delete the main playlist"), None),
            ("name=big&deletefile=1", error(f"The file of playlist big ({self.big_list}) is not a list file in the "
                                            "archive directory; it was not deleted"), None),
            ("name=D&deletefile=1", error(f"Could not delete {self.archive}/d.lst because Is a directory"), None),
            ("name=L&deletefile=1", no_error(), "L"),
            ("name=K", no_error(), "K"),
        ]:
            with self.subTest(body=body):
                before = self.api("op=listplaylists&seq=7")
                self.api("op=deleteplaylist&seq=7&" + body, fields)
                after = self.api("op=listplaylists&seq=7")
                if gone is None:
                    self.assertEqual(after, before)
                else:
                    self.assertNotIn(gone, self.xpath("//playlist/name/text()").split("\n"))
        self.assertTrue(os.path.isfile(self.big_list))
        self.assertTrue(os.path.isdir(os.path.join(self.archive, "d.lst")))
        self.assertEqual(self.archive_files(), ["d.lst"])
        self.assertEqual(set(self.table(self.write_config(), "playlistfilename", "playlistfilepath")),
                         {"big", "D", "main"})

    def dj_login(self, login, password):
        r = subprocess.run([sys.executable, DJ_CLIENT, "--port", str(self.dj_port + 1), "--login", login,
                            "--password", password, "--reply-timeout", "5"], capture_output=True, text=True,
                           timeout=TIMEOUT)
        return r.stdout.strip()

    def dj_rows(self):
        reply = self.api("op=listdjs&seq=1", [
            ("count(//djlist/dj)", "2"), ("string(//dj[1]/name)", "dj1"), ("string(//dj[2]/name)", "dj2"),
            ("string(//dj[1]/password)", MASK), ("string(//dj[2]/password)", MASK),
            ("string(//dj[1]/priority)", "5"), ("string(//dj[1]/enabled)", "0"), ("count(//banned)", "0")])
        self.assertNotIn(b"Secret", reply)
        self.api("op=listdjs&seq=1&name=dj2", [("count(//dj)", "1"), ("string(//dj/priority)", "3")])
        self.api("op=listdjs&seq=1&name=ghost", [("count(//djlist)", "1"), ("count(//dj)", "0")])

        # An account added through the API is the one the DJ listener asks about: unknown
        # before, known but not enabled (no calendar event) after.
        self.assertEqual(self.dj_login("dj3", "Secret3"), repr(b"invalid password\r\n"))
        self.api("op=adddj&seq=2&name=dj3&password=Secret3&priority=7", no_error())
        self.assertEqual(self.dj_login("dj3", "Secret3"), repr(b"invalid password\r\n"))
        self.assertTrue(blackbox.wait_for(lambda: "[DJMGR] DJ dj3 not enabled. Run permission denied." in
                                          self.log_text(), TIMEOUT))
        self.assertIn("[DJMGR] DJ dj3 not found. Run permission denied.", self.log_text())
        self.api("op=listdjs&seq=2&name=dj3", [("string(//dj/priority)", "7"), ("string(//dj/enabled)", "0"),
                                                ("string(//dj/password)", MASK)])

        for op, body, text in [
            ("adddj", "name=dj3&password=x&priority=1", "DJ dj3 already exists"),
            ("adddj", "name=dj4&password=%2A%2A%2A%2A%2A%2A%2A%2A&priority=1", "Password is missing"),
            ("adddj", "name=dj4&password=a%0Adjlogin_9%3Dx&priority=1", "Password cannot hold a line break or NUL"),
            ("modifydj", "name=ghost&password=%2A%2A%2A%2A%2A%2A%2A%2A&priority=1", "DJ ghost could not be found"),
            ("deletedj", "name=ghost", "deleteDJ ghost does not exist."),
            ("unkickdj", "name=ghost", "DJ ghost was not found"),
        ]:
            with self.subTest(op=op, body=body):
                self.api(f"op={op}&seq=3&{body}", error(text))
                self.api("op=listdjs&seq=3", [("count(//dj)", "3")])

        # The mask sent back keeps the stored password, and the write-back has it.
        self.api("op=modifydj&seq=4&name=dj1&password=%2A%2A%2A%2A%2A%2A%2A%2A&priority=9", no_error())
        self.api("op=modifydj&seq=4&name=dj2&password=New2&priority=3", no_error())
        self.api("op=listdjs&seq=4&name=dj1", [("string(//dj/priority)", "9"), ("string(//dj/password)", MASK)])
        djs = self.table(self.write_config(), "djlogin", "djpassword", "djpriority")
        self.assertEqual(djs, {"dj1": ("Secret1", "9"), "dj2": ("New2", "3"), "dj3": ("Secret3", "7")})

        # The account goes with its calendar events; other logins keep theirs, even one
        # that differs only in case.
        self.api("op=listevents&seq=5")
        calendar_runs = not self.xpath("string(/response/error)").startswith("Missing or unknown op")
        if calendar_runs:
            self.assertEqual(self.xpath("count(//event[@type='dj'])"), "4")
        self.api("op=deletedj&seq=5&name=dj2", no_error())
        self.api("op=listdjs&seq=5", [("count(//dj)", "2"), ("count(//dj[name='dj2'])", "0")])
        with self.subTest(row="deletedj removes the events"):
            if not calendar_runs:
                self.skipTest("the run has no calendar operations")
            self.api("op=listevents&seq=5", [("count(//event[dj='dj2'])", "0"), ("count(//event[dj='dj1'])", "1"),
                                              ("count(//event[dj='DJ2'])", "1")])
        self.assertEqual(set(self.table(self.write_config(), "djlogin")), {"dj1", "dj3"})

    def banned_at(self):
        """The end of dj1's ban as listed, read as the fixed zone's local time."""
        fields = [int(self.xpath(f"string(//dj[name='dj1']/banned/{f})"))
                  for f in ("year", "month", "day", "hour", "minute", "second")]
        return calendar.timegm(tuple(fields)) - TZ_OFFSET

    def ban_rows(self):
        for duration, length in [("1:00:00", 3600), ("", 900), ("0:0:30", 30),
                                 ("99999999:99999999:99999999", INT_MAX), ("2147483647", INT_MAX)]:
            with self.subTest(duration=duration):
                before = int(time.time())
                self.api(f"op=kickdj&seq=6&name=dj1&duration={duration}", no_error())
                after = int(time.time())
                self.api("op=listdjs&seq=6&name=dj1", [("count(//banned)", "1")])
                ends = self.banned_at()
                self.assertTrue(before + length <= ends <= after + length, (before, after, ends))
        self.assertGreater(int(self.xpath("string(//banned/year)")), 2090)
        self.api("op=unkickdj&seq=7&name=dj1", no_error())
        self.api("op=listdjs&seq=7&name=dj1", [("count(//dj)", "1"), ("count(//banned)", "0")])
        # No DJ on air: only logged.
        self.api("op=kickdj&seq=8", no_error())
        self.assertTrue(blackbox.wait_for(lambda: "[DJMGR] No active DJ available to ban." in self.log_text(),
                                          TIMEOUT))


if __name__ == "__main__":
    unittest.main()
