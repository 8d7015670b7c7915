#!/usr/bin/python3
"""End-to-end tests of the edge worker on workerd (scripts/run-edge): stubserver's tables of
tags, ranges, validators and refusals run against the edge in front of stubserver (serving
the untagged stubs) and against stubserver itself, answer by answer; the edge in front of
nginx serving the stubs as plain files; a stub replaced on the origin during a download; the
twin downloaded through the edge running under wine64; and what the origin sends for 1,000
differently tagged downloads through the edge with a caching nginx in front of the origin.
Every server listens on loopback only.

  edge_test.py --build-host build/host --build-win64 build/win64 --build-win32 build/win32
               --build-wasm build/wasm --work build/edge-test [unittest options, e.g. -k Ranges]

The wine case runs only inside a wine session (WINEPREFIX and DISPLAY set, as scripts/test
does); elsewhere it is reported as skipped.
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import download_cases as cases  # noqa: E402
import unittest_runner  # noqa: E402
from download_fixture import (PROCESSES, REPO, Fixture, Nginx, Paths, StubServer,  # noqa: E402
                              add_build_options, assert_same_bytes, build_fixture,
                              check_tag_reaches_setup, file_digest, in_wine_session,
                              offline_digest, offline_tagged, prepare_paths, read, run,
                              sign_taggable, tag_target, verify_signature, wait_until,
                              work_directory, write)
from http_client import (Response, SlowDownload, exchange, fetch, free_port,  # noqa: E402
                         parse_byteranges)

# The headers an edge answer shares with stubserver's (besides the status and the body).
COMPARED_HEADERS = ["ETag", "Last-Modified", "Content-Type", "Content-Disposition",
                    "Cache-Control", "Accept-Ranges", "X-Content-Type-Options", "Content-Range",
                    "Content-Length", "Allow"]


class Edge:
    """The worker on workerd, run by scripts/run-edge in front of `origin`; its output in a
    file of the work directory."""

    def __init__(self, label, origin, *options):
        self.label = label
        self.port = free_port()
        self.output_path = os.path.join(Paths.work, f"{label}.edge.out")
        argv = ["sh", os.path.join(REPO, "scripts", "run-edge"), "--origin", origin, "--listen",
                f"127.0.0.1:{self.port}", "--module", Paths.module, *options]
        with open(self.output_path, "wb") as out:
            # A group: run-edge's workerd goes with it even if the script is killed.
            self.process = PROCESSES.start(argv, group=True, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=out)

        def ready():
            if self.process.poll() is not None:
                raise AssertionError(f"run-edge {label} exited with {self.process.returncode}:"
                                     f"\n{read(self.output_path).decode(errors='replace')}")
            try:
                return fetch(self.port, "/healthz", timeout=2).body == b"ok\n"
            except (OSError, AssertionError):
                return False

        wait_until(ready, 60, f"the edge {label} to answer", interval=0.2)

    def fetch(self, target, **kwargs):
        return fetch(self.port, target, **kwargs)

    def stop(self):
        PROCESSES.stop(self.process)


class Origins:
    """What setUpModule starts: stubserver serving the fixture, the edge in front of it."""
    edge = None


def setUpModule():
    build_fixture()
    Fixture.main = StubServer("main", Fixture.root)
    Origins.edge = Edge("edge", Fixture.main.url)


def tearDownModule():
    try:
        for server in (Origins.edge, Fixture.main):
            if server is not None:
                server.stop()
    finally:
        PROCESSES.stop_all()


def assert_same_answer(test, edge, server, label, etag=True):
    """The edge's answer is stubserver's: the status, the compared headers (the ETag unless
    `etag` is false) and the body; of a multipart answer its parts, not its boundary."""
    test.assertEqual(edge.status, server.status, f"{label}: {edge.describe()}")
    multipart = (server.header("Content-Type") or "").startswith("multipart/byteranges")
    for name in COMPARED_HEADERS:
        if (name == "ETag" and not etag) or (multipart and name in ("Content-Type",
                                                                      "Content-Length")):
            continue
        test.assertEqual(edge.header(name), server.header(name), f"{label}: {name}")
    if multipart:
        test.assertEqual(parse_byteranges(edge), parse_byteranges(server), f"{label}: the parts")
    else:
        assert_same_bytes(edge.body, server.body, label)


def check_tagged(test, response, path, tag, label):
    test.assertEqual(response.status, 200, f"{label}: {response.describe()}")
    assert_same_bytes(response.body, offline_tagged(path, tag), label)


# --- the server's tables, through the edge and straight from stubserver -------------------------

# Rows of the refusals table that the edge answers otherwise, by design: the label, then the
# edge's status, its body (None: the runtime's own, not checked) and which difference it is.
SETUP_BODY = "the untagged OstrelSetup.exe"
EDGE_ANSWERS = {
    "not a request": (400, None, "framing is the runtime's: workerd refuses the line itself"),
    "dot-dot segment": (200, SETUP_BODY, "the runtime resolves dot segments: workerd asks "
                        "for /OstrelSetup.exe"),
    "encoded dot-dot": (200, SETUP_BODY, "the runtime resolves dot segments, %2e%2e as well"),
    "raw backslash": (200, SETUP_BODY, "the runtime resolves dot segments, and reads the "
                      "backslash as a slash"),
    "header over 8192 bytes": (200, SETUP_BODY, "header limits are the runtime's: workerd "
                               "takes a 9,000-byte field"),
    "10,000 header lines": (431, b"the request has too many header fields\n",
                            "header limits are the runtime's: workerd takes them, and the "
                            "module refuses their number, where stubserver's byte limit comes "
                            "first"),
}


class SameAnswers(unittest.TestCase):
    """Each request of the server's tables, sent to the edge and to stubserver: one answer."""

    def both(self, target, **kwargs):
        return Origins.edge.fetch(target, **kwargs), Fixture.main.fetch(target, **kwargs)

    def test_tags(self):
        etags = {}
        for label, tag, target in cases.tag_cases():
            with self.subTest(label):
                target = target or tag_target("OstrelSetup.exe", tag)
                edge, server = self.both(target)
                check_tagged(self, edge, Fixture.setup, tag, label)
                assert_same_answer(self, edge, server, label)
                for name, value in cases.STUB_HEADERS.items():
                    self.assertEqual(edge.header(name), value, f"{label}: {name}")
                out = os.path.join(work_directory("served"), f"tag-{len(etags)}.exe")
                write(out, edge.body)
                verify_signature(out)
                etags.setdefault(edge.header("ETag"), []).append(label)
                edge_head, server_head = self.both(target, method="HEAD")
                self.assertEqual(edge_head.body, b"")
                assert_same_answer(self, edge_head, server_head, f"{label}, HEAD")
        shared = [labels for labels in etags.values() if len(labels) > 1]
        self.assertFalse(shared, f"different tags share an ETag: {shared}")

    def test_pe32_stub(self):
        for label, tag in cases.PE32_TAGS:
            with self.subTest(label):
                edge, server = self.both(tag_target("OstrelSetup32.exe", tag))
                check_tagged(self, edge, Fixture.pe32, tag, "PE32 " + label)
                assert_same_answer(self, edge, server, "PE32 " + label)

    def test_name_beyond_ascii(self):
        edge, server = self.both(cases.BEYOND_ASCII_TARGET)
        check_tagged(self, edge, Fixture.setup, cases.BEYOND_ASCII_TAG, "Setup-\u00fc.exe")
        self.assertEqual(edge.header("Content-Disposition"), cases.BEYOND_ASCII_DISPOSITION)
        assert_same_answer(self, edge, server, "Setup-\u00fc.exe")

    def test_ranges(self):
        tagged = offline_tagged(Fixture.setup, cases.RANGE_TAG)
        target = tag_target("OstrelSetup.exe", cases.RANGE_TAG)
        for label, value, expected in cases.range_cases(tagged):
            with self.subTest(label):
                edge, server = self.both(target, headers=[("Range", value)])
                cases.check_range(self, edge, expected, tagged, label)
                assert_same_answer(self, edge, server, label)

    def test_validators(self):
        # The edge gives stubserver's ETags: one set of validators serves both.
        target, whole, etag, table = cases.validator_setup()
        for label, headers, status in table:
            with self.subTest(label):
                edge, server = self.both(target, headers=headers)
                cases.check_validator(self, edge, status, etag, whole, label)
                assert_same_answer(self, edge, server, label)

    def test_refusals(self):
        table = cases.refusal_cases()
        unknown = set(EDGE_ANSWERS) - {case.label for case in table}
        self.assertFalse(unknown, "differences stated for rows the table does not have")
        setup = read(Fixture.setup)
        for case in table:
            with self.subTest(case.label):
                started = time.monotonic()
                edge = Response.parse(exchange(Origins.edge.port, case.request, timeout=10))
                self.assertLess(time.monotonic() - started, 10)
                server = Response.parse(exchange(Fixture.main.port, case.request, timeout=5))
                if case.label in EDGE_ANSWERS:
                    status, body, why = EDGE_ANSWERS[case.label]
                    self.assertEqual(edge.status, status, f"{why}: {edge.describe()}")
                    if body is not None:
                        assert_same_bytes(edge.body, setup if body == SETUP_BODY else body, why)
                    continue
                cases.check_refusal(self, edge, case)
                assert_same_answer(self, edge, server, case.label)
        # Nothing above left the edge stuck.
        health = Origins.edge.fetch("/healthz", timeout=5)
        self.assertEqual((health.status, health.body), (200, b"ok\n"))


# --- a static origin ------------------------------------------------------------------------------

class StaticOrigin(unittest.TestCase):
    """nginx serving the fixture's directory as plain files, the edge in front: the tagged
    bytes, ranges and validators as from stubserver, with an ETag of its own (derived from
    nginx's) that is the same on every request."""

    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx("static-nginx", os.path.join("tests", "edge", "nginx-static.conf.in"),
                          ROOT=Fixture.root)
        cls.edge = Edge("static-edge", cls.nginx.url)

    @classmethod
    def tearDownClass(cls):
        cls.edge.stop()
        cls.nginx.stop()

    def test_tags(self):
        etags = {}
        for label, tag, target in cases.tag_cases():
            with self.subTest(label):
                target = target or tag_target("OstrelSetup.exe", tag)
                edge = self.edge.fetch(target)
                check_tagged(self, edge, Fixture.setup, tag, label)
                server = Fixture.main.fetch(target)
                assert_same_answer(self, edge, server, label, etag=False)
                etag = edge.header("ETag") or ""
                self.assertRegex(etag, r'^"[^"]+"$', f"{label}: a strong ETag")
                self.assertNotEqual(etag, server.header("ETag"))
                again = self.edge.fetch(target, method="HEAD")
                self.assertEqual(again.header("ETag"), etag, f"{label}: the ETag changed")
                etags.setdefault(etag, []).append(label)
        shared = [labels for labels in etags.values() if len(labels) > 1]
        self.assertFalse(shared, f"different tags share an ETag: {shared}")

    def test_ranges(self):
        tagged = offline_tagged(Fixture.setup, cases.RANGE_TAG)
        target = tag_target("OstrelSetup.exe", cases.RANGE_TAG)
        for label, value, expected in cases.range_cases(tagged):
            with self.subTest(label):
                edge = self.edge.fetch(target, headers=[("Range", value)])
                cases.check_range(self, edge, expected, tagged, label)
                server = Fixture.main.fetch(target, headers=[("Range", value)])
                assert_same_answer(self, edge, server, label, etag=False)

    def test_validators(self):
        target = tag_target("OstrelSetup.exe", cases.VALIDATOR_TAG)
        whole = offline_tagged(Fixture.setup, cases.VALIDATOR_TAG)
        base = self.edge.fetch(target)
        etag, modified = base.header("ETag"), base.header("Last-Modified")
        other_tag_etag = self.edge.fetch(tag_target("OstrelSetup.exe", cases.OTHER_TAG),
                                         method="HEAD").header("ETag")
        untagged_etag = self.edge.fetch("/OstrelSetup.exe", method="HEAD").header("ETag")
        for label, headers, status in cases.validator_cases(etag, modified, other_tag_etag,
                                                            untagged_etag):
            with self.subTest(label):
                cases.check_validator(self, self.edge.fetch(target, headers=headers), status,
                                      etag, whole, label)


# --- a stub replaced during a download ------------------------------------------------------------

class ReplacedDuringDownload(unittest.TestCase):
    def test_all_of_the_old_version_or_cut_short_never_a_mix(self):
        root = Fixture.root
        old_copy = os.path.join(Paths.work, "rotating-old.exe")
        new_copy = os.path.join(Paths.work, "rotating-new.exe")
        sign_taggable(Fixture.big_unsigned, old_copy, "first version")
        sign_taggable(Fixture.big_unsigned, new_copy, "second, longer version")
        served = os.path.join(root, "Rotating.exe")
        shutil.copyfile(old_copy, served)
        tag = b"brand=ROTATE"
        target = tag_target("Rotating.exe", tag)
        edge = Origins.edge
        old_etag = edge.fetch(target, method="HEAD").header("ETag")

        def origin_answers():
            return len(Fixture.main.log_lines_for("Rotating.exe", None))
        before = origin_answers()
        slow = SlowDownload(edge.port, target)
        try:
            # The answer has begun: the edge has the head and the table, and has asked the
            # origin for the middle, whose line is logged when the origin has sent it all.
            wait_until(lambda: origin_answers() >= before + 2, 30, "the head and the table")
            temporary = os.path.join(root, ".Rotating.exe.tmp")
            shutil.copyfile(new_copy, temporary)
            os.rename(temporary, served)
            if origin_answers() != before + 2:
                # Buffers between the origin and the slow client took the whole middle: the
                # download in flight is then certainly of one version; the rest still holds.
                print("\n  the origin had sent the whole middle before the stub was replaced",
                      file=sys.stderr)

            fresh = edge.fetch(target, timeout=60)
            check_tagged(self, fresh, new_copy, tag, "a new request")
            self.assertNotEqual(fresh.header("ETag"), old_etag)
            resumed = edge.fetch(target, headers=[("Range", "bytes=0-99"),
                                                  ("If-Range", old_etag)], timeout=60)
            check_tagged(self, resumed, new_copy, tag, "a resume with the old ETag")

            slow.read(1000)
            response = Response.parse(slow.drain(timeout=60), complete=False)
        finally:
            slow.close()
        want = offline_tagged(old_copy, tag)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("ETag"), old_etag)
        self.assertEqual(response.header("Content-Length"), str(len(want)))
        got = response.body
        if len(got) < len(want):
            print(f"\n  the download in flight was cut after {len(got)} of {len(want)} bytes",
                  file=sys.stderr)
        assert_same_bytes(got, want[:len(got)], "the download in flight")


# --- the twin under wine --------------------------------------------------------------------------

class UnderWine(unittest.TestCase):
    def test_downloaded_stub_hands_its_tag_to_setup(self):
        if not in_wine_session():
            self.skipTest("no wine session (WINEPREFIX and DISPLAY unset); "
                          "scripts/test runs this case inside one")
        tag = b"brand=EDGE&lang=zh-CN"
        response = Origins.edge.fetch(tag_target("e2e_stub.exe", tag))
        check_tagged(self, response, Fixture.e2e, tag, "the e2e stub through the edge")
        check_tag_reaches_setup(self, response.body, tag, "edge")


# --- what the origin sends ------------------------------------------------------------------------

def curl(url, out, timeout):
    """curl's download of `url` to `out`: (status, bytes received, Content-Length)."""
    result = run(["curl", "-sS", "--max-time", str(timeout), "-o", out, "-w",
                  "%{http_code} %{size_download} %header{content-length}", url],
                 timeout=timeout + 10)
    fields = result.stdout.decode(errors="replace").split()
    if result.returncode != 0 or len(fields) != 3:
        raise AssertionError(f"curl {url}: exit {result.returncode}: {result.stdout!r}")
    return tuple(map(int, fields))


class OriginEgress(unittest.TestCase):
    """1,000 downloads of a 64 MB stub, each with a tag of its own, through the edge, with
    nginx caching the origin's untagged stub between them: the origin sends the stub about
    once."""

    DOWNLOADS = 1000
    AT_ONCE = 8

    @classmethod
    def setUpClass(cls):
        root = work_directory("egress-root")
        unsigned = os.path.join(Paths.work, "large-unsigned.exe")
        write(unsigned, read(os.path.join(Paths.win64, "OstrelSetup.exe")) +
              os.urandom(64 << 20))
        cls.stub = os.path.join(root, "Large.exe")
        sign_taggable(unsigned, cls.stub, "large")
        os.unlink(unsigned)
        cls.size = os.path.getsize(cls.stub)

    def test_the_origin_sends_the_stub_about_once(self):
        origin = StubServer("egress-origin", os.path.dirname(self.stub))
        cache = Nginx("egress-cache", os.path.join("tests", "edge", "nginx-origin-cache.conf.in"),
                      ORIGIN=f"127.0.0.1:{origin.port}")
        edge = Edge("egress-edge", cache.url)
        try:
            # Tags of one length: every tagged file has the same length.
            tags = [f"download-{i:04d}".encode() for i in range(self.DOWNLOADS)]
            checked = {0, self.DOWNLOADS - 1} | set(range(0, self.DOWNLOADS, 50))
            _, length = offline_digest(self.stub, tags[0])
            downloads = work_directory("egress-downloads")

            def download(i):
                url = f"http://127.0.0.1:{edge.port}" + tag_target("Large.exe", tags[i])
                out = os.path.join(downloads, f"{i}.exe") if i in checked else os.devnull
                status, received, announced = curl(url, out, 120)
                digest = None
                if i in checked:
                    digest = file_digest(out)
                    os.unlink(out)
                return status, received, announced, digest

            started = time.monotonic()
            with concurrent.futures.ThreadPoolExecutor(self.AT_ONCE) as pool:
                futures = [pool.submit(download, i) for i in range(self.DOWNLOADS)]
                try:
                    results = [future.result() for future in futures]
                finally:
                    # After a failure, the downloads not begun are not waited for.
                    for future in futures:
                        future.cancel()
            seconds = time.monotonic() - started
            sent = origin.bytes_sent()
        finally:
            edge.stop()
            cache.stop()
            origin.stop()
        ratio = sent / self.size
        print(f"\n  {self.DOWNLOADS} tagged downloads of a {self.size:,}-byte stub through the "
              f"edge in {seconds:.0f} s ({self.DOWNLOADS * length / seconds / 1e6:,.0f} MB/s): "
              f"the origin sent {sent:,} bytes, {ratio:.4f} x the stub", file=sys.stderr)
        wrong = [(i, result[:3]) for i, result in enumerate(results)
                 if result[:3] != (200, length, length)]
        self.assertFalse(wrong, f"(status, received, Content-Length) not (200, {length}, "
                         f"{length}) for {len(wrong)} downloads: {wrong[:5]}")
        for i in sorted(checked):
            with self.subTest(download=i):
                self.assertEqual(results[i][3], offline_digest(self.stub, tags[i])[0],
                                 f"download {i}: not stubtool's bytes")
        self.assertLessEqual(ratio, 1.02)

    def test_without_the_edge_each_tag_costs_the_whole_stub(self):
        """For contrast: nginx caching the tagged URLs of stubserver, a handful of tags."""
        origin = StubServer("tagged-origin", os.path.dirname(self.stub))
        cache = Nginx("tagged-cache", os.path.join("tests", "server", "nginx-cache.conf.in"),
                      ORIGIN=f"127.0.0.1:{origin.port}")
        tags = [f"contrast-{i}".encode() for i in range(4)]
        try:
            for tag in tags:
                status, received, _ = curl(cache.url + tag_target("Large.exe", tag), os.devnull,
                                           60)
                self.assertEqual(status, 200)
            sent = origin.bytes_sent()
        finally:
            cache.stop()
            origin.stop()
        print(f"\n  without the edge, {len(tags)} tagged downloads through a cache: the origin "
              f"sent {sent:,} bytes, {sent / self.size:.2f} x the stub", file=sys.stderr)
        self.assertGreaterEqual(sent, len(tags) * self.size)


# --- running --------------------------------------------------------------------------------------

def options():
    parser = argparse.ArgumentParser(description="End-to-end tests of the edge worker.")
    add_build_options(parser)
    parser.add_argument("--build-wasm", required=True)
    return parser


def prepare(options):
    module = os.path.join(os.path.abspath(options.build_wasm), "edge", "stub_edge.wasm")
    prepare_paths(options, also_needed=[module,
                                        os.path.join(REPO, "edge", "node_modules", ".bin",
                                                     "workerd")])
    Paths.module = module
    if not shutil.which("nginx"):
        raise unittest_runner.NotReady("nginx is missing; run scripts/install-deps")


if __name__ == "__main__":
    sys.exit(unittest_runner.run(options(), prepare))
