"""The tables of download requests that stubserver's end-to-end tests run, as data: the
requests, what each must get, and the check of one answer. server_test.py runs them
against stubserver; edge_test.py runs them against the edge and stubserver side by side,
so both are held to one table. The served directory is download_fixture's."""

import collections
import email.utils

from download_fixture import (ALLOWED_TAG_BYTES, DEFAULT_TAG_LIMIT, STUB_TYPE, Fixture,
                              assert_same_bytes, offline_tagged, pe_fields, read, tag_target)
from http_client import format_request, http_date, parse_byteranges

# --- tags -----------------------------------------------------------------------------------------


def tag_cases():
    """(label, tag, target) for OstrelSetup.exe; a target of None: the tag percent-encoded
    whole."""
    return [
        ("no tag", None, "/OstrelSetup.exe"),
        ("empty tag", b"", "/OstrelSetup.exe?tag="),
        ("one byte", b"a", None),
        ("every allowed byte, encoded", ALLOWED_TAG_BYTES, None),
        ("brand and language", b"brand=SRV&lang=zh-CN", None),
        ("UTF-8 text", "ブランド=テスト".encode(), None),
        ("'+' is literal", b"a+b", "/OstrelSetup.exe?tag=a+b"),
        ("other parameters ignored", b"x=1", "/OstrelSetup.exe?v=2&tag=x%3D1&flag"),
        (f"{DEFAULT_TAG_LIMIT} bytes, the default limit", b"L" * DEFAULT_TAG_LIMIT, None),
    ]


# Every answer with the stub: the headers besides its ETag, Last-Modified and lengths.
STUB_HEADERS = {
    "Content-Type": STUB_TYPE,
    "Content-Disposition":
        "attachment; filename=\"OstrelSetup.exe\"; filename*=UTF-8''OstrelSetup.exe",
    "Cache-Control": "public, max-age=86400",
    "X-Content-Type-Options": "nosniff",
    "Accept-Ranges": "bytes",
}

# (label, tag) for the PE32 stub, OstrelSetup32.exe.
PE32_TAGS = [("no tag", None), ("empty tag", b""), ("every allowed byte", ALLOWED_TAG_BYTES)]

# The name beyond ASCII, Setup-ü.exe: its target and, since a plain filename= would carry
# raw UTF-8 bytes, only the encoded form of the name.
BEYOND_ASCII_TAG = b"brand=UML"
BEYOND_ASCII_TARGET = tag_target("Setup-%C3%BC.exe", BEYOND_ASCII_TAG)
BEYOND_ASCII_DISPOSITION = "attachment; filename*=UTF-8''Setup-%C3%BC.exe"


# --- ranges ---------------------------------------------------------------------------------------

RANGE_TAG = b"brand=RANGES&lang=de"


def tag_block(tagged):
    """Where the tag's block starts in a tagged file."""
    return tagged.find(b"Otag", pe_fields(tagged).entry)


def range_cases(tagged):
    """(label, Range, expected) over the tagged file `tagged`: expected is a list of
    (first, last) for 206, "416", or "whole" for 200."""
    n, f, t = len(tagged), pe_fields(tagged), tag_block(tagged)
    return [
        ("first byte", "bytes=0-0", [(0, 0)]),
        ("last byte", f"bytes={n - 1}-{n - 1}", [(n - 1, n - 1)]),
        ("suffix", "bytes=-700", [(n - 700, n - 1)]),
        ("suffix longer than the file", f"bytes=-{n + 5}", [(0, n - 1)]),
        ("the checksum field", f"bytes={f.checksum - 2}-{f.checksum + 5}",
         [(f.checksum - 2, f.checksum + 5)]),
        ("the security directory's size field", f"bytes={f.table_size - 3}-{f.table_size + 4}",
         [(f.table_size - 3, f.table_size + 4)]),
        ("the certificate entry's length", f"bytes={f.entry - 3}-{f.entry + 5}",
         [(f.entry - 3, f.entry + 5)]),
        ("into the tag block", f"bytes={t - 8}-{t + 15}", [(t - 8, t + 15)]),
        ("from the tag block on", f"bytes={t}-", [(t, n - 1)]),
        ("last position past the end", f"bytes={n - 10}-{n + 1000}", [(n - 10, n - 1)]),
        ("starting at the end", f"bytes={n}-", "416"),
        ("starting past the end", f"bytes={n + 100}-{n + 200}", "416"),
        ("several at once", f"bytes=0-1,{f.checksum - 1}-{f.checksum + 4},"
         f"{f.entry}-{f.entry + 7},{t - 2}-{t + 9}",
         [(0, 1), (f.checksum - 1, f.checksum + 4), (f.entry, f.entry + 7), (t - 2, t + 9)]),
        ("another unit", "items=0-1", "whole"),
        ("last before first", "bytes=9-2", "whole"),
    ]


def check_range(test, response, expected, tagged, label):
    n = len(tagged)
    if expected == "whole":
        test.assertEqual(response.status, 200, response.describe())
        assert_same_bytes(response.body, tagged, label)
    elif expected == "416":
        test.assertEqual(response.status, 416, response.describe())
        test.assertEqual(response.header("Content-Range"), f"bytes */{n}")
    elif len(expected) == 1:
        first, last = expected[0]
        test.assertEqual(response.status, 206, response.describe())
        test.assertEqual(response.header("Content-Range"), f"bytes {first}-{last}/{n}")
        test.assertEqual(response.header("Content-Type"), STUB_TYPE)
        assert_same_bytes(response.body, tagged[first:last + 1], label)
    else:
        test.assertEqual(response.status, 206, response.describe())
        parts = parse_byteranges(response)
        test.assertEqual([headers.get("content-range") for headers, _ in parts],
                         [f"bytes {a}-{b}/{n}" for a, b in expected])
        for (headers, data), (first, last) in zip(parts, expected):
            test.assertEqual(headers.get("content-type"), STUB_TYPE)
            assert_same_bytes(data, tagged[first:last + 1], f"{label}: part {first}-{last}")


# --- validators -----------------------------------------------------------------------------------

VALIDATOR_TAG = b"brand=COND"
OTHER_TAG = b"brand=OTHER"


def validator_setup():
    """The tagged file the validator table is about, with stubserver's validators for it:
    (target, its bytes, its ETag, the table's cases)."""
    target = tag_target("OstrelSetup.exe", VALIDATOR_TAG)
    whole = offline_tagged(Fixture.setup, VALIDATOR_TAG)
    base = Fixture.main.fetch(target)
    etag, modified = base.header("ETag"), base.header("Last-Modified")
    other_tag_etag = Fixture.main.fetch(tag_target("OstrelSetup.exe", OTHER_TAG),
                                        method="HEAD").header("ETag")
    untagged_etag = Fixture.main.fetch("/OstrelSetup.exe", method="HEAD").header("ETag")
    return target, whole, etag, validator_cases(etag, modified, other_tag_etag, untagged_etag)


def validator_cases(etag, modified, other_tag_etag, untagged_etag):
    """(label, headers, status) for the tagged file whose ETag and Last-Modified are given,
    beside the ETags of another tag's file and of the untagged one. 304 and 412 have no
    body, 206 the first ten bytes, 200 the whole."""
    earlier = http_date(email.utils.parsedate_to_datetime(modified).timestamp() - 3600)
    first_ten = [("Range", "bytes=0-9")]
    return [
        ("If-None-Match, its ETag", [("If-None-Match", etag)], 304),
        ("If-None-Match, its ETag made weak", [("If-None-Match", "W/" + etag)], 304),
        ("If-None-Match, in a list", [("If-None-Match", f'"x", {etag}')], 304),
        ("If-None-Match, *", [("If-None-Match", "*")], 304),
        ("If-None-Match, another ETag", [("If-None-Match", '"0123"')], 200),
        ("If-None-Match, another tag's ETag", [("If-None-Match", other_tag_etag)], 200),
        ("If-None-Match, the untagged file's ETag", [("If-None-Match", untagged_etag)], 200),
        ("If-Modified-Since, Last-Modified", [("If-Modified-Since", modified)], 304),
        ("If-Modified-Since, an hour earlier", [("If-Modified-Since", earlier)], 200),
        ("If-Range, its ETag", first_ten + [("If-Range", etag)], 206),
        ("If-Range, another ETag", first_ten + [("If-Range", other_tag_etag)], 200),
        ("If-Range, weak", first_ten + [("If-Range", "W/" + etag)], 200),
        # A date cannot tell apart two files of one second: the whole file, always.
        ("If-Range, Last-Modified", first_ten + [("If-Range", modified)], 200),
        ("If-Range, another date", first_ten + [("If-Range", earlier)], 200),
        # A list field on two lines is one list.
        ("If-None-Match, its ETag on a second line",
         [("If-None-Match", '"x"'), ("If-None-Match", etag)], 304),
        ("If-Match, its ETag on a second line",
         [("If-Match", '"x"'), ("If-Match", etag)], 200),
        ("If-Match, other ETags on two lines",
         [("If-Match", '"x"'), ("If-Match", other_tag_etag)], 412),
    ]


def check_validator(test, response, status, etag, whole, label):
    test.assertEqual(response.status, status, response.describe())
    if status in (304, 412):
        test.assertEqual(response.body, b"")
        if status == 304:
            test.assertEqual(response.header("ETag"), etag)
    elif status == 206:
        assert_same_bytes(response.body, whole[:10], label)
    else:
        assert_same_bytes(response.body, whole, label)


# --- refused requests -----------------------------------------------------------------------------

Case = collections.namedtuple("Case", "label request status reason body headers",
                              defaults=(None, None, None))


def get(target, headers=()):
    return format_request("GET", target, headers)


def refusal_cases():
    """Requests refused (and a few beside them that are not), as raw bytes, over the
    fixture's served directory."""
    setup = read(Fixture.setup)
    many = [(f"X-Field-{i}", "v") for i in range(10000)]
    return [
        Case("malformed percent-encoding in the tag", get("/OstrelSetup.exe?tag=ab%2"), 400,
             "percent-encoding"),
        Case("non-hex percent-encoding", get("/OstrelSetup.exe?tag=%zz"), 400,
             "percent-encoding"),
        Case("malformed percent-encoding in the name", get("/Ostrel%G1Setup.exe"), 400,
             "percent-encoding"),
        Case("space in the tag", get("/OstrelSetup.exe?tag=a%20b"), 400, "space"),
        Case("double quote in the tag", get("/OstrelSetup.exe?tag=a%22b"), 400, "quote"),
        Case("NUL in the tag", get("/OstrelSetup.exe?tag=a%00b"), 400, "NUL"),
        Case("a tag over the limit",
             get("/OstrelSetup.exe?tag=" + "t" * (DEFAULT_TAG_LIMIT + 1)), 400,
             f"longer than {DEFAULT_TAG_LIMIT}"),
        Case("two tags", get("/OstrelSetup.exe?tag=a&tag=b"), 400, "more than one"),
        Case("NUL in the name", get("/%00.exe"), 400, "NUL"),
        Case("not a request", b"GARBAGE\r\n\r\n", 400),
        Case("dot-dot segment", get("/../OstrelSetup.exe"), 404),
        Case("encoded dot-dot", get("/%2e%2e/OstrelSetup.exe"), 404),
        Case("encoded dot-dot and slashes", get("/%2e%2e%2fetc%2fpasswd.exe"), 404),
        Case("encoded backslashes", get("/..%5c..%5cOstrelSetup.exe"), 404),
        Case("raw backslash", get("/..\\OstrelSetup.exe"), 404),
        Case("symlink leading outside the root", get("/outside.exe"), 404),
        Case("directory named d.exe", get("/d.exe"), 404),
        Case("FIFO named f.exe", get("/f.exe"), 404),
        Case("FIFO with a tag", get("/f.exe?tag=a"), 404),
        Case("hidden file", get("/.hidden.exe"), 404),
        Case("file written under a temporary name", get("/.OstrelSetup.exe.tmp"), 404),
        Case("partial download, tagged", get("/x.exe.part?tag=t"), 404),
        Case("not an .exe", get("/readme.txt"), 404),
        Case("no such file", get("/missing.exe"), 404),
        Case("symlink inside the root", get("/inside.exe"), 200, body=setup),
        Case("header over 8192 bytes", get("/OstrelSetup.exe", [("X-Big", "a" * 9000)]),
             431, "too large"),
        Case("10,000 header lines", get("/OstrelSetup.exe", many), 431),
        # Host and Connection count: 100 fields in all are allowed, 101 are not.
        Case("100 header fields", get("/OstrelSetup.exe", many[:98]), 200, body=setup),
        Case("101 header fields", get("/OstrelSetup.exe", many[:99]), 431, "too many"),
        Case("untaggable stub, tagged", get("/Untaggable.exe?tag=a"), 409, "L mod 8 = 5"),
        Case("untaggable stub, untagged", get("/Untaggable.exe"), 200,
             body=read(Fixture.untaggable)),
        Case("unsigned stub, tagged", get("/Unsigned.exe?tag=a"), 409, "not signed"),
        Case("unsigned stub, untagged", get("/Unsigned.exe"), 200,
             body=read(Fixture.unsigned)),
        Case("certificate table not last, tagged", get("/Appended.exe?tag=a"), 409, "last"),
    ] + [
        Case(method, format_request(method, "/OstrelSetup.exe", [("Content-Length", "0")]),
             405, "GET and HEAD", headers={"Allow": "GET, HEAD"})
        for method in ("POST", "PUT", "DELETE", "OPTIONS", "PATCH")
    ]


def check_refusal(test, response, case):
    test.assertEqual(response.status, case.status, response.describe())
    if case.body is not None:
        assert_same_bytes(response.body, case.body, case.label)
    if case.status >= 400:
        test.assertEqual(response.header("Content-Type"), "text/plain; charset=utf-8")
        test.assertEqual(response.header("Cache-Control"), "no-store")
        test.assertEqual(response.header("X-Content-Type-Options"), "nosniff")
        text = response.body.decode("utf-8")
        test.assertTrue(text.endswith("\n") and text.count("\n") == 1, f"not one line: {text!r}")
        if case.reason:
            test.assertIn(case.reason, text)
    for name, value in (case.headers or {}).items():
        test.assertEqual(response.header(name), value, name)
