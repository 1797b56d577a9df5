"""Black-box tables of the admin XML API against the wavehub binary, driven by curl:
each row is a form body, the HTTP status, a well-formedness check by xmllint and exact
fields read back by xmllint --xpath. The daemon streams a two-file playlist through
two endpoints to the Beacon test server; every wait is bounded."""

import base64
import functools
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures"))
import ports  # noqa: E402
import blackbox  # noqa: E402

BIN = os.environ.get("WAVEHUB_BIN", "")
SRC = os.environ.get("WAVEHUB_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
PEER = os.path.join(SRC, "tests", "fixtures", "beacon_peer.py")
TIMEOUT = 15
USER, PASSWORD = "admin", "Adm1nSecret"
SOURCE_PASSWORD = "S0urceSecret"
FORM = "application/x-www-form-urlencoded"
MASK = "********"

# The options getoptions lists, in its order.
LISTED = (
    "serverintrofile serverbackupfile log screenlog djdebug flashpolicyserverdebug fileconverterdebug "
    "flashpolicyserverport flashpolicyfile capturedebug shuffledebug beacondebug vespdebug gaindebug "
    "playlistdebug mp3encdebug mp3decdebug resamplerdebug rgcalcdebug apidebug calendardebug "
    "sourcerelaydebug sourceandendpointmanagerdebug logfile streamtitle streamurl public genre quill irc "
    "icq shuffle autodumpsourcetime xfade xfadethreshold playlists archive djport djport2 djcipher "
    "djbroadcasts djfilepattern adminport adminpassword adminuser capturedevice captureinput "
    "capturesamplerate capturechannels usemetadata metadatapattern applyreplaygain defaultreplaygain "
    "djreplaygain djcapture capturereplaygain calculatereplaygain replaygainrunahead replaygaintmpdir "
    "replaygaindontwrite enhancereplaygain vespmetadatafudgefactor beaconmetadatafudgefactor "
    "vuimagedirectory vuimagesuffix vuimagemimetype configrewrite calendarfile calendarrewrite").split()


free_port = ports.free_ports
wait_for = functools.partial(blackbox.wait_for, timeout=TIMEOUT)


class BeaconPeer:
    """The Beacon test server; its events are collected by a reader thread."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, PEER], stdout=subprocess.PIPE, text=True)
        self.events = []
        self.lock = threading.Lock()
        first = self.proc.stdout.readline().split("\t")
        assert first[0] == "ports", first
        self.title_port = int(first[1])
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(line.rstrip("\n").split("\t"))

    def titles(self):
        with self.lock:
            return [bytes.fromhex(e[1]).decode("latin-1") for e in self.events if e[0] == "title"]

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()


@unittest.skipUnless(BIN and os.access(BIN, os.X_OK), "WAVEHUB_BIN is not built")
class ApiDaemon(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="wh_apid_")
        self.dir = self.tmp.name
        self.conf = os.path.join(self.dir, "w.conf")
        self.log = os.path.join(self.dir, "w.log")
        self.port = free_port()
        self.peer = BeaconPeer()
        self.songs = []
        for name, freq in (("Alpha - First.flac", 440), ("Beta - Second.flac", 660)):
            path = os.path.join(self.dir, name)
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-C", "0", path, "synth", "40", "sine",
                            str(freq)],
                           check=True, timeout=TIMEOUT)
            self.songs.append(path)
        with open(os.path.join(self.dir, "main.lst"), "w") as f:
            f.write("\n".join(self.songs) + "\n")
        endpoints = ""
        for suffix in ("", "_1"):
            endpoints += (f"encoder{suffix}=mp3\nbitrate{suffix}=320000\nsamplerate{suffix}=44100\n"
                          f"channels{suffix}=2\nserverip{suffix}=127.0.0.1\n"
                          f"serverport{suffix}={self.peer.title_port}\npassword{suffix}={SOURCE_PASSWORD}\n"
                          f"outprotocol{suffix}=1\n")
        with open(self.conf, "w") as f:
            f.write(f"adminport={self.port}\nadminuser={USER}\nadminpassword={PASSWORD}\nlog=1\n"
                    f"logfile={self.log}\nscreenlog=0\nplaylistfile={self.dir}/main.lst\nshuffle=0\n"
                    f"calendarfile={self.dir}/calendar.xml\n{endpoints}endpointname=one\n")
        os.chmod(self.conf, 0o600)
        self.proc = blackbox.start(BIN, self.conf, self.dir)

    def tearDown(self):
        blackbox.stop(self.proc, TIMEOUT)
        self.peer.stop()
        self.tmp.cleanup()

    # --- requests -------------------------------------------------------------------

    def curl(self, body, content_type=FORM, user=USER, password=PASSWORD, port=None):
        """(HTTP status, reply body) of a POST to /api; status 0 when no reply came."""
        out = os.path.join(self.dir, "reply.xml")
        if os.path.exists(out):
            os.unlink(out)
        cmd = ["curl", "-s", "-m", "10", "-o", out, "-w", "%{http_code}", "-H", "Content-Type: " + content_type,
               "--data-binary", "@-", f"http://127.0.0.1:{port or self.port}/api"]
        if user is not None:
            cmd[1:1] = ["-u", f"{user}:{password}"]
        r = subprocess.run(cmd, input=body.encode() if isinstance(body, str) else body, capture_output=True,
                           timeout=TIMEOUT)
        reply = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                reply = f.read()
        return int(r.stdout or b"0"), reply

    def xpath(self, expr):
        r = subprocess.run(["xmllint", "--xpath", expr, os.path.join(self.dir, "reply.xml")], capture_output=True,
                           text=True, timeout=TIMEOUT)
        return r.stdout.rstrip("\n")

    def api(self, body, fields=(), status=200, **kw):
        """Posts the body; checks the status, that the reply is well-formed XML and the
        XPath fields; returns the reply."""
        got, reply = self.curl(body, **kw)
        self.assertEqual(got, status, (body, reply[:300]))
        check = subprocess.run(["xmllint", "--noout", os.path.join(self.dir, "reply.xml")], capture_output=True,
                               timeout=TIMEOUT)
        self.assertEqual(check.returncode, 0, (body, check.stderr, reply[:300]))
        for expr, want in fields:
            self.assertEqual(self.xpath(expr), want, (body, expr, reply[:600]))
        return reply

    def options(self, port=None):
        reply = self.api("op=getoptions&seq=1", port=port)
        return [(e.tag, e.text or "") for e in ET.fromstring(reply).find("data/options")]

    def status(self):
        reply = self.api("op=getstatus&seq=1")
        root = ET.fromstring(reply)
        names = [(e.findtext("name"), int(e.findtext("bytessent"))) for e in root.iter("endpoint")]
        return root.findtext("data/status/activesource/currenttrack"), names

    def log_text(self):
        text = ""
        for name in sorted(os.listdir(self.dir)):
            if re.fullmatch(r"w(_\d+)?\.log", name):
                with open(os.path.join(self.dir, name), "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    # --- the tables -----------------------------------------------------------------

    def test_api(self):
        self.assertTrue(wait_for(lambda: self.curl("op=test&seq=0")[0] == 200), "the admin server never answered")
        # Debug lines on from the start, so every reply is logged; secrets must not be.
        self.api("op=setoptions&seq=1&apidebug=1&djcipher=C1pherSecret", [("count(/response/error)", "0")])
        self.next_track()
        self.malformed_requests()
        self.option_rows()
        self.endpoint_rows()
        self.log_rows()
        self.capture_rows()
        # The title of the second file reaches the server once the stream gets there.
        self.assertTrue(wait_for(lambda: any("Second" in t for t in self.peer.titles())), self.peer.titles())
        self.assertIn("First", self.peer.titles()[0])
        self.writeconfig_and_restart()
        self.quit()
        text = self.log_text()
        self.assertIn("[API] API_setendpoint called", text)
        for secret in (PASSWORD, SOURCE_PASSWORD, "C1pherSecret", "EpSecret", "AuthSecret"):
            self.assertEqual([line for line in text.splitlines() if secret in line], [], secret)

    def malformed_requests(self):
        before = self.options()
        self.assertEqual(len(before), 69)
        iso = FORM + "; charset=iso-8859-1"
        rows = [
            # content type, body, status, text the reply holds, XPath fields of an XML reply
            ("text/plain", "op=setoptions&seq=1&shuffle=1", 415, b"Bad Content Type<p>text/plain", ()),
            (iso, "op=setoptions&seq=1&shuffle=1", 415, b"<p>" + iso.encode(), ()),
            (FORM + "; charset = x", "op=test&seq=4", 200, b"", [("count(/response/data/param)", "2")]),
            (FORM, "op=setoptions&seq=1&shuffle=1&a=b=c", 400, b"badly formed POST data (a=b=c)", ()),
            (FORM, "op=setoptions&seq=1&shuffle=1&x=%zz", 400, b"badly formed POST data (x=%zz)", ()),
            (FORM, "op=Test&seq=1", 200, b"", [("string(/response/@badsyntax)", "1"),
                                              ("string(/response/error)", "Missing or unknown op parameter (Test)")]),
            (FORM, "", 200, b"", [("string(/response/error)", "Missing or unknown op parameter ()")]),
            (FORM, "op=setoptions&seq=&shuffle=1", 200, b"", [("string(/response/@badsyntax)", "1"),
                                                             ("string(/response/error)", "Missing seq parameter")]),
        ]
        for content_type, body, status, holds, fields in rows:
            with self.subTest(content_type=content_type, body=body):
                if fields:
                    self.api(body, fields, status=status, content_type=content_type)
                else:
                    got, reply = self.curl(body, content_type=content_type)
                    self.assertEqual(got, status, reply)
                    self.assertIn(holds, reply)
                self.assertEqual(self.options(), before)
        for user, password in ((USER, "wrong"), ("nobody", PASSWORD), (None, None)):
            with self.subTest(user=user):
                got, reply = self.curl("op=setoptions&seq=1&shuffle=1", user=user, password=password)
                self.assertEqual(got, 401)
                self.assertIn(b"Unauthorized", reply)
                self.assertEqual(self.options(), before)
        # A body beyond the server's limit: the connection is closed without an answer,
        # and the next request is served.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            size = 5 * 1024 * 1024
            s.sendall(f"POST /api HTTP/1.1\r\nHost: t\r\nAuthorization: Basic {auth}\r\nContent-Type: {FORM}\r\n"
                      f"Content-Length: {size}\r\n\r\n".encode())
            reply = b""
            closed = False
            try:
                chunk = b"op=setoptions&seq=1&shuffle=1&" + b"x" * 65536
                for _ in range(size // len(chunk) + 1):
                    s.sendall(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed while sending: what is wanted
            try:
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    reply += piece
                closed = True
            except ConnectionResetError:
                closed = True
            self.assertTrue(closed)
            self.assertNotIn(b"200 OK", reply)
        self.assertEqual(self.options(), before)

    def option_rows(self):
        reply = self.api("op=getoptions&seq=2", [("count(/response/data/options/*)", "69"),
                                                  ("string(/response/data/options/adminpassword)", MASK),
                                                  ("string(/response/data/options/djcipher)", MASK),
                                                  ("string(/response/data/options/adminuser)", USER),
                                                  ("string(/response/@seq)", "2")])
        self.assertEqual([name for name, _ in self.options()], LISTED)
        self.assertNotIn(PASSWORD.encode(), reply)
        title = dict(self.options())["streamtitle"]
        rows = [
            # body, fields of the reply, options afterwards (name → value)
            ("shuffle=1", [("count(/response/restart)", "0"), ("count(/response/error)", "0")], {"shuffle": "1"}),
            ("streamtitle=a%0D%0Ainjected%3D1",
             [("string(/response/error)", "The option streamtitle cannot hold a line break or NUL")],
             {"streamtitle": title}),
            ("streamtitle=a%00b", [("string(/response/error)", "The option streamtitle cannot hold a line break or NUL")],
             {"streamtitle": title}),
            ("shuffle=0&zzz=1", [("string(/response/error)", "Unknown option zzz")], {"shuffle": "1"}),
            ("adminpassword=%2A%2A%2A%2A%2A%2A%2A%2A", [("count(/response/error)", "0")], {"adminpassword": MASK}),
            ("xfade=5", [("string(/response/restart)", "1")], {"xfade": "5"}),
            ("streamtitle=T%26itle", [("string(/response/restart)", "1")], {"streamtitle": "T&itle"}),
        ]
        for body, fields, after in rows:
            with self.subTest(body=body):
                self.api("op=setoptions&seq=3&" + body, fields)  # the old credentials still work
                now = dict(self.options())
                for name, value in after.items():
                    self.assertEqual(now[name], value, name)

        # A new admin port: the reply comes from the old one, then the new one answers.
        new_port = free_port()
        self.api(f"op=setoptions&seq=5&adminport={new_port}", [("count(/response/error)", "0")])
        old_port, self.port = self.port, new_port
        self.assertTrue(wait_for(lambda: self.curl("op=test&seq=6")[0] == 200), "the new admin port never answered")
        self.assertEqual(self.curl("op=test&seq=6", port=old_port)[0], 0)
        self.assertEqual(dict(self.options())["adminport"], str(new_port))

    def endpoint_rows(self):
        self.assertTrue(wait_for(lambda: all(n > 0 for _, n in self.status()[1]) and len(self.status()[1]) == 2),
                        "the endpoints never streamed")
        reply = self.api("op=getendpoints&seq=1", [("count(//endpoint)", "2"), ("string(//endpoint[1]/name)", "one"),
                                                   ("string(//endpoint[2]/name)", "endpoint1"),
                                                   ("string(//endpoint[1]/network/beacon/password)", MASK),
                                                   ("string(//endpoint[2]/network/port)", str(self.peer.title_port))])
        self.assertNotIn(SOURCE_PASSWORD.encode(), reply)
        base = "op=setendpoint&seq=2&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=1&ip=127.0.0.1"
        t = str(self.peer.title_port)
        rows = [
            # body, fields of the reply, the endpoints afterwards (name, port), None for unchanged
            (base + "&name=three&port=9000&password=EpSecret",
             [("string(/response/restart)", "1"), ("string(/response/endpoint/name)", "three"),
              ("string(/response/endpoint/network/beacon/password)", MASK)],
             [("one", t), ("endpoint1", t), ("three", "9000")]),
            (base + "&name=three&port=9002&password=%2A%2A%2A%2A%2A%2A%2A%2A",
             [("string(/response/endpoint/network/port)", "9002")], [("one", t), ("endpoint1", t), ("three", "9002")]),
            # Loading named the unnamed endpoint "endpoint1": a set of that name replaces it.
            (base + "&name=endpoint1&port=9004", [("string(/response/endpoint/name)", "endpoint1")],
             [("one", t), ("endpoint1", "9004"), ("three", "9002")]),
            # Without a port, or with 0, the written file would give the next start port 8010.
            (base + "&name=noport", [("string(/response/error)", "Server port missing for endpoint noport"),
                                     ("count(//endpoint)", "0")], None),
            (base + "&name=noport&port=0",
             [("string(/response/error)", "Server port 0 out of range for endpoint noport (1 to 65535)")], None),
            (base.replace("mp3", "ogg") + "&name=x&port=9006",
             [("string(/response/error)", "Unknown encoder type ogg (mp3, mpeg, aacp)"), ("count(//endpoint)", "0")],
             None),
            (base.replace("128000", "4") + "&name=x&port=9006",
             [("string(/response/error)", "Invalid bit rate 4 for endpoint x (at least 8, or 0 for a VBR MP3 endpoint)")],
             None),
            ("op=setendpoint&seq=2&name=v&encoder=mp3&bitrate=128000&samplerate=44100&channels=2&protocol=2&port=9008"
             "&auth=AuthSecret", [("string(/response/endpoint/network/vesp/auth)", MASK)],
             [("one", t), ("endpoint1", "9004"), ("three", "9002"), ("v", "9008")]),
            ("op=deleteendpoint&seq=3&name=nope", [("string(/response/error)", "Endpoint nope not found")], None),
            ("op=deleteendpoint&seq=3&name=endpoint1", [("string(/response/endpoint/network/port)", "9004")],
             [("one", t), ("three", "9002"), ("v", "9008")]),
            ("op=deleteendpoint&seq=3&name=one", [("string(/response/endpoint/name)", "one")],
             [("three", "9002"), ("v", "9008")]),
            ("op=deleteendpoint&seq=3&name=noport", [("string(/response/error)", "Endpoint noport not found")], None),
        ]
        def endpoints():
            root = ET.fromstring(self.api("op=getendpoints&seq=4"))
            return [(e.findtext("name"), e.findtext("network/port")) for e in root.iter("endpoint")]
        for body, fields, after in rows:
            with self.subTest(body=body):
                before = endpoints()
                self.api(body, fields)
                self.assertEqual(endpoints(), before if after is None else after)
        # The running outputs keep their names and their counters.
        _, first = self.status()
        self.assertEqual([n for n, _ in first], ["one", "endpoint1"])
        self.assertTrue(wait_for(lambda: all(b[1] > a[1] for a, b in zip(first, self.status()[1]))))

    def log_rows(self):
        self.api("op=logdata&seq=1", [("count(/response/error)", "0")])
        first = int(self.xpath("count(//entry)"))
        self.assertGreater(first, 20)  # the start-up's lines at least
        # Each message once: the second call has only what came since (the stream's
        # title lines may have come meanwhile, never the start-up's again).
        self.api("op=logdata&seq=2", [("count(//entry[@type=\"W\"])", "0")])
        self.assertLess(int(self.xpath("count(//entry)")), min(first // 2, 15))
        # 75 requests on one connection, two debug lines each.
        urls = [f"http://127.0.0.1:{self.port}/api"] * 75
        subprocess.run(["curl", "-s", "-m", "10", "-u", f"{USER}:{PASSWORD}", "-H", "Content-Type: " + FORM,
                        "--data-binary", "op=test&seq=74"] + urls, capture_output=True, timeout=TIMEOUT)
        self.assertTrue(wait_for(lambda: self.log_text().count("API_test called") >= 76))
        self.api("op=logdata&seq=3", [("count(//entry)", "101"), ("string(//entry[1]/@type)", "W")])
        self.assertRegex(self.xpath("string(//entry[1])"), r"^\nmsg:\d+ messages skipped\.$")
        # The last reply's debug line is among the newest (a title line may come after it).
        self.assertIn('<response seq="74">', "".join(self.xpath(f"string(//entry[{i}])") for i in range(90, 102)))

    def next_track(self):
        self.api("op=test&seq=1&a=%3C&b=%26", [("count(//param)", "4"), ("string(//param[1]/key)", "a"),
                                                ("string(//param[1]/value)", "<"), ("string(//param[2]/value)", "&")])
        # Early, while little audio is buffered: the next title is due soon after.
        self.assertTrue(wait_for(lambda: self.status()[0] == self.songs[0]), "the first file never played")
        self.api("op=nexttrack&seq=1", [("string(/response/@seq)", "1"), ("count(/response/*)", "0")])
        self.assertTrue(wait_for(lambda: self.status()[0] == self.songs[1]), "nexttrack did not move on")

    def capture_rows(self):
        rows = [
            ("state=loud", [("string(/response/error)", "Invalid state parameter loud")]),
            ("state=on&duration=3", [("count(/response/error)", "0"),
                                     ("string(/response/warning)", "duration parameter not yet supported")]),
            ("state=off", [("count(/response/error)", "0"), ("count(/response/warning)", "0")]),
        ]
        for body, fields in rows:
            with self.subTest(body=body):
                self.api("op=capture&seq=2&" + body, fields)
                self.api("op=test&seq=2")  # still serving after the capture message
        self.assertIsNone(self.proc.poll())

    def writeconfig_and_restart(self):
        before = self.options()
        info = os.stat(self.conf)
        r = subprocess.run(["curl", "-s", "-m", "10", "-u", f"{USER}:{PASSWORD}", "-o", "/dev/null", "-w",
                            "%{http_code}", f"http://127.0.0.1:{self.port}/writeconfig"], capture_output=True,
                           timeout=TIMEOUT)
        self.assertEqual(r.stdout, b"200")
        now = os.stat(self.conf)
        self.assertNotEqual(now.st_ino, info.st_ino)
        self.assertEqual(stat.S_IMODE(now.st_mode), 0o600)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("w") and not n.endswith(".log")),
                         ["w.conf"])
        with open(self.conf, "rb") as f:
            written = f.read()
        self.assertNotIn(b"injected", written)
        self.assertIn(b"\nstreamtitle=T&itle\n", written)

        self.api("op=restart&seq=7", [("string(/response/@seq)", "7"), ("string(/response/restart)", "1")])
        # One reading of the files for both counts: each logger start shifts the files
        # along, so two readings can straddle a shift.
        def two_runs():
            text = self.log_text()
            return text.count("[MAIN] Loaded config from") == 2 and text.count(") starting up...") == 2
        self.assertTrue(wait_for(two_runs), "no second run")
        self.assertTrue(wait_for(lambda: self.curl("op=test&seq=8")[0] == 200))
        self.api("op=test&seq=8", [("count(/response/restart)", "0")])
        self.assertEqual(self.options(), before)

    def quit(self):
        self.api("op=quit&seq=9", [("string(/response/@seq)", "9")])
        self.assertEqual(self.proc.wait(timeout=TIMEOUT), 0)


if __name__ == "__main__":
    unittest.main()
