#!/usr/bin/python3
"""End-to-end tests of stubserver: the bytes it serves against stubtool's offline tagging, a
served stub run under wine, ranges, validators, a file replaced mid-download, refused
requests, slow clients, real clients (curl, wget, Chromium), a caching nginx in front of it,
its access log and its shutdown. Every server listens on loopback only.

  server_test.py --build-host build/host --build-win64 build/win64 --build-win32 build/win32
                 --work build/server-test [--stubserver FILE] [--soak SECONDS]
                 [unittest options, e.g. -k Ranges]

The wine case runs only inside a wine session (WINEPREFIX and DISPLAY set, as scripts/test
does); elsewhere it is reported as skipped.
"""
import argparse
import collections
import functools
import hashlib
import http.client
import http.server
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import download_cases as cases  # noqa: E402
import unittest_runner  # noqa: E402
from download_fixture import (ALLOWED_TAG_BYTES, PROCESSES, Fixture, Nginx,  # noqa: E402
                              Paths, StubServer, add_build_options, assert_same_bytes,
                              build_fixture, check_tag_reaches_setup, in_wine_session,
                              log_tag, offline_tagged, pe_fields, prepare_paths, read, run,
                              sign_taggable, tag_target, verify_signature, wait_until,
                              work_directory, write)
from http_client import (Response, SlowDownload, closed_by_server, connect,  # noqa: E402
                         exchange, fetch, format_request, gunzip, parse_responses,
                         read_response, read_to_end)

LONGEST_TAG = 32246


class Settings:
    """Filled in by prepare() from the command line, beside download_fixture's Paths."""
    soak_seconds = 0
    sanitized = False


def setUpModule():
    build_fixture()
    Fixture.main = StubServer("main", Fixture.root, ipv6=True)


def tearDownModule():
    try:
        if Fixture.main is not None:
            code = Fixture.main.stop()
            if code != 0:
                raise AssertionError(f"stubserver main exited with {code}")
    finally:
        PROCESSES.stop_all()


# --- the bytes served -----------------------------------------------------------------------------

class ServedBytes(unittest.TestCase):
    def check_download(self, server, path, tag, target, label):
        response = server.fetch(target)
        self.assertEqual(response.status, 200, f"{label}: {response.describe()}")
        want = offline_tagged(path, tag)
        assert_same_bytes(response.body, want, label)
        out = os.path.join(Paths.work, "served", hashlib.sha256(target.encode()).hexdigest()[:16]
                           + ".exe")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        write(out, response.body)
        verify_signature(out)
        return response

    def test_tags_served_as_stubtool_tags_them(self):
        etags = {}
        for label, tag, target in cases.tag_cases():
            with self.subTest(label):
                target = target or tag_target("OstrelSetup.exe", tag)
                response = self.check_download(Fixture.main, Fixture.setup, tag, target, label)
                for name, value in cases.STUB_HEADERS.items():
                    self.assertEqual(response.header(name), value, f"{label}: {name}")
                etag = response.header("ETag") or ""
                self.assertRegex(etag, r'^"[^"]+"$', f"{label}: a strong ETag")
                self.assertIsNotNone(response.header("Last-Modified"))
                etags.setdefault(etag, []).append(label)

                head = Fixture.main.fetch(target, method="HEAD")
                self.assertEqual((head.status, head.body), (200, b""), f"{label}: HEAD")
                self.assertEqual(head.header("Content-Length"), str(len(response.body)))
                self.assertEqual(head.header("ETag"), etag)
        shared = [labels for labels in etags.values() if len(labels) > 1]
        self.assertFalse(shared, f"different tags share an ETag: {shared}")

    def test_pe32_stub(self):
        for label, tag in cases.PE32_TAGS:
            with self.subTest(label):
                self.check_download(Fixture.main, Fixture.pe32, tag,
                                    tag_target("OstrelSetup32.exe", tag), "PE32 " + label)

    def test_name_beyond_ascii(self):
        response = Fixture.main.fetch(cases.BEYOND_ASCII_TARGET)
        self.assertEqual(response.status, 200, response.describe())
        assert_same_bytes(response.body, offline_tagged(Fixture.setup, cases.BEYOND_ASCII_TAG),
                          "Setup-\u00fc.exe")
        self.assertEqual(response.header("Content-Disposition"), cases.BEYOND_ASCII_DISPOSITION)

    def test_over_ipv6(self):
        tag = b"brand=V6"
        response = fetch(Fixture.main.port6, tag_target("OstrelSetup.exe", tag), host="::1")
        self.assertEqual(response.status, 200, response.describe())
        assert_same_bytes(response.body, offline_tagged(Fixture.setup, tag), "over ::1")

    def test_longest_tag_and_pattern(self):
        # The longest tag a stub can deliver needs a larger limit and a larger request head.
        # The request head's limit follows the tag's: every byte of the longest tag may be
        # percent-encoded.
        server = StubServer("policy", Fixture.root, "--max-tag-length", str(LONGEST_TAG),
                            "--tag-pattern", "x+|%+|brand=[A-Z]+(&lang=[a-z]{2})?")
        try:
            for label, tag in [("the longest tag", b"x" * LONGEST_TAG),
                               ("the longest tag, percent-encoded", b"%" * LONGEST_TAG),
                               ("matching the pattern", b"brand=ACME&lang=de")]:
                with self.subTest(label):
                    self.check_download(server, Fixture.setup, tag,
                                        tag_target("OstrelSetup.exe", tag), label)
            for label, tag, reason in [
                    ("one byte over the longest", b"x" * (LONGEST_TAG + 1), "longer than"),
                    ("not matching the pattern", b"brand=acme", "pattern"),
                    ("a match of part of the tag only", b"brand=ACME&lang=deu", "pattern")]:
                with self.subTest(label):
                    response = server.fetch(tag_target("OstrelSetup.exe", tag))
                    self.assertEqual(response.status, 400, f"{label}: {response.describe()}")
                    self.assertIn(reason, response.body.decode(errors="replace"))
        finally:
            server.stop()


class Startup(unittest.TestCase):
    def test_reports_what_each_file_serves(self):
        messages = Fixture.main.messages()
        for name, outcome in [("OstrelSetup.exe", "served with tags"),
                              ("OstrelSetup32.exe", "served with tags"),
                              ("inside.exe", "served with tags"),
                              ("Unsigned.exe", "served untagged only: .*not signed"),
                              ("Untaggable.exe", "served untagged only: .*L mod 8 = 5"),
                              ("Appended.exe", "served untagged only: .*last")]:
            with self.subTest(name):
                self.assertRegex(messages, rf"loaded {re.escape(name)} \(.*\); {outcome}")
        for name in ("d.exe", "f.exe", "outside.exe", ".hidden.exe", "readme.txt"):
            with self.subTest(name):
                self.assertNotIn(f"loaded {name}", messages)

    def test_refuses_bad_options(self):
        root = Fixture.root
        for label, argv, code, words in [
                ("tag limit beyond what a stub delivers",
                 ["--root", root, "--max-tag-length", str(LONGEST_TAG + 1)], 1, "at most"),
                ("pattern that does not compile", ["--root", root, "--tag-pattern", "(x"], 1,
                 "does not compile"),
                ("a header limit the longest tag does not fit in",
                 ["--root", root, "--max-tag-length", str(LONGEST_TAG), "--max-header-bytes",
                  "65536"], 2, "too small for --max-tag-length"),
                ("no such root", ["--root", os.path.join(root, "missing")], 1, "cannot open"),
                ("no root", [], 2, "--root"),
                ("unknown option", ["--root", root, "--colour", "blue"], 2, "unknown option")]:
            with self.subTest(label):
                result = run([Paths.stubserver, *argv, "--listen", "127.0.0.1:0"], timeout=10)
                output = result.stdout.decode(errors="replace")
                self.assertEqual(result.returncode, code, output)
                self.assertIn(words, output)


# --- a served stub under wine ---------------------------------------------------------------------

class UnderWine(unittest.TestCase):
    def test_served_stub_hands_its_tag_to_setup(self):
        if not in_wine_session():
            self.skipTest("no wine session (WINEPREFIX and DISPLAY unset); "
                          "scripts/test runs this case inside one")
        tag = b"brand=SRV&lang=zh-CN"
        response = Fixture.main.fetch(tag_target("e2e_stub.exe", tag))
        self.assertEqual(response.status, 200, response.describe())
        assert_same_bytes(response.body, offline_tagged(Fixture.e2e, tag), "the served e2e stub")
        check_tag_reaches_setup(self, response.body, tag, "served")


# --- ranges ---------------------------------------------------------------------------------------

class Ranges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.file = offline_tagged(Fixture.setup, cases.RANGE_TAG)
        cls.fields = pe_fields(read(Fixture.setup))
        cls.tag_block = cases.tag_block(cls.file)

    def test_the_spanned_fields_change_with_a_tag(self):
        # Otherwise the range cases below would not reach the bytes a tag changes.
        signed = read(Fixture.setup)
        self.assertGreater(self.tag_block, self.fields.entry)
        for name, at in [("checksum", self.fields.checksum),
                         ("table size", self.fields.table_size),
                         ("entry length", self.fields.entry)]:
            self.assertNotEqual(signed[at:at + 4], self.file[at:at + 4], name)

    def test_ranges(self):
        target = tag_target("OstrelSetup.exe", cases.RANGE_TAG)
        for label, value, expected in cases.range_cases(self.file):
            with self.subTest(label):
                response = Fixture.main.fetch(target, headers=[("Range", value)])
                cases.check_range(self, response, expected, self.file, label)


# --- validators and a replaced file ---------------------------------------------------------------

class Validators(unittest.TestCase):
    def test_conditional_requests(self):
        target, whole, etag, table = cases.validator_setup()
        for label, headers, status in table:
            with self.subTest(label):
                response = Fixture.main.fetch(target, headers=headers)
                cases.check_validator(self, response, status, etag, whole, label)

    def test_a_date_never_resumes_across_files_of_one_second(self):
        """A file replaced by one with the same modification time (cp -p, rsync -t, two
        publishes in a second): a resume by date gets the whole new file, never the old
        file's first part spliced with the new one's rest."""
        old_copy = os.path.join(Paths.work, "same-second-old.exe")
        new_copy = os.path.join(Paths.work, "same-second-new.exe")
        sign_taggable(os.path.join(Paths.win64, "OstrelSetup.exe"), old_copy, "old")
        sign_taggable(os.path.join(Paths.win64, "OstrelSetup.exe"), new_copy, "new")
        served = os.path.join(Fixture.root, "SameSecond.exe")
        shutil.copyfile(old_copy, served)
        tag = b"brand=SECOND"
        target = tag_target("SameSecond.exe", tag)
        first = Fixture.main.fetch(target)
        modified = first.header("Last-Modified")
        old_mtime = os.stat(served).st_mtime_ns

        temporary = os.path.join(Fixture.root, ".SameSecond.exe.tmp")
        shutil.copyfile(new_copy, temporary)
        os.utime(temporary, ns=(old_mtime, old_mtime))
        os.rename(temporary, served)
        resumed = Fixture.main.fetch(target, headers=[("Range", "bytes=1000-"),
                                                      ("If-Range", modified)])
        self.assertEqual(resumed.header("Last-Modified"), modified, "the date did not stay")
        self.assertEqual(resumed.status, 200, resumed.describe())
        assert_same_bytes(resumed.body, offline_tagged(new_copy, tag), "a resume by date")
        # The entity tag names the bytes: a resume by it still gets its range.
        by_etag = Fixture.main.fetch(target, headers=[("Range", "bytes=1000-"),
                                                      ("If-Range", resumed.header("ETag"))])
        self.assertEqual(by_etag.status, 206, by_etag.describe())
        assert_same_bytes(by_etag.body, offline_tagged(new_copy, tag)[1000:], "a resume by ETag")

    def test_file_replaced_during_a_download(self):
        root = Fixture.root
        old_copy = os.path.join(Paths.work, "rotating-old.exe")
        new_copy = os.path.join(Paths.work, "rotating-new.exe")
        sign_taggable(Fixture.big_unsigned, old_copy, "first version")
        sign_taggable(Fixture.big_unsigned, new_copy, "second, longer version")
        self.assertNotEqual(read(old_copy), read(new_copy))
        served = os.path.join(root, "Rotating.exe")
        shutil.copyfile(old_copy, served)
        tag = b"brand=ROTATE"
        target = tag_target("Rotating.exe", tag)
        old_etag = Fixture.main.fetch(target, method="HEAD").header("ETag")

        slow = SlowDownload(Fixture.main.port, target)
        try:
            # Its access-log line is written when the response ends: none yet means the server
            # still has the old file's bytes to send.
            time.sleep(0.5)
            self.assertEqual(Fixture.main.log_lines_for("Rotating.exe", tag), [],
                             "the slow download ended before the file was replaced")
            # Written under a temporary name first, as a deployment does; never served so.
            temporary = os.path.join(root, ".Rotating.exe.tmp")
            shutil.copyfile(new_copy, temporary)
            self.assertEqual(Fixture.main.fetch("/.Rotating.exe.tmp").status, 404)
            os.rename(temporary, served)

            fresh = Fixture.main.fetch(target)
            self.assertEqual(fresh.status, 200, fresh.describe())
            assert_same_bytes(fresh.body, offline_tagged(new_copy, tag), "a new request")
            self.assertNotEqual(fresh.header("ETag"), old_etag)

            resumed = Fixture.main.fetch(target, headers=[("Range", "bytes=0-99"),
                                                          ("If-Range", old_etag)])
            self.assertEqual(resumed.status, 200, "If-Range with the old ETag")
            assert_same_bytes(resumed.body, offline_tagged(new_copy, tag),
                              "a range resumed against the old ETag")

            slow.read(1000)
            response = Response.parse(slow.drain())
            self.assertEqual(response.header("ETag"), old_etag)
            assert_same_bytes(response.body, offline_tagged(old_copy, tag),
                              "the download in flight")
        finally:
            slow.close()


# --- refused requests and slow clients ------------------------------------------------------------

class Refusals(unittest.TestCase):
    def test_refused_requests(self):
        for case in cases.refusal_cases():
            with self.subTest(case.label):
                started = time.monotonic()
                response = Response.parse(exchange(Fixture.main.port, case.request, timeout=5))
                self.assertLess(time.monotonic() - started, 5)
                cases.check_refusal(self, response, case)
        # Nothing above (the FIFO in particular) left the server stuck.
        health = Fixture.main.fetch("/healthz", timeout=5)
        self.assertEqual((health.status, health.body), (200, b"ok\n"))


class Framing(unittest.TestCase):
    """No request here has a body: one that announces one gets 400 and its connection
    closes, so that the bytes behind it are never read as a request of their own. An
    HTTP/1.1 request names exactly one Host; a target in absolute form is served."""

    def test_framing(self):
        next_request = b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"

        def head(*lines, version=b"HTTP/1.1", target=b"/OstrelSetup.exe"):
            return b"\r\n".join([b"GET " + target + b" " + version, *lines]) + b"\r\n\r\n"
        host = b"Host: 127.0.0.1"
        # (label, request, the statuses of the responses in order)
        cases = [
            ("Transfer-Encoding: chunked, identity",
             head(host, b"Transfer-Encoding: chunked, identity") + next_request, [400]),
            ("Transfer-Encoding: identity",
             head(host, b"Transfer-Encoding: identity") + next_request, [400]),
            ("Transfer-Encoding: xchunked",
             head(host, b"Transfer-Encoding: xchunked") + next_request, [400]),
            ("Transfer-Encoding: chunked, an empty body",
             head(host, b"Transfer-Encoding: chunked") + b"0\r\n\r\n" + next_request, [400]),
            ("Content-Length: 5", head(host, b"Content-Length: 5") + b"hello" + next_request,
             [400]),
            ("no Host", head() + next_request, [400]),
            ("two Host fields", head(host, b"Host: example.com") + next_request, [400]),
            ("Content-Length: 0", head(host, b"Content-Length: 0") + next_request, [200, 200]),
            ("HTTP/1.0 without Host", head(version=b"HTTP/1.0"), [200]),
            ("absolute form", head(host, target=b"http://127.0.0.1/OstrelSetup.exe?tag=ABS") +
             next_request, [200, 200]),
        ]
        tagged = offline_tagged(Fixture.setup, b"ABS")
        for label, request, statuses in cases:
            with self.subTest(label):
                responses = parse_responses(exchange(Fixture.main.port, request, timeout=10))
                self.assertEqual([r.status for r in responses], statuses,
                                 [r.describe() for r in responses])
                if label == "absolute form":
                    assert_same_bytes(responses[0].body, tagged, label)


class SlowClients(unittest.TestCase):
    def test_slow_clients_are_dropped_while_others_are_served(self):
        # One thread: a server that blocked on a slow client would stall every download.
        server = StubServer("timeouts", Fixture.root, "--request-timeout", "3",
                            "--send-timeout", "3", "--threads", "1")
        try:
            self.check_slow_clients(server)
        finally:
            server.stop()

    def check_slow_clients(self, server):
        results = {}

        def slow_head():
            # A request head a byte a second: it would take far longer than the test to end.
            head = cases.get("/OstrelSetup.exe", [("X-Padding", "p" * 40)])
            with connect(server.port) as sock:
                started = time.monotonic()
                for i in range(15):
                    try:
                        sock.send(head[i:i + 1])
                        if select.select([sock], [], [], 1.0)[0]:
                            answer = sock.recv(4096)
                            results["head"] = (time.monotonic() - started, answer)
                            return
                    except OSError:
                        results["head"] = (time.monotonic() - started, b"")
                        return
                results["head"] = (None, b"")

        def idle_after_answer():
            # The request timeout also bounds the wait for a kept-alive connection's next
            # request.
            with connect(server.port) as sock:
                sock.sendall(format_request("GET", "/healthz", close=False))
                read_response(sock)
                started = time.monotonic()
                sock.settimeout(15)
                try:
                    answer = sock.recv(4096)
                except ConnectionResetError:
                    answer = b""
                results["idle"] = (time.monotonic() - started, answer)

        def slow_reader():
            download = SlowDownload(server.port, tag_target("Big.exe", b"slow"))
            try:
                for _ in range(7):  # well past the send timeout
                    time.sleep(1)
                    download.read(1)
                results["reader"] = download.drain()
            finally:
                download.close()

        def guarded(function, key):
            try:
                function()
            except Exception as error:  # reported below, in the test's thread
                results[key + " error"] = error

        threads = [threading.Thread(target=guarded, args=(function, key), daemon=True)
                   for function, key in [(slow_head, "head"), (idle_after_answer, "idle"),
                                         (slow_reader, "reader")]]
        for thread in threads:
            thread.start()
        tag = b"brand=PROMPT"
        want = offline_tagged(Fixture.setup, tag)
        for _ in range(40):
            if not any(thread.is_alive() for thread in threads):
                break
            started = time.monotonic()
            response = server.fetch(tag_target("OstrelSetup.exe", tag), timeout=5)
            elapsed = time.monotonic() - started
            self.assertEqual(response.status, 200)
            assert_same_bytes(response.body, want, "a download beside the slow clients")
            self.assertLess(elapsed, 2.0, "a download beside the slow clients was slow")
            time.sleep(0.25)
        for thread in threads:
            thread.join(30)
        self.assertFalse([thread for thread in threads if thread.is_alive()])
        errors = {key: value for key, value in results.items() if key.endswith("error")}
        self.assertFalse(errors)

        for key, what in [("head", "a client sending its head a byte a second"),
                          ("idle", "an idle kept-alive connection")]:
            dropped_after, answer = results[key]
            self.assertIsNotNone(dropped_after, f"{what} was never dropped")
            self.assertEqual(answer, b"", f"{what} got an answer")
            self.assertTrue(2.5 <= dropped_after <= 6, f"{what}: dropped after "
                            f"{dropped_after:.1f} s")

        response = Response.parse(results["reader"], complete=False)
        expected = len(offline_tagged(Fixture.big, b"slow"))
        self.assertEqual(response.header("Content-Length"), str(expected))
        self.assertLess(len(response.body), expected, "the slow reader got the whole file")
        lines = server.log_lines_for("Big.exe", b"slow")
        self.assertEqual(len(lines), 1, lines)
        fields = lines[0].split()
        self.assertLess(int(fields[6]), expected)
        self.assertTrue(2.5 <= float(fields[7]) <= 6, f"dropped after {fields[7]} s")


# --- real clients ---------------------------------------------------------------------------------

def answered_and_idle(port, source):
    """A client at `source` whose request was answered, its connection kept alive."""
    sock = connect(port, source=source)
    sock.sendall(format_request("GET", "/healthz", close=False))
    if read_response(sock).status != 200:
        raise AssertionError(f"{source}: not answered")
    return sock


class ConnectionLimits(unittest.TestCase):
    """At --max-connections, idle keep-alive connections make room for new clients, oldest
    first; one address holds at most --max-connections-per-client. Each client here has an
    address of its own on loopback."""

    def setUp(self):
        self.server = StubServer("limits", Fixture.root, "--max-connections", "4",
                                 "--max-connections-per-client", "2")
        self.sockets = []

    def tearDown(self):
        for sock in self.sockets:
            sock.close()
        self.assertEqual(self.server.stop(), 0)

    def keep(self, sock):
        self.sockets.append(sock)
        return sock

    def served(self, source):
        with connect(self.server.port, source=source) as sock:
            sock.sendall(format_request("GET", "/healthz"))
            return Response.parse(read_to_end(sock, 10)).status == 200

    def silent(self, source):
        """A connection that has asked nothing yet: not idle, and not to be closed. The
        server takes connections in the order they came, so the next one finds it counted."""
        return self.keep(connect(self.server.port, source=source))

    def test_idle_connections_make_room_oldest_first(self):
        port = self.server.port
        idle = [self.keep(answered_and_idle(port, source))
                for source in ("127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3")]
        self.assertTrue(self.served("127.0.0.4"), "a new client was turned away")
        self.assertTrue(closed_by_server(idle[0]), "the oldest idle connection stayed open")
        for sock in idle[1:]:
            self.assertFalse(closed_by_server(sock, timeout=0.5), "a newer one was closed")
        # At its own limit, a client's oldest idle connection makes room for its next.
        self.keep(answered_and_idle(port, "127.0.0.3"))
        self.assertTrue(closed_by_server(idle[1]), "the client's oldest idle one stayed open")

    def test_refused_when_no_connection_is_idle(self):
        for source in ("127.0.0.2", "127.0.0.2"):
            self.silent(source)
        third = self.keep(connect(self.server.port, source="127.0.0.2"))
        self.assertTrue(closed_by_server(third), "a client past its own limit was let in")
        for source in ("127.0.0.3", "127.0.0.4"):
            self.silent(source)
        fifth = self.keep(connect(self.server.port, source="127.0.0.5"))
        self.assertTrue(closed_by_server(fifth), "a client past the server's limit was let in")
        # Every place is taken by a connection still to ask: none was closed for the others.
        for sock in self.sockets[:2] + self.sockets[3:5]:
            self.assertFalse(closed_by_server(sock, timeout=0.5))


class RealClients(unittest.TestCase):
    def check_client(self, label, argv, out, want):
        result = run(argv, timeout=60)
        self.assertEqual(result.returncode, 0, f"{label}: {result.stdout.decode(errors='replace')}")
        assert_same_bytes(read(out), want, label)

    def test_curl_and_wget(self):
        directory = work_directory("clients")
        url = f"http://127.0.0.1:{Fixture.main.port}"
        for label, tool, tag, host in [
                ("curl", "curl", b"brand=CURL&lang=zh-CN", url),
                ("curl over IPv6", "curl", b"brand=CURL6", f"http://[::1]:{Fixture.main.port6}"),
                ("wget", "wget", b"brand=WGET&lang=zh-CN", url)]:
            with self.subTest(label):
                out = os.path.join(directory, label.replace(" ", "-") + ".exe")
                link = host + tag_target("OstrelSetup.exe", tag)
                if tool == "curl":
                    argv = ["curl", "-sS", "--fail", "-g", "--max-time", "30", "-o", out, link]
                else:
                    argv = ["wget", "-q", "-T", "30", "-t", "1", "-O", out, link]
                self.check_client(label, argv, out, offline_tagged(Fixture.setup, tag))

    def test_resumed_downloads(self):
        directory = work_directory("clients")
        for label, tag, command in [
                ("curl -C -", b"brand=RESUME-CURL", ["curl", "-sS", "--fail", "--max-time", "30",
                                                     "-C", "-", "-o"]),
                ("wget -c", b"brand=RESUME-WGET", ["wget", "-q", "-T", "30", "-t", "1", "-c",
                                                   "-O"])]:
            with self.subTest(label):
                want = offline_tagged(Fixture.setup, tag)
                half = len(want) // 2
                out = os.path.join(directory, label.split()[0] + "-resumed.exe")
                write(out, want[:half])
                link = f"http://127.0.0.1:{Fixture.main.port}" + tag_target("OstrelSetup.exe", tag)
                self.check_client(label, command + [out, link], out, want)
                # The second half came as a range: the client resumed rather than started over.
                lines = wait_until(lambda: Fixture.main.log_lines_for("OstrelSetup.exe", tag), 5,
                                   "the access-log line")
                self.assertEqual([line.split()[5:7] for line in lines],
                                 [["206", str(len(want) - half)]])

    def test_chromium_saves_the_tagged_file(self):
        chromium_download(Fixture.main, b"brand=CHROMIUM&lang=zh-CN", "chromium")

def chromium_download(server, tag, label):
    """Chromium follows a link to the tagged stub on a page and saves it; the file must be
    the offline-tagged bytes."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    downloads = work_directory(f"{label}-downloads")
    page = work_directory(f"{label}-page")
    link = f"http://127.0.0.1:{server.port}" + tag_target("OstrelSetup.exe", tag)
    write(os.path.join(page, "index.html"),
          f'<!doctype html><a id="download" href="{link}">Download</a>'.encode())
    handler = functools.partial(QuietHandler, directory=page)
    pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=pages.serve_forever, daemon=True).start()

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + work_directory(f"{label}-profile")):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {
        "download.default_directory": downloads,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
        "download_restrictions": 0,
    })
    log = open(os.path.join(Paths.work, f"{label}-chromedriver.log"), "wb")
    service = Service("/usr/bin/chromedriver", log_file=log,
                      popen_kw={"start_new_session": True})
    driver = None
    try:
        driver = webdriver.Chrome(service=service, options=options)
        PROCESSES.adopt(service.process, group=True)
        driver.set_page_load_timeout(30)
        driver.get(f"http://127.0.0.1:{pages.server_address[1]}/index.html")
        driver.find_element(By.ID, "download").click()
        saved = os.path.join(downloads, "OstrelSetup.exe")
        # Chromium writes to a .crdownload file and renames it when the download is done.
        wait_until(lambda: os.path.exists(saved), 60, "Chromium to save the download")
        assert_same_bytes(read(saved), offline_tagged(Fixture.setup, tag),
                          "Chromium's download")
    finally:
        if driver is not None:
            driver.quit()
        if getattr(service, "process", None) is not None:
            PROCESSES.stop(service.process)
        pages.shutdown()
        pages.server_close()
        log.close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# --- behind a caching nginx -----------------------------------------------------------------------

class CachingProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx("nginx", os.path.join("tests", "server", "nginx-cache.conf.in"),
                          ORIGIN=f"127.0.0.1:{Fixture.main.port}")

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()

    def through(self, target, headers=()):
        return self.nginx.fetch(target, headers=headers)

    def test_each_tag_its_own_cache_entry(self):
        for label, tag in [("first tag", b"brand=EDGE-A"), ("second tag", b"brand=EDGE-B"),
                           ("no tag", None), ("empty tag", b"")]:
            with self.subTest(label):
                target = tag_target("OstrelSetup.exe", tag)
                want = offline_tagged(Fixture.setup, tag)
                origin_etag = Fixture.main.fetch(target, method="HEAD").header("ETag")
                for attempt, status in [("first", "MISS"), ("second", "HIT")]:
                    response = self.through(target)
                    self.assertEqual(response.status, 200, response.describe())
                    self.assertEqual(response.header("X-Cache-Status"), status, attempt)
                    self.assertEqual(response.header("ETag"), origin_etag)
                    assert_same_bytes(response.body, want, f"{label}, {attempt} request")
                if tag is not None:
                    # The origin sent its body once, the HIT came from the cache.
                    gets = Fixture.main.log_lines_for("OstrelSetup.exe", tag)
                    self.assertEqual(len(gets), 1, gets)

    def test_ranges_through_the_cache(self):
        for label, tag, warm in [("a cached entry", b"brand=EDGE-RANGE-1", True),
                                 ("a miss", b"brand=EDGE-RANGE-2", False)]:
            with self.subTest(label):
                target = tag_target("OstrelSetup.exe", tag)
                want = offline_tagged(Fixture.setup, tag)
                t = want.find(b"Otag", pe_fields(want).entry)
                if warm:
                    self.through(target)
                response = self.through(target, [("Range", f"bytes={t - 8}-{t + 15}")])
                self.assertEqual(response.status, 206, response.describe())
                self.assertEqual(response.header("Content-Range"),
                                 f"bytes {t - 8}-{t + 15}/{len(want)}")
                assert_same_bytes(response.body, want[t - 8:t + 16], label)
                whole = self.through(target)
                self.assertEqual(whole.header("X-Cache-Status"), "HIT")
                assert_same_bytes(whole.body, want, f"{label}, then the whole file")

    def test_errors_are_not_cached(self):
        for attempt in ("first", "second"):
            response = self.through("/OstrelSetup.exe?tag=a%20b")
            self.assertEqual(response.status, 400, attempt)
            self.assertNotEqual(response.header("X-Cache-Status"), "HIT", attempt)


# --- the access log -------------------------------------------------------------------------------

class AccessLog(unittest.TestCase):
    def test_one_line_per_request_without_the_tag(self):
        secret = b"brand=SECRETBRAND&lang=zh-CN"
        # The log on standard output, where it goes by default.
        server = StubServer("logged", Fixture.root, "--cache-control", "private, max-age=60",
                            ipv6=True, log_to_stdout=True)
        try:
            # (method, target, extra headers, status, name in the log, tag in the log or None)
            requests = [
                ("GET", tag_target("OstrelSetup.exe", secret), [], 200, "OstrelSetup.exe", secret),
                ("HEAD", tag_target("OstrelSetup.exe", secret), [], 200, "OstrelSetup.exe",
                 secret),
                ("GET", tag_target("OstrelSetup.exe", secret), [("Range", "bytes=0-99")], 206,
                 "OstrelSetup.exe", secret),
                ("GET", "/OstrelSetup.exe", [], 200, "OstrelSetup.exe", None),
                ("GET", "/OstrelSetup.exe?tag=SECRET%20SPACE", [], 400, "OstrelSetup.exe",
                 b"SECRET SPACE"),
                ("GET", "/missing.exe", [], 404, "missing.exe", None),
                ("GET", "/%C3%A9t%C3%A9.exe", [], 404, "%C3%A9t%C3%A9.exe", None),
                ("POST", "/OstrelSetup.exe", [("Content-Length", "0")], 405, "-", None),
                ("GET", "/healthz", [], 200, None, None),
            ]
            sent = []
            for method, target, headers, status, name, tag in requests:
                response = server.fetch(target, method=method, headers=headers)
                self.assertEqual(response.status, status, f"{method} {target}")
                if status in (200, 206) and name:
                    self.assertEqual(response.header("Cache-Control"), "private, max-age=60")
                sent.append(("127.0.0.1", method, name, tag, status, len(response.body)))
            # Two requests on one kept-alive connection, and one over IPv6.
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=15)
            try:
                for _ in range(2):
                    connection.request("GET", tag_target("OstrelSetup.exe", secret))
                    body = connection.getresponse().read()
                    sent.append(("127.0.0.1", "GET", "OstrelSetup.exe", secret, 200, len(body)))
            finally:
                connection.close()
            response = fetch(server.port6, "/OstrelSetup.exe", host="::1")
            sent.append(("::1", "GET", "OstrelSetup.exe", None, 200, len(response.body)))
        finally:
            code = server.stop()
        self.assertEqual(code, 0)

        pattern = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (\S+) (\S+) (\S+) (\S+) "
                             r"(\d{3}) (\d+) \d+\.\d{3}")
        logged = []
        for line in server.log_lines():
            match = pattern.fullmatch(line)
            self.assertIsNotNone(match, f"not an access-log line: {line!r}")
            logged.append(match.groups())
        # Lines are written as responses end, which two connections may do in either order.
        for client, method, name, tag, status, length in sent:
            fields = (client, method, name, log_tag(tag) if tag is not None else "-",
                      str(status), str(length))
            found = [line for line in logged
                     if all(want is None or want == got for want, got in zip(fields, line))]
            self.assertTrue(found, f"no line for {fields} in {logged}")
            logged.remove(found[0])
        self.assertEqual(logged, [], "lines for no request")
        text = read(server.log_path)
        for form in (b"SECRET", urllib.parse.quote_from_bytes(secret).encode()):
            self.assertNotIn(form, text, "the tag's text is in the access log")


class LogRotation(unittest.TestCase):
    def test_sighup_reopens_the_log_and_serving_goes_on(self):
        """As logrotate does: the log moved away, then SIGHUP. A download in flight across
        it finishes, and its line goes to the new file."""
        server = StubServer("rotated", Fixture.root)
        tag = b"brand=ROTATE-LOG"
        slow = None
        try:
            self.assertEqual(server.fetch("/OstrelSetup.exe").status, 200)
            slow = SlowDownload(server.port, tag_target("Big.exe", tag))
            for turn in range(2):
                os.rename(server.log_path, f"{server.log_path}.{turn + 1}")
                server.process.send_signal(signal.SIGHUP)
                wait_until(lambda: server.messages().count("reopened the access log") > turn,
                           10, "the log to be reopened")
                self.assertIsNone(server.process.poll(), "SIGHUP ended the server")
                self.assertEqual(read(server.log_path), b"", "the new log")
            response = Response.parse(slow.drain())
            assert_same_bytes(response.body, offline_tagged(Fixture.big, tag),
                              "the download across the rotation")
            self.assertEqual(server.fetch("/healthz").status, 200)
            new_lines = server.log_lines()
            old_lines = read(server.log_path + ".1").decode().splitlines()
            between = read(server.log_path + ".2")
        finally:
            if slow is not None:
                slow.close()
            code = server.stop()
        self.assertEqual(code, 0)
        self.assertEqual(len(old_lines), 1, old_lines)
        self.assertIn(" GET OstrelSetup.exe - 200 ", old_lines[0])
        self.assertEqual(between, b"")
        self.assertEqual(len(new_lines), 2, new_lines)
        self.assertIn(f" GET Big.exe {log_tag(tag)} 200 ", new_lines[0])
        self.assertIn(" GET /healthz - 200 ", new_lines[1])


# --- shutdown -------------------------------------------------------------------------------------

class Shutdown(unittest.TestCase):
    def test_sigterm_lets_the_download_in_flight_finish(self):
        server = StubServer("draining", Fixture.root, "--shutdown-timeout", "20")
        slow = idle = None
        try:
            idle = connect(server.port)
            idle.sendall(format_request("GET", "/healthz", close=False))
            self.assertEqual(read_response(idle).body, b"ok\n")
            # Answered: the connection now waits for another request.
            tag = b"brand=DRAIN"
            slow = SlowDownload(server.port, tag_target("Big.exe", tag))
            time.sleep(0.5)
            self.assertEqual(server.log_lines_for("Big.exe", tag), [],
                             "the download ended before the signal")

            signalled = time.monotonic()
            server.process.send_signal(signal.SIGTERM)
            wait_until(lambda: "shutting down" in server.messages(), 5, "the shutdown message")

            def refused():
                try:
                    connect(server.port, timeout=1).close()
                    return False
                except ConnectionRefusedError:
                    return True
            wait_until(refused, 3, "new connections to be refused")
            idle.settimeout(5)
            self.assertEqual(idle.recv(4096), b"", "an idle connection was left open")

            time.sleep(1)
            self.assertIsNone(server.process.poll(), "exited with a download in flight")
            response = Response.parse(slow.drain())
            assert_same_bytes(response.body, offline_tagged(Fixture.big, tag),
                              "the download in flight")
            self.assertEqual(server.process.wait(10), 0)
            self.assertLess(time.monotonic() - signalled, 20)
        finally:
            for sock in (slow, idle):
                if sock is not None:
                    sock.close()
            server.stop()



class ShutdownDeadline(unittest.TestCase):
    """A download that outlasts --shutdown-timeout is cut at the deadline."""

    @classmethod
    def setUpClass(cls):
        server = StubServer("cut", Fixture.root, "--shutdown-timeout", "2")
        slow = None
        try:
            slow = SlowDownload(server.port, tag_target("Big.exe", b"stalled"))
            time.sleep(0.5)
            signalled = time.monotonic()
            server.process.send_signal(signal.SIGTERM)
            cls.code = server.process.wait(10)
            cls.elapsed = time.monotonic() - signalled
            cls.received = Response.parse(slow.drain(), complete=False).body
            cls.logged = server.log_lines_for("Big.exe", b"stalled")
        finally:
            if slow is not None:
                slow.close()
            server.stop()

    def test_cut_at_the_deadline(self):
        self.assertTrue(1.5 <= self.elapsed < 5, f"ended {self.elapsed:.1f} s after SIGTERM")
        self.assertLess(len(self.received), len(offline_tagged(Fixture.big, b"stalled")))

    def test_the_cut_download_is_logged_with_what_it_sent(self):
        self.assertEqual(len(self.logged), 1, self.logged)
        status, sent = self.logged[0].split()[-3:-1]
        self.assertEqual(status, "200")
        # What the client read was sent; the server sent less than the whole.
        self.assertTrue(len(self.received) <= int(sent) < os.path.getsize(Fixture.big),
                        f"logged {sent} bytes sent, the client read {len(self.received)}")

    # The connections cut at the deadline end after the server object: they must not reach it.
    def test_exits_zero(self):
        self.assertEqual(self.code, 0)


class ShutdownWithLoadsQueued(unittest.TestCase):
    """Requests for three large stubs that changed wait for the loader, one at a time, when
    the shutdown's deadline comes: the loads not started are dropped with their connections
    while the server still stands, and it exits 0."""

    @classmethod
    def setUpClass(cls):
        unsigned = os.path.join(Paths.work, "forty-unsigned.exe")
        write(unsigned, read(os.path.join(Paths.win64, "OstrelSetup.exe")) +
              os.urandom(40 << 20))
        cls.signed = os.path.join(Paths.work, "forty.exe")
        sign_taggable(unsigned, cls.signed, "forty")

    def check(self, label, *options):
        root = work_directory(f"{label}-root")
        server = StubServer(label, root, *options)
        waiting = []
        try:
            # Files the server has not read: each first request hands its load to the loader.
            for i in range(3):
                shutil.copyfile(self.signed, os.path.join(root, f"Forty{i}.exe"))
            for i in range(3):
                sock = connect(server.port)
                sock.sendall(format_request("GET", tag_target(f"Forty{i}.exe", b"q")))
                waiting.append(sock)
            # The first load has begun (the loader holds its file) once a request was read;
            # the others wait behind it.
            wait_until(lambda: any("/Forty" in link for link in server.open_files()), 30,
                       "the first load to begin")
            server.process.send_signal(signal.SIGTERM)
            code = server.process.wait(120)
        finally:
            for sock in waiting:
                sock.close()
            server.stop()
        self.assertEqual(code, 0, server.messages()[-4000:])

    def test_no_deadline(self):
        self.check("queued", "--shutdown-timeout", "0")

    def test_gzip_with_a_deadline(self):
        self.check("queued-gzip", "--shutdown-timeout", "1", "--gzip", "--gzip-directory",
                   Paths.work)


# --- gzip ----------------------------------------------------------------------------------------

class Gzip(unittest.TestCase):
    """A server with --gzip: clients that take gzip get the tagged stub encoded, decoded by
    zlib, curl and Chromium to the offline-tagged bytes; others get it as it is."""

    ACCEPT = [("Accept-Encoding", "gzip, deflate, br")]

    @classmethod
    def setUpClass(cls):
        cls.server = StubServer("gzip", Fixture.root, "--gzip", "--gzip-directory", Paths.work)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_encoded_answers_decode_to_the_tagged_bytes(self):
        sizes = []
        for label, path, name, tag in [
                ("no tag", Fixture.setup, "OstrelSetup.exe", None),
                ("empty tag", Fixture.setup, "OstrelSetup.exe", b""),
                ("every allowed byte", Fixture.setup, "OstrelSetup.exe", ALLOWED_TAG_BYTES),
                ("PE32 tagged", Fixture.pe32, "OstrelSetup32.exe", b"brand=GZ"),
                ("untaggable, as signed", Fixture.untaggable, "Untaggable.exe", None)]:
            with self.subTest(label):
                target = tag_target(name, tag)
                encoded = self.server.fetch(target, headers=self.ACCEPT)
                plain = self.server.fetch(target)
                self.assertEqual((encoded.status, plain.status), (200, 200))
                self.assertEqual(encoded.header("Content-Encoding"), "gzip")
                self.assertIsNone(plain.header("Content-Encoding"))
                for response in (encoded, plain):
                    self.assertEqual(response.header("Vary"), "Accept-Encoding")
                want = offline_tagged(path, tag)
                assert_same_bytes(gunzip(encoded.body), want, f"{label}, decoded")
                assert_same_bytes(plain.body, want, f"{label}, as it is")
                self.assertNotEqual(encoded.header("ETag"), plain.header("ETag"))
                self.assertLess(len(encoded.body), len(plain.body))
                sizes.append(f"{label}: {len(plain.body)} bytes, {len(encoded.body)} with gzip")
        print("\n  " + "\n  ".join(sizes), file=sys.stderr)

    def test_ranges_and_validators_apply_to_the_encoded_bytes(self):
        target = tag_target("OstrelSetup.exe", b"brand=GZRANGE")
        whole = self.server.fetch(target, headers=self.ACCEPT)
        etag = whole.header("ETag")
        size = len(whole.body)
        middle = size // 2
        for label, header, want in [("start", "bytes=0-99", whole.body[:100]),
                                    ("the trailer", "bytes=-8", whole.body[-8:]),
                                    ("middle", f"bytes={middle}-{middle + 999}",
                                     whole.body[middle:middle + 1000])]:
            with self.subTest(label):
                part = self.server.fetch(target, headers=self.ACCEPT + [("Range", header),
                                                                        ("If-Range", etag)])
                self.assertEqual(part.status, 206, part.describe())
                self.assertEqual(part.body, want)
                self.assertTrue(part.header("Content-Range").endswith(f"/{size}"))
        # Accept-Encoding on two lines is one list.
        two_lines = self.server.fetch(target, headers=[("Accept-Encoding", "identity"),
                                                       ("Accept-Encoding", "gzip")])
        self.assertEqual(two_lines.header("Content-Encoding"), "gzip")
        # The encoded answer's ETag validates only the encoded answer.
        plain_etag = self.server.fetch(target, method="HEAD").header("ETag")
        for label, headers, status in [
                ("If-None-Match, same encoding", self.ACCEPT + [("If-None-Match", etag)], 304),
                ("If-None-Match, the other encoding", [("If-None-Match", etag)], 200),
                ("If-Range of the plain answer",
                 self.ACCEPT + [("Range", "bytes=0-9"), ("If-Range", plain_etag)], 200)]:
            with self.subTest(label):
                self.assertEqual(self.server.fetch(target, headers=headers).status, status)

    def test_curl_compressed(self):
        tag = b"brand=CURLGZ"
        out = os.path.join(Paths.work, "curl-gzip.exe")
        link = f"http://127.0.0.1:{self.server.port}" + tag_target("OstrelSetup.exe", tag)
        result = run(["curl", "-fsS", "--compressed", "-o", out, "-w", "%{size_download}",
                      link])
        self.assertEqual(result.returncode, 0, result.stdout)
        assert_same_bytes(read(out), offline_tagged(Fixture.setup, tag), "curl --compressed")
        self.assertLess(int(result.stdout), os.path.getsize(out), "curl took it encoded")

    def test_chromium_saves_the_decoded_file(self):
        tag = b"brand=CHROMIUMGZ"
        chromium_download(self.server, tag, "chromium-gzip")
        sent = [int(line.split()[-2])
                for line in self.server.log_lines_for("OstrelSetup.exe", tag)]
        self.assertTrue(sent and max(sent) < os.path.getsize(Fixture.setup),
                        f"Chromium was sent {sent} bytes: not the encoded answer")


class ReloadOffTheLoops(unittest.TestCase):
    def test_a_changed_stub_is_read_while_others_are_served(self):
        """A stub renamed over is read (digested, compressed) on the loader's thread: the
        request that finds it waits, the others do not."""
        root = work_directory("reload-root")
        shutil.copyfile(Fixture.big, os.path.join(root, "Big.exe"))
        shutil.copyfile(Fixture.setup, os.path.join(root, "OstrelSetup.exe"))
        server = StubServer("reload", root, "--gzip", "--gzip-directory", Paths.work)
        try:
            replacement = os.path.join(root, ".Big.exe.new")
            shutil.copyfile(Fixture.big, replacement)
            os.rename(replacement, os.path.join(root, "Big.exe"))
            timings = {}

            def timed(label, target, headers=()):
                started = time.monotonic()
                response = server.fetch(target, headers=headers, timeout=60)
                timings[label] = (time.monotonic() - started, response)

            big = threading.Thread(target=timed, args=("big", tag_target("Big.exe", b"r"),
                                                       [("Accept-Encoding", "gzip")]))
            big.start()
            time.sleep(0.1)
            timed("health", "/healthz")
            timed("small", tag_target("OstrelSetup.exe", b"r"))
            big.join(90)
            big_seconds, big_response = timings["big"]
            self.assertEqual(big_response.status, 200)
            assert_same_bytes(gunzip(big_response.body), offline_tagged(Fixture.big, b"r"),
                              "the reloaded stub")
            for label in ("health", "small"):
                seconds, response = timings[label]
                self.assertEqual(response.status, 200, label)
                self.assertLess(seconds, big_seconds / 3,
                                f"{label} took {seconds:.2f} s while the reload took "
                                f"{big_seconds:.2f} s")
        finally:
            server.stop()


class RemovedStubs(unittest.TestCase):
    def test_a_removed_stub_is_let_go_once_no_download_holds_it(self):
        """Its descriptor and its compressed copy close: when the name is asked for again,
        or else within a few seconds; a download in flight keeps them until it ends."""
        root = work_directory("removed-root")
        packs = work_directory("removed-packs")
        asked, unasked = os.path.join(root, "Asked.exe"), os.path.join(root, "Unasked.exe")
        held = os.path.join(root, "Held.exe")
        shutil.copyfile(Fixture.setup, asked)
        shutil.copyfile(Fixture.setup, unasked)
        shutil.copyfile(Fixture.big, held)
        server = StubServer("removed", root, "--gzip", "--gzip-directory", packs)
        slow = None

        def holds(path):
            return any(link.startswith(path) for link in server.open_files())

        def packed_copies():
            return sum(link.startswith(packs + "/") for link in server.open_files())
        try:
            for path in (asked, unasked, held):
                self.assertTrue(holds(path), path)
            self.assertEqual(packed_copies(), 3)
            tag = b"brand=HELD"
            slow = SlowDownload(server.port, tag_target("Held.exe", tag))
            for path in (asked, unasked, held):
                os.unlink(path)
            self.assertEqual(server.fetch("/Asked.exe").status, 404)
            wait_until(lambda: not holds(asked), 10, "Asked.exe to be let go")
            wait_until(lambda: not holds(unasked), 30, "Unasked.exe to be let go")
            self.assertEqual(packed_copies(), 1)
            self.assertTrue(holds(held), "let go while a download of it is in flight")
            response = Response.parse(slow.drain())
            assert_same_bytes(response.body, offline_tagged(Fixture.big, tag),
                              "the download of the removed stub")
            wait_until(lambda: not holds(held), 30, "Held.exe to be let go")
            self.assertEqual(packed_copies(), 0)
        finally:
            if slow is not None:
                slow.close()
            server.stop()


# --- memory ---------------------------------------------------------------------------------------

class ThousandSlowDownloads(unittest.TestCase):
    def test_held_in_little_memory_and_no_thread_each(self):
        """1,000 downloads of a 16 MB stub by clients that read nothing: the server holds
        them in under 64 MB resident, with no thread per connection."""
        # All from one address: the per-client limit raised to let them in.
        server = StubServer("thousand", Fixture.root, "--threads", "2",
                            "--max-connections-per-client", "1000")
        sockets = []
        try:
            request = format_request("GET", tag_target("Big.exe", b"brand=THOUSAND"),
                                     host=f"127.0.0.1:{server.port}", close=False)
            for _ in range(1000):
                sock = connect(server.port, receive_buffer=4096)
                sock.sendall(request)
                sockets.append(sock)
            # Every answer has begun: its head is there to read.
            for sock in sockets:
                sock.settimeout(30)
                self.assertTrue(sock.recv(16).startswith(b"HTTP/1.1 200"))
            status = read(f"/proc/{server.process.pid}/status").decode()
            fields = dict(re.findall(r"^(\w+):\s+(\d+)", status, re.M))
            peak_mb = int(fields["VmHWM"]) / 1024
            print(f"\n  1,000 slow downloads: {peak_mb:.1f} MB peak resident, "
                  f"{fields['Threads']} threads", file=sys.stderr)
            if not Settings.sanitized:  # the sanitizers' shadow memory is no measure of the server
                self.assertLess(peak_mb, 64)
            # The two event loops and the thread that loads changed stubs.
            self.assertLessEqual(int(fields["Threads"]), 3)
        finally:
            for sock in sockets:
                sock.close()
            server.stop()


# --- soak ----------------------------------------------------------------------------------------

class Soak(unittest.TestCase):
    """For --soak seconds: many clients at once with random tags and ranges, slow readers,
    clients that vanish mid-download, stubs replaced and removed, the log rotated twice; then
    SIGTERM. Every download that completed is one version's tagged bytes (or their range),
    the server exits 0, and (built with the sanitizers) reports nothing."""

    NAMES = ["Soak0.exe", "Soak1.exe", "Soak2.exe"]

    def setUp(self):
        if not Settings.soak_seconds:
            self.skipTest("run with --soak SECONDS")
        seed = int.from_bytes(os.urandom(4), "little")
        print(f"\n  soak: seed {seed}", file=sys.stderr)
        self.random = random.Random(seed)
        self.lock = threading.Lock()
        self.failures = []
        self.counts = collections.Counter()

    def test_soak(self):
        base = read(os.path.join(Paths.win64, "OstrelSetup.exe"))
        versions = []
        for v in range(3):
            unsigned = os.path.join(Paths.work, f"soak-unsigned-{v}.exe")
            write(unsigned, base + os.urandom((1 << 20) + v * 4096))
            versions.append(os.path.join(Paths.work, f"soak-{v}.exe"))
            sign_taggable(unsigned, versions[-1], f"soak {v}")
        tags = [None, b""] + [bytes(self.random.choices(ALLOWED_TAG_BYTES,
                                                        k=self.random.randint(1, 300)))
                              for _ in range(8)]
        self.expected = {tag: [offline_tagged(v, tag) for v in versions] for tag in tags}
        self.tags = tags
        root = work_directory("soak-root")
        for name in self.NAMES:
            shutil.copyfile(versions[0], os.path.join(root, name))
        self.server = StubServer("soak", root, "--gzip", "--gzip-directory",
                                 work_directory("soak-packs"), "--send-timeout", "5",
                                 "--max-connections-per-client", "100000")
        self.deadline = time.monotonic() + Settings.soak_seconds
        workers = ([(self.downloader, i) for i in range(6)] + [(self.slow_reader, i)
                                                               for i in range(2)] +
                   [(self.vanisher, i) for i in range(2)] + [(self.publisher, root, versions)])
        threads = [threading.Thread(target=self.guarded, args=worker, daemon=True)
                   for worker in workers]
        for thread in threads:
            thread.start()
        try:
            for turn in range(2):
                time.sleep(Settings.soak_seconds / 3)
                os.rename(self.server.log_path, f"{self.server.log_path}.{turn + 1}")
                self.server.process.send_signal(signal.SIGHUP)
            for thread in threads:
                thread.join(Settings.soak_seconds + 60)
                self.assertFalse(thread.is_alive(), "a client of the soak did not end")
        finally:
            code = self.server.stop(timeout=60)
        print(f"  soak: {dict(self.counts)}", file=sys.stderr)
        self.assertEqual(code, 0)
        self.assertEqual(self.failures, [])
        self.assertEqual(self.server.messages().count("reopened the access log"), 2)
        self.assertGreater(self.counts["verified"], 20, "the soak hardly downloaded")

    def guarded(self, work, *args):
        try:
            work(*args)
        except Exception as error:  # a failure of any kind is the soak's to report
            self.fail_with(f"{work.__name__}: {error!r}")

    def fail_with(self, text):
        with self.lock:
            self.failures.append(text)

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def running(self):
        return time.monotonic() < self.deadline

    def pick(self, rng):
        tag = rng.choice(self.tags)
        return tag, tag_target(rng.choice(self.NAMES), tag)

    def verify(self, response, tag, label):
        """Whether the answer is one version's tagged bytes, or a range of them."""
        wanted = self.expected[tag]
        if response.status == 404:  # removed by the publisher meanwhile
            self.count("not found")
            return
        body = response.body
        if response.header("Content-Encoding") == "gzip":
            body = gunzip(body)
        if response.status == 200:
            ok = body in wanted
        elif response.status == 206:
            match = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", response.header("Content-Range"))
            first, last, size = map(int, match.groups())
            ok = any(len(w) == size and w[first:last + 1] == body for w in wanted)
        else:
            ok = False
        if not ok:
            self.fail_with(f"{label}: {response.describe()}, not a version's bytes")
        self.count("verified")

    def downloader(self, seed):
        rng = random.Random(self.random.random() + seed)
        while self.running():
            tag, target = self.pick(rng)
            headers = []
            kind = rng.choice(["whole", "range", "range", "gzip", "head"])
            if kind == "range":
                first = rng.randrange(0, len(self.expected[tag][0]))
                headers.append(("Range", f"bytes={first}-{first + rng.randrange(1, 300000)}"))
            elif kind == "gzip":
                headers.append(("Accept-Encoding", "gzip"))
            response = fetch(self.server.port, target, method="HEAD" if kind == "head" else "GET",
                             headers=headers, timeout=30)
            if kind == "head":
                self.count(f"head {response.status}")
            else:
                self.verify(response, tag, f"{kind} {target}")

    def slow_reader(self, seed):
        rng = random.Random(self.random.random() + seed)
        while self.running():
            tag, target = self.pick(rng)
            slow = SlowDownload(self.server.port, target)
            try:
                for _ in range(rng.randrange(5, 20)):
                    time.sleep(0.1)
                    slow.read(4096)
                self.verify(Response.parse(slow.drain()), tag, f"slow {target}")
            finally:
                slow.close()

    def vanisher(self, seed):
        rng = random.Random(self.random.random() + seed)
        while self.running():
            _, target = self.pick(rng)
            sock = connect(self.server.port)
            try:
                sock.sendall(format_request("GET", target, close=False))
                sock.recv(rng.choice([1, 4096, 65536]))
                if rng.random() < 0.5:  # a reset rather than an orderly close
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
            finally:
                sock.close()
            self.count("vanished")

    def publisher(self, root, versions):
        rng = random.Random(self.random.random())
        while self.running():
            time.sleep(0.3)
            served = os.path.join(root, rng.choice(self.NAMES))
            if rng.random() < 0.25 and os.path.exists(served):
                os.unlink(served)
                self.count("removed")
                continue
            temporary = os.path.join(root, ".publishing")
            shutil.copyfile(rng.choice(versions), temporary)
            os.rename(temporary, served)
            self.count("published")


# --- running --------------------------------------------------------------------------------------

def options():
    parser = argparse.ArgumentParser(description="End-to-end tests of stubserver.")
    add_build_options(parser)
    parser.add_argument("--stubserver", help="the server to test (default: the host build's), "
                        "such as one built with the sanitizers")
    parser.add_argument("--soak", type=int, default=0, metavar="SECONDS",
                        help="run the soak for so long (default: not at all)")
    return parser


def prepare(options):
    prepare_paths(options, stubserver=options.stubserver)
    Settings.soak_seconds = options.soak
    linked = run(["ldd", Paths.stubserver]).stdout.decode(errors="replace")
    Settings.sanitized = "libasan" in linked


if __name__ == "__main__":
    sys.exit(unittest_runner.run(options(), prepare))
