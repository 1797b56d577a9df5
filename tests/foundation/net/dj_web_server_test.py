#!/usr/bin/env python3
"""Byte-exact replies of the small web server, as a client on loopback sees them.

Starts the harness test of t_foundation_net_dj_web_server_test, which opens three servers
on ephemeral loopback ports and prints "PORTS main rated auth":
  main  - 16 connections; /admin.cgi (callback echoing its query), /mem (100-byte memory
          page, modified 1994-11-06 08:49:37 UTC), /file (5000-byte file), /missing (file
          page without a file), /rated (memory page at 8000 bit/s; no bandwidth budget)
  rated - budget 16000 bit/s; /slow (3000 bytes at 8000 bit/s), /burst (8000 bytes at
          8000 bit/s with burst), /unrated, /raw (raw callback), a default page
  auth  - user "dj", password "secret"; /admin.cgi
Closing the harness's standard input stops the servers.
"""

import os
import select
import socket
import subprocess
import threading
import time
import unittest

BUILD_DIR = os.environ.get("WAVEHUB_BUILD_DIR", "build")
HARNESS = os.path.join(BUILD_DIR, "tests", "t_foundation_net_dj_web_server_test")

R304 = (b"HTTP/1.0 304 Not Modified\r\n\r\n",
        b"<HTML><HEAD><title>Resource Not Modified</title></HEAD><BODY>Resource Not Modified (Hearth)</BODY></HTML>")
R400 = (b"HTTP/1.0 400 Bad Request\r\n\r\n",
        b"<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>")
R401 = (b"HTTP/1.0 401 Unauthorized\r\nServer: Hearth\r\nWWW-authenticate: basic realm=\"Hearth\"\r\n"
        b"Content-type: text/html\r\n\r\n",
        b"<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>Unauthorized</BODY></HTML>")
R404 = (b"HTTP/1.0 404 Not Found: Hearth\r\nWWW-authenticate: basic realm=\"Hearth\"\r\nContent-type: text/html\r\n\r\n",
        b"<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>")
R412 = (b"HTTP/1.0 412 Precondition Failed\r\n\r\n",
        b"<HTML><HEAD><title>Request Precondition Failed</title></HEAD><BODY>Request Precondtion Failed "
        b"(Hearth)</BODY></HTML>")
R416 = (b"HTTP/1.0 416 Requested Range Not Satisfiable\r\n\r\n",
        b"<HTML><HEAD><title>Not Satisfiable</title></HEAD><BODY>Request Range Not Satisfiable (Hearth)</BODY></HTML>")
R503 = (b"HTTP/1.0 503 Service Unavailable\r\n\r\n",
        b"<HTML><HEAD><title>Requested Service Unavailable</title></HEAD><BODY>Service Unavailable "
        b"(Hearth)</BODY></HTML>")

MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT"


def full(reply):
    return reply[0] + reply[1]


def pattern(n, mul):
    return bytes((i * mul) & 255 for i in range(n))


MEM = pattern(100, 1)
FILE = pattern(5000, 7)


def callback_reply(query):
    body = b"<html><body>query=" + query + b"</body></html>"
    return b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body) + body


def memory_reply(body, partial=False, ctype=b"application/octet-stream"):
    status = b"206 Partial Content" if partial else b"200 OK"
    return b"HTTP/1.0 " + status + b"\r\ncontent-type: " + ctype + b"\r\ncontent-length: %d\r\n\r\n" % len(body) + body


def connect(port, timeout=10.0, source=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.settimeout(timeout)
    return s


def read_all(s):
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        data += b"(reset)"
    return data


def exchange(port, request, timeout=10.0, source=None):
    with connect(port, timeout, source) as s:
        s.sendall(request)
        return read_all(s)


def get(port, target, headers=(), method=b"GET"):
    req = method + b" " + target + b" HTTP/1.0\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"
    return exchange(port, req)


class harness:
    proc = None
    main = rated = auth = 0

    @classmethod
    def start(cls):
        env = dict(os.environ, DJ_WEB_SERVER_HARNESS="1")
        cls.proc = subprocess.Popen([HARNESS, "--gtest_filter=djWebServerHarness.ServeForClient"], env=env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        # Unbuffered: select() must see every byte that readline() has not taken yet.
        deadline = time.monotonic() + 30
        line = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([cls.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                break
            line = cls.proc.stdout.readline()
            if not line or line.startswith(b"PORTS "):
                break
        if not line.startswith(b"PORTS "):
            cls.proc.kill()
            cls.proc.wait(10)
            raise RuntimeError("harness did not report its ports")
        cls.main, cls.rated, cls.auth = (int(x) for x in line.split()[1:4])

    @classmethod
    def stop(cls):
        cls.proc.stdin.close()
        try:
            rest = cls.proc.stdout.read()
            code = cls.proc.wait(60)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait(10)
            raise
        if code != 0:
            raise RuntimeError("harness failed (%d): %s" % (code, rest.decode(errors="replace")))


idle_results = {}


def idle_client(name, port, sent):
    start = time.monotonic()
    with connect(port, timeout=60) as s:
        if sent:
            s.sendall(sent)
        data = read_all(s)
    idle_results[name] = (time.monotonic() - start, data)


idle_threads = []


def setUpModule():
    harness.start()
    # The idle deadline takes 15 s; these clients wait while the other tests run.
    for name, sent in (("partial", b"GET /admin.cgi HTTP/1.0\r\nHost: x\r\n"), ("silent", b"")):
        t = threading.Thread(target=idle_client, args=(name, harness.auth, sent))
        t.start()
        idle_threads.append(t)


def tearDownModule():
    for t in idle_threads:
        t.join(90)
    harness.stop()


class callbackPage(unittest.TestCase):
    def test_query_reaches_callback(self):
        p = harness.main
        self.assertEqual(get(p, b"/admin.cgi?mode=updinfo&song=abc"), callback_reply(b"mode=updinfo&song=abc"))
        self.assertEqual(get(p, b"/admin.cgi"), callback_reply(b"(null)"))
        self.assertEqual(get(p, b"/admin.cgi?"), callback_reply(b""))
        # Method names are case-insensitive; POST and HEAD of a callback page get the body.
        self.assertEqual(get(p, b"/admin.cgi?a", method=b"get"), callback_reply(b"a"))
        self.assertEqual(get(p, b"/admin.cgi?a", method=b"POST"), callback_reply(b"a"))
        self.assertEqual(get(p, b"/admin.cgi?a", method=b"HEAD"), callback_reply(b"a"))
        # The target without a version, and with header lines that are ignored.
        self.assertEqual(exchange(p, b"GET /admin.cgi?v\r\nHost: example:8000\r\nX-Other: 1\r\n\r\n"),
                         callback_reply(b"v"))

    def test_failing_callback_and_unknown_targets(self):
        p = harness.main
        self.assertEqual(get(p, b"/admin.cgi?fail"), full(R404))
        self.assertEqual(get(p, b"/nothing"), full(R404))
        self.assertEqual(get(p, b"/ADMIN.CGI"), full(R404))
        self.assertEqual(get(p, b"http://127.0.0.1/admin.cgi"), full(R404))
        self.assertEqual(get(p, b"/nothing", method=b"HEAD"), R404[0])
        self.assertEqual(get(p, b"/missing"), full(R404))


class cannedStatuses(unittest.TestCase):
    def test_bad_requests(self):
        p = harness.main
        self.assertEqual(get(p, b"/admin.cgi", method=b"DELETE"), full(R400))
        self.assertEqual(exchange(p, b"\r\nGET /admin.cgi HTTP/1.0\r\n\r\n"), full(R400))
        self.assertEqual(exchange(p, b"GET \r\n\r\n"), full(R400))
        self.assertEqual(exchange(p, b"GETX /admin.cgi\r\n\r\n"), full(R400))

    def test_line_count_limit(self):
        p = harness.main
        headers = [b"X-Header-%d: %d" % (i, i) for i in range(23)]
        self.assertEqual(get(p, b"/admin.cgi?lines=24", headers), callback_reply(b"lines=24"))
        self.assertEqual(get(p, b"/admin.cgi?lines=25", headers + [b"X-One-More: 1"]), full(R400))

    def test_long_lines_are_cut(self):
        p = harness.main
        # The request line is cut at 511 characters; the rest reads as a header line.
        query = b"a" * 600
        self.assertEqual(get(p, b"/admin.cgi?" + query), callback_reply(b"a" * (511 - len(b"GET /admin.cgi?"))))
        # A line of exactly 511 characters: its own line end does not end the request, so
        # the credentials after it still count.
        line = b"GET /admin.cgi?"
        line += b"b" * (511 - len(line))
        self.assertEqual(exchange(harness.auth, line + b"\r\nAuthorization: Basic ZGo6c2VjcmV0\r\n\r\n"),
                         callback_reply(b"b" * (511 - len(b"GET /admin.cgi?"))))

    def test_budget_zero_refuses_rated_pages(self):
        p = harness.main
        self.assertEqual(get(p, b"/rated"), full(R503))
        self.assertEqual(get(p, b"/rated", method=b"HEAD"), R503[0])
        self.assertEqual(get(p, b"/mem"), memory_reply(MEM))

    def test_slots_per_address_and_room_for_a_newcomer(self):
        p = harness.main
        # One address holds eight slots at most: a ninth is closed at once.
        held = [connect(p, source="127.0.0.1") for _ in range(8)]
        try:
            time.sleep(0.3)  # accepted in the next passes
            start = time.monotonic()
            with connect(p, timeout=10, source="127.0.0.1") as extra:
                self.assertIn(read_all(extra), (b"", b"(reset)"))
            self.assertLess(time.monotonic() - start, 5.0)
            # Other addresses fill the sixteen slots with idle connections; a newcomer
            # then closes the one that has waited longest and is served.
            held += [connect(p, source="127.0.0.2") for _ in range(8)]
            time.sleep(0.3)
            self.assertEqual(exchange(p, b"GET /admin.cgi?late HTTP/1.0\r\n\r\n", source="127.0.0.3"),
                             callback_reply(b"late"))
            self.assertIn(read_all(held[0]), (b"", b"(reset)"))
            # The others are still served.
            held[1].sendall(b"GET /admin.cgi?held HTTP/1.0\r\n\r\n")
            self.assertEqual(read_all(held[1]), callback_reply(b"held"))
        finally:
            for s in held:
                s.close()
        time.sleep(0.3)
        self.assertEqual(get(p, b"/admin.cgi?after"), callback_reply(b"after"))


class memoryPage(unittest.TestCase):
    def test_ranges(self):
        p = harness.main
        cases = [
            (b"bytes=0-", memory_reply(MEM)),
            (b"bytes=0-99", memory_reply(MEM)),
            (b"bytes=10-19", memory_reply(MEM[10:20], True)),
            (b"bytes = 10 - 19 ", memory_reply(MEM[10:20], True)),
            (b"bytes=-10", memory_reply(MEM[90:], True)),
            (b"bytes=-200", memory_reply(MEM)),
            (b"bytes=50-200", memory_reply(MEM[50:], True)),
            (b"bytes=99-", memory_reply(MEM[99:], True)),
            (b"bytes=200-", full(R416)),
            (b"bytes=100-", full(R416)),
            (b"bytes=100-150", full(R416)),
            (b"bytes=20-10", full(R416)),
            (b"bytes=-0", full(R416)),
            (b"bytes=4294967296-9999999999", full(R416)),
            (b"bytes=0-1,5-6", memory_reply(MEM)),
            (b"bytes=12345678901-", memory_reply(MEM)),
            (b"bytes=-", memory_reply(MEM)),
            (b"bytes=a-", memory_reply(MEM)),
            (b"bytes 10-19", memory_reply(MEM)),
        ]
        for header, expected in cases:
            with self.subTest(range=header):
                self.assertEqual(get(p, b"/mem", [b"Range: " + header]), expected)
        # HEAD of a memory page: the header only.
        self.assertEqual(get(p, b"/mem", [b"Range: bytes=10-19"], method=b"HEAD"),
                         memory_reply(MEM[10:20], True)[:-10])
        self.assertEqual(get(p, b"/mem", method=b"HEAD"), memory_reply(MEM)[:-100])

    def test_conditions(self):
        p = harness.main
        cases = [
            ([b"If-Modified-Since: " + MODIFIED.encode()], full(R304)),
            ([b"if-modified-since:Sun, 06 Nov 1994 03:49:37 EST"], full(R304)),
            ([b"If-Modified-Since: Sun, 06 Nov 1994 08:49:38 GMT"], full(R304)),
            ([b"If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT"], memory_reply(MEM)),
            ([b"If-Modified-Since: yesterday"], memory_reply(MEM)),
            ([b"If-Unmodified-Since: " + MODIFIED.encode()], memory_reply(MEM)),
            ([b"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT"], full(R412)),
            ([b"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 +0000", b"Range: bytes=0-9"], full(R412)),
            ([b"If-Unmodified-Since: not a date"], memory_reply(MEM)),
            ([b"If-Unmodified-Since: " + MODIFIED.encode(), b"Range: bytes=0-9"], memory_reply(MEM[:10], True)),
        ]
        for headers, expected in cases:
            with self.subTest(headers=headers):
                self.assertEqual(get(p, b"/mem", headers), expected)
        self.assertEqual(get(p, b"/mem", [b"If-Modified-Since: " + MODIFIED.encode()], method=b"HEAD"), R304[0])


class filePage(unittest.TestCase):
    def test_file_page(self):
        p = harness.main
        expected = memory_reply(FILE)
        self.assertEqual(get(p, b"/file"), expected)
        # HEAD, Range and conditions do not apply to file pages.
        self.assertEqual(get(p, b"/file", method=b"HEAD"), expected)
        self.assertEqual(get(p, b"/file", [b"Range: bytes=0-9", b"If-Modified-Since: " + MODIFIED.encode()]),
                         expected)


class rawAndDefaultPages(unittest.TestCase):
    def test_raw_callback(self):
        p = harness.rated
        self.assertEqual(get(p, b"/raw?q"), b"HTTP/1.0 202 Accepted\r\nX-Raw: q\r\n\r\nraw body")
        self.assertEqual(get(p, b"/raw"), b"HTTP/1.0 202 Accepted\r\nX-Raw: -\r\n\r\nraw body")

    def test_default_page(self):
        p = harness.rated
        self.assertEqual(get(p, b"/anything?x=1"), b"HTTP/1.0 200 OK\r\n\r\ndefault for x=1")
        self.assertEqual(get(p, b"/other", method=b"HEAD"), b"HTTP/1.0 200 OK\r\n\r\ndefault for (null)")
        self.assertEqual(get(p, b"/anything?fail"), full(R404))


class credentials(unittest.TestCase):
    def test_basic_credentials(self):
        p = harness.auth
        self.assertEqual(get(p, b"/admin.cgi?x", [b"Authorization: Basic ZGo6c2VjcmV0"]), callback_reply(b"x"))
        self.assertEqual(get(p, b"/admin.cgi?x", [b"authorization: basic   ZGo6c2VjcmV0"]), callback_reply(b"x"))
        self.assertEqual(get(p, b"/admin.cgi?x"), full(R401))
        self.assertEqual(get(p, b"/admin.cgi?x", [b"Authorization: Basic ZGo6c2VjcmV1"]), full(R401))
        self.assertEqual(get(p, b"/admin.cgi?x", [b"Authorization: Basic ZGo6c2VjcmV0x"]), full(R401))
        self.assertEqual(get(p, b"/nothing", [b"Authorization: Basic ZGo6c2VjcmV0"]), full(R404))
        self.assertEqual(get(p, b"/nothing", method=b"HEAD"), R401[0])


def timed_get(port, target, out):
    """Body arrival times: out gets (header, [(seconds since request, body bytes so far)])."""
    with connect(port, timeout=30) as s:
        start = time.monotonic()
        s.sendall(b"GET " + target + b" HTTP/1.0\r\n\r\n")
        data = b""
        marks = []
        header = None
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if header is None and b"\r\n\r\n" in data:
                header, data = data.split(b"\r\n\r\n", 1)
                header += b"\r\n\r\n"
            if header is not None:
                marks.append((time.monotonic() - start, len(data)))
        out["header"] = header
        out["body"] = data
        out["marks"] = marks


def time_to(marks, n):
    for t, count in marks:
        if count >= n:
            return t
    return None


class rateLimits(unittest.TestCase):
    def test_rate_burst_and_budget(self):
        p = harness.rated
        time.sleep(0.5)  # the budget is taken into account from the first credit tick on
        slow, burst = {}, {}
        threads = [threading.Thread(target=timed_get, args=(p, b"/slow", slow)),
                   threading.Thread(target=timed_get, args=(p, b"/burst?prebuffertime=4", burst))]
        for t in threads:
            t.start()
        time.sleep(1.0)
        # Both rates together use the whole budget of 16000 bit/s.
        self.assertEqual(get(p, b"/slow"), full(R503))
        self.assertEqual(get(p, b"/unrated"), memory_reply(MEM))
        for t in threads:
            t.join(60)

        self.assertEqual(slow["header"],
                         b"HTTP/1.0 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: 3000\r\n\r\n")
        self.assertEqual(slow["body"], pattern(3000, 3))
        self.assertEqual(burst["body"], pattern(8000, 5))

        # 8000 bit/s is about 1000 bytes a second, given in steps a third of a second apart.
        t_all = time_to(slow["marks"], 3000)
        self.assertGreaterEqual(t_all, 2.0)
        self.assertLess(t_all, 15.0)
        t_1000 = time_to(slow["marks"], 1000)
        self.assertGreaterEqual(t_1000, 0.6)
        steps = 0
        last = None
        for t, _ in slow["marks"]:
            if last is None or t - last > 0.15:
                steps += 1
            last = t
        self.assertGreaterEqual(steps, 4)

        # With burst and 4 s of prebuffer the first 4000 bytes go at four times the rate
        # (at the plain rate they would need at least 3.6 s); the rest at the plain rate.
        t_4000 = time_to(burst["marks"], 4000)
        self.assertLess(t_4000, 3.3)
        # A burst tick may run past 4000 by one tick (1333 bytes), never further.
        self.assertGreaterEqual(time_to(burst["marks"], 8000) - time_to(burst["marks"], 5400), 1.5)

        # The budget is free again once both have finished.
        time.sleep(0.5)
        with connect(p) as s:
            s.sendall(b"GET /slow HTTP/1.0\r\n\r\n")
            first = s.recv(65536)
        self.assertTrue(first.startswith(b"HTTP/1.0 200 OK\r\n"), first)


class unfinishedRequests(unittest.TestCase):
    def test_incomplete_requests_are_answered_and_closed(self):
        for t in idle_threads:
            t.join(90)
        for name in ("partial", "silent"):
            with self.subTest(client=name):
                elapsed, data = idle_results[name]
                self.assertEqual(data, full(R400))
                self.assertGreaterEqual(elapsed, 14.0)
                self.assertLess(elapsed, 60.0)


if __name__ == "__main__":
    unittest.main()
