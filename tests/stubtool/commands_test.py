#!/usr/bin/env python3
"""stubtool's commands as a release engineer runs them, from one table of cases, run with
the build machine's stubtool or with stubtool.exe under wine64: build a stub from the
template (byte for byte the stub the build made), pack a payload list, set,
show and remove the installer tag of a signed stub (which osslsigncode must still verify),
and inspect, --check and --json a stub, all with paths that hold blanks and Chinese
characters. Each case of the table is a subtest, named in a failure."""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import unittest_runner  # noqa: E402
from stubtool_support import (Result, Tool, checksum_field, pe_checksum,  # noqa: E402
                              sign)

TAG = "brand=ACME&lang=zh-CN%1"
UTF8_TAG = "brand=蓝鸟&ap=x64"
# A time stamp the packed files are given, and as a FILETIME.
MTIME = 1609459200
MTIME_FILETIME = 132539328000000000
EPOCH = 1700000000
EPOCH_FILETIME = (EPOCH + 11644473600) * 10000000
# The command line's options, set by prepare().
OPTIONS = None


# --- Fixtures ------------------------------------------------------------------------

def patched(source: Path, target: Path, old: bytes, new: bytes, at_offset: int = 0):
    """A copy of `source` with the first `old` replaced by `new` (at `at_offset` from it),
    and its checksum made right again, so that it breaks only the rule it is made for."""
    data = bytearray(source.read_bytes())
    at = data.find(old)
    if at < 0:
        raise RuntimeError(f"{source} does not hold {old!r}")
    data[at + at_offset:at + at_offset + len(new)] = new
    checksum = checksum_field(data)
    struct.pack_into("<I", data, checksum, pe_checksum(data, checksum))
    target.write_bytes(bytes(data))


def record_header_of(name: bytes) -> bytes:
    """The bytes of a record header's end: nameLength and the name."""
    return struct.pack("<H", len(name)) + name


class Fixture:
    def __init__(self, args):
        self.work = Path(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        self.dir = self.work / "发布 目录"
        self.dir.mkdir(parents=True)
        self.paths = {}
        self.manifest = Path(args.manifest).read_text(encoding="utf-8")
        self.make_payload()
        self.make_stubs(args)
        self.make_broken_stubs()

    def path(self, key: str, name: str) -> Path:
        self.paths[key] = self.dir / name
        return self.paths[key]

    def make_payload(self):
        first = self.path("search1", "搜索 一")
        second = self.path("search2", "搜索 二")
        first.mkdir()
        second.mkdir()
        self.payload = {"说明 文件.txt": b"hello", "setup.exe": b"MZ setup", "空.dat": b""}
        (first / "setup.exe").write_bytes(self.payload["setup.exe"])
        (second / "setup.exe").write_bytes(b"shadowed by the first directory")
        (second / "说明 文件.txt").write_bytes(self.payload["说明 文件.txt"])
        (first / "空.dat").write_bytes(b"")
        for f in list(first.iterdir()) + list(second.iterdir()):
            os.utime(f, (MTIME, MTIME))
        self.path("list", "清单 one.list").write_text(
            "# the payload\n说明 文件.txt\n  setup.exe\r\n\n空.dat\n", encoding="utf-8")
        self.path("bad_list", "坏 清单.list").write_text("setup.exe\n缺失.txt\n", encoding="utf-8")
        self.path("latin1_list", "latin1.list").write_bytes(b"caf\xe9.txt\n")
        # Names Windows takes otherwise than the list: one file on NTFS, and a letter that
        # code page 1258 keeps only as a letter and a combining mark.
        (first / "\u00c9.txt").write_bytes(b"E acute")
        (first / "\u00ea\u0301.txt").write_bytes(b"e circumflex and an acute mark")
        self.path("case_list", "case.list").write_text("\u00c9.txt\n\u00e9.txt\n",
                                                       encoding="utf-8")
        self.path("composed_list", "composed.list").write_text("\u1ebf.txt\n", encoding="utf-8")
        self.path("marked_list", "marked.list").write_text("\u00ea\u0301.txt\n",
                                                           encoding="utf-8")
        # Two sparse files that fit no stub together: 1.5 GB, then 1 GB.
        huge = self.path("huge", "大 文件")
        huge.mkdir()
        for name, size in (("a.bin", 3 << 29), ("b.bin", 1 << 30)):
            with open(huge / name, "wb") as sparse:
                sparse.truncate(size)
        self.path("huge_list", "大 清单.list").write_text("a.bin\nb.bin\n", encoding="utf-8")
        self.path("packed", "输出 目录")
        self.path("depfile", "依赖 rule.d")

    def make_stubs(self, args):
        self.product_stub = Path(args.stub)
        self.product_search = args.product_search
        shutil.copyfile(args.template, self.path("template", "模板 stub.exe"))
        shutil.copyfile(args.product_list, self.path("product_list", "产品 payload.list"))
        self.path("built", "构建 stub.exe")
        self.path("built_depfile", "构建 stub.d")
        stub = self.path("stub", "安装 程序.exe")
        shutil.copyfile(args.stub, stub)
        shutil.copyfile(args.other_stub, self.path("other_stub", "其他 stub.exe"))
        sign(Path(args.sign), self.work / "keys", stub, self.path("signed", "已签名 stub.exe"))
        sign(Path(args.sign), self.work / "keys", stub, self.path("unpadded", "未填充 stub.exe"),
             unpadded=True)
        self.path("unpadded_tagged", "未填充 带标签.exe")
        self.path("unpadded_removed", "未填充 去标签.exe")
        self.path("tagged", "带标签 stub.exe")
        self.path("in_place", "原地 stub.exe")
        self.path("out", "输出.exe")
        self.path("no_dir_out", "缺失 目录/输出.exe")

    def make_broken_stubs(self):
        stub = self.paths["stub"]
        # string 7331's first character, in UTF-16: 安 (U+5B89) becomes 按 (U+6309).
        patched(stub, self.path("bad_string", "坏 字符串.exe"), "安装无法".encode("utf-16-le"),
                "按".encode("utf-16-le"))
        patched(stub, self.path("bad_manifest", "坏 清单文件.exe"), b'level="asInvoker"',
                b'level="asInvokeR"')
        # reserved1 of the first record: 24 bytes before its name, 4 from its start.
        header = record_header_of(b"OstrelSample.exe")
        patched(stub, self.path("bad_reserved", "坏 记录.exe"), header, b"\x07",
                at_offset=len(header) - len(b"OstrelSample.exe") - 24 + 4)


# --- What the cases check afterwards -------------------------------------------------

def read_records(packed: Path) -> List[dict]:
    records = []
    for path in sorted(packed.glob("*.rec")):
        data = path.read_bytes()
        magic, reserved1, reserved2, filetime, size, name_length = struct.unpack_from(
            "<4sIHQIH", data)
        # The names are packed for code page 936 (Python's gbk is its text part).
        name = data[24:24 + name_length].decode("gbk")
        records.append({"file": path.name, "magic": magic, "reserved": (reserved1, reserved2),
                        "filetime": filetime, "name": name, "data": data[24 + name_length:],
                        "size": size})
    return records


REPORT_PAYLOAD = re.compile(r"  (\d+) +record  (.*?) +(\d+) bytes")
REPORT_STRING = re.compile(r'  (\d+) +"(.*)" \((\d+) characters\)')
REPORT_ICON = re.compile(r"  RT_ICON (\d+) +(\d+) x (\d+) at (\d+) bits +DIB .*, (\d+) bytes")


class Checks(unittest.TestCase):
    """What a case checks after its run, on the files it wrote or the output it gave."""

    fixture = None  # set by the test's setUpClass

    def check_depfile(self, path: Path, names: List[str]):
        rule = path.read_text(encoding="utf-8")
        for name in names:
            self.assertIn(name, rule, "the depfile lacks a name")
        self.assertNotIn("搜索\\ 二/setup.exe", rule, "the depfile names the shadowed file")

    def check_packed(self, filetime: int):
        f = self.fixture
        records = read_records(f.paths["packed"])
        self.assertEqual([r["file"] for r in records], ["1000.rec", "1001.rec", "1002.rec"],
                         "records written")
        for record, name in zip(records, ["说明 文件.txt", "setup.exe", "空.dat"]):
            label = record["file"]
            self.assertEqual((record["magic"], record["reserved"]), (b"oPLD", (1, 0)),
                             f"{label}: header")
            self.assertEqual(record["name"], name, f"{label}: name")
            self.assertEqual((record["data"], record["size"]),
                             (f.payload[name], len(f.payload[name])), f"{label}: data")
            self.assertEqual(record["filetime"], filetime, f"{label}: time stamp")
        script = (f.paths["packed"] / "payload.rc").read_text(encoding="utf-8").splitlines()
        self.assertEqual(script[0], "LANGUAGE 0, 0", "payload.rc's first line")
        for line, record in zip(script[1:], records):
            m = re.fullmatch(r'(\d+) RCDATA "(.*)"', line)
            self.assertIsNotNone(m, f"payload.rc line {line!r}")
            named = Path(re.sub("^[A-Za-z]:", "", m.group(2)))  # wine names drive Z: for /
            self.assertEqual((m.group(1), named),
                             (record["file"][:4], f.paths["packed"] / record["file"]),
                             f"payload.rc names {m.group(2)!r} for {record['file']}")
        self.check_depfile(f.paths["depfile"],
                           ["清单\\ one.list", "说明\\ 文件.txt", "setup.exe", "空.dat"])

    def check_built(self):
        f = self.fixture
        self.assertEqual(f.paths["built"].read_bytes()[:2], b"MZ",
                         "the built stub is no PE image")
        self.check_depfile(f.paths["built_depfile"],
                           ["构建\\ stub.exe:", "模板\\ stub.exe", "清单\\ one.list",
                            "说明\\ 文件.txt", "setup.exe", "空.dat"])

    def check_built_payload(self, data: dict):
        """The fixture's list built into the template: its three records, in list order, and
        the template's own resources, passing the rules of a stub but for the missing
        programs."""
        def name_bytes(p: dict) -> bytes:
            return bytes.fromhex(p["name_hex"]) if "name_hex" in p else p["name"].encode("utf-8")
        self.assertEqual([(p["id"], name_bytes(p), p["size"]) for p in data["payload"]],
                         [(1000, "说明 文件.txt".encode("gbk"), 5), (1001, b"setup.exe", 8),
                          (1002, "空.dat".encode("gbk"), 0)], "payload")
        missing = [v for v in data["violations"] if v["kind"] == "program_missing"]
        self.assertEqual((data["check"], len(missing)), ("failed", 2),
                         f"violations {data['violations']}")
        self.assertEqual(data["strings"][0]["id"], 7330, "the template's strings are missing")
        self.assertIsNotNone(data["icons"][0]["images"], "the template's icon is missing")

    def check_signature(self, key: str):
        path = self.fixture.paths[key]
        keys = self.fixture.work / "keys"
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(keys / "cert.pem"),
                                 "-in", str(path)], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, f"{path.name} no longer verifies:\n{result.stdout}")
        self.assertNotIn("invalid pe checksum", result.stdout.lower(),
                         f"{path.name}: wrong PE checksum")

    def check_no_leftovers(self):
        names = sorted(p.name for p in self.fixture.dir.iterdir() if p.name.endswith("-new"))
        self.assertEqual(names, [], "a half-written file is left")

    def check_report_agrees(self, report: str, data: dict):
        """Every fact of the text report, read back from it, equals the JSON's."""
        lines = report.splitlines()
        machine = (f"kind:       {data['kind']}, machine 0x{data['machine']['id']:04x} "
                   f"({data['machine']['name']})")
        self.assertIn(machine, lines, "the report's kind line")
        subsystem = f"subsystem:  {data['subsystem']['id']} ({data['subsystem']['name']})"
        self.assertIn(subsystem, lines, "the report's subsystem line")
        payload = [(int(m[1]), m[2], int(m[3])) for m in map(REPORT_PAYLOAD.fullmatch, lines) if m]
        self.assertEqual(payload, [(p["id"], p["name"], p["size"]) for p in data["payload"]],
                         "the report's payload differs from the JSON's")
        strings = [(int(m[1]), m[2], int(m[3])) for m in map(REPORT_STRING.fullmatch, lines) if m]
        self.assertEqual(strings, [(s["id"], s["text"], s["length"]) for s in data["strings"]],
                         "the report's strings differ from the JSON's")
        manifest = [line[4:] for line in lines if line.startswith("    ")]
        self.assertEqual(manifest, data["manifests"][0]["text"].splitlines(),
                         "the report's manifest differs from the JSON's")
        icons = [tuple(map(int, m.groups())) for m in map(REPORT_ICON.fullmatch, lines) if m]
        self.assertEqual(icons, [(i["id"], i["width"], i["height"], i["bits"], i["image"]["size"])
                                 for i in data["icons"][0]["images"]], "the report's icons differ")
        signature = data["signature"]
        expected = (f"signature:  present (certificate table of {signature['size']} bytes at "
                    f"file offset 0x{signature['offset']:x})")
        self.assertEqual(signature["state"], "present")
        self.assertIn(expected, lines, "the report's signature")
        tag = f'tag:        "{data["tag"]["text"]}"'
        self.assertEqual(data["tag"]["state"], "present")
        self.assertIn(tag, lines, "the report's tag")

    def check_json(self, data: dict, tag: Optional[str]):
        f = self.fixture
        self.assertEqual(data["file"], str(f.paths["tagged"]), "file")
        self.assertEqual(data["size"], f.paths["tagged"].stat().st_size, "size")
        self.assertEqual(len(data["payload"]), 44, "payload records")
        ids = {p["name"]: p["id"] for p in data["payload"]}
        self.assertEqual((ids.get("OstrelUpdater.exe"), ids.get("OstrelUpdaterSetup.exe")),
                         (1001, 1038), "program IDs")
        self.assertEqual([(s["id"], s["text"]) for s in data["strings"]],
                         [(7330, "Ostrel 更新器"),
                          (7331, "安装无法继续进行（错误码 = 0x%1!x!）。您可以返回网站并重新尝试。")],
                         "strings")
        self.assertEqual(data["manifests"][0]["text"], f.manifest, "the manifest's text")
        self.assertEqual(data["tag"], {"state": "present", "text": tag}, "tag")


# --- The table -----------------------------------------------------------------------

@dataclass
class Case:
    name: str
    args: List[str]  # "{key}" stands for the fixture's path of that name
    code: int
    out: Optional[str] = None  # the whole of stdout
    out_has: List[str] = field(default_factory=list)  # lines stdout must hold
    err_has: Optional[str] = None  # text stderr must hold
    env: Optional[dict] = None
    then: Optional[Callable[[Checks, Result], None]] = None  # checks after the run


def verifies(key: str):
    return lambda t, r: t.check_signature(key)


def same_bytes(key: str, original: str):
    return lambda t, r: t.assertEqual(t.fixture.paths[key].read_bytes(),
                                      t.fixture.paths[original].read_bytes(),
                                      f"{key} is not byte for byte {original}")


def then_all(*checks):
    def run(t, r):
        for check in checks:
            check(t, r)
    return run


def json_of(r: Result) -> dict:
    return json.loads(r.out.decode("ascii"))


def copy(key: str, to: str):
    return lambda t, r: shutil.copyfile(t.fixture.paths[key], t.fixture.paths[to])


def product_build_args(f: "Fixture") -> List[str]:
    args = ["build", "--template", "{template}", "--list", "{product_list}"]
    for directory in f.product_search:
        args += ["--search", directory]
    return args + ["-o", "{built}"]


CASES = [
    # A stub from the template. First the product's: the same bytes the build made.
    Case("build the product's stub by hand", ["{product_build}"], 0, out="",
         then=lambda t, r: t.assertEqual(t.fixture.paths["built"].read_bytes(),
                                         t.fixture.product_stub.read_bytes(),
                                         "the stub built by hand differs from the build's")),
    Case("build a list from two search directories",
         ["build", "--template", "{template}", "--list", "{list}", "--search", "{search1}",
          "--search", "{search2}", "-o", "{built}", "--depfile", "{built_depfile}",
          "--name-code-page", "936"], 0, out="",
         then=lambda t, r: t.check_built()),
    Case("inspect the built stub",
         ["inspect", "{built}", "--check", "--json", "--name-code-page", "936"], 1,
         then=lambda t, r: t.check_built_payload(json_of(r))),
    Case("build refuses a signed template",
         ["build", "--template", "{signed}", "--list", "{list}", "--search", "{search1}", "-o",
          "{out}"], 1, err_has="stubtool build: the template is signed"),
    Case("build refuses a template that holds records",
         ["build", "--template", "{stub}", "--list", "{list}", "--search", "{search1}", "-o",
          "{out}"], 1, err_has="stubtool build: the template holds payload records already"),
    Case("build refuses a file it cannot find",
         ["build", "--template", "{template}", "--list", "{bad_list}", "--search", "{search1}",
          "-o", "{out}", "--name-code-page", "936"], 1,
         err_has='stubtool build: {bad_list}:2: "缺失.txt" was not found in the search '
                 'directories "{search1}"'),
    Case("build refuses a payload past the 2 GB a stub holds, at the list line that passes it",
         ["build", "--template", "{template}", "--list", "{huge_list}", "--search", "{huge}",
          "-o", "{out}"], 1,
         err_has='stubtool build: {huge_list}:2: the payload up to "b.bin" takes ',
         then=lambda t, r: t.assertFalse(t.fixture.paths["out"].exists(), "a stub was written")),
    Case("build without an output", ["build", "--template", "{template}", "--list", "{list}",
                                     "--search", "{search1}"], 2,
         err_has="usage: stubtool build --template T"),
    # The packer.
    # The list's Chinese names, stored in the bytes of code page 936: by iconv natively, by
    # Windows' own table in stubtool.exe.
    Case("pack a list from two search directories for code page 936",
         ["pack", "--list", "{list}", "--search", "{search1}", "--search", "{search2}", "--out",
          "{packed}", "--depfile", "{depfile}", "--name-code-page", "936"], 0, out="",
         then=lambda t, r: t.check_packed(MTIME_FILETIME)),
    Case("pack with SOURCE_DATE_EPOCH",
         ["pack", "--list", "{list}", "--search", "{search1}", "--search", "{search2}", "--out",
          "{packed}", "--name-code-page", "936"], 0, env={"SOURCE_DATE_EPOCH": str(EPOCH)},
         then=lambda t, r: t.check_packed(EPOCH_FILETIME)),
    Case("pack refuses names above ASCII without a code page",
         ["pack", "--list", "{list}", "--search", "{search1}", "--search", "{search2}", "--out",
          "{packed}"], 1,
         err_has='stubtool pack: {list}:2: "说明 文件.txt" is not a plain file name: it holds '
                 'bytes above 0x7F'),
    Case("pack refuses a name that code page 1252 cannot hold",
         ["pack", "--list", "{list}", "--search", "{search1}", "--search", "{search2}", "--out",
          "{packed}", "--name-code-page", "1252"], 1,
         err_has='stubtool pack: {list}:2: "说明 文件.txt" is not UTF-8 text that code page 1252 '
                 'can hold'),
    Case("pack refuses a file it cannot find",
         ["pack", "--list", "{bad_list}", "--search", "{search1}", "--out", "{packed}",
          "--name-code-page", "936"], 1,
         err_has='stubtool pack: {bad_list}:2: "缺失.txt" was not found in the search '
                 'directories "{search1}"'),
    # No file bears a name that is not UTF-8 (on Windows it cannot even be looked up).
    Case("pack refuses a name that is not UTF-8",
         ["pack", "--list", "{latin1_list}", "--search", "{search1}", "--out", "{packed}"], 1,
         err_has='stubtool pack: {latin1_list}:1: "caf'),
    # NTFS compares names upper-cased beyond ASCII too: by ICU's simple mapping natively, by
    # Windows' own table in stubtool.exe.
    Case("pack refuses names that differ only in the case of a letter beyond ASCII",
         ["pack", "--list", "{case_list}", "--search", "{search1}", "--out", "{packed}",
          "--name-code-page", "1252"], 1,
         err_has='stubtool pack: {case_list}:2: "\u00e9.txt" has the same name as "\u00c9.txt" '
                 'on line 1'),
    # Windows reads 1258 a byte at a time: both hosts refuse a letter it would read back as
    # two characters, and store the two characters as they are.
    Case("pack refuses a letter code page 1258 holds only as a letter and a mark",
         ["pack", "--list", "{composed_list}", "--search", "{search1}", "--out", "{packed}",
          "--name-code-page", "1258"], 1,
         err_has='stubtool pack: {composed_list}:1: "\u1ebf.txt" is not UTF-8 text that code '
                 'page 1258 can hold'),
    Case("pack stores a letter and its combining mark for code page 1258",
         ["pack", "--list", "{marked_list}", "--search", "{search1}", "--out", "{packed}",
          "--name-code-page", "1258"], 0, out="",
         then=lambda t, r: t.assertEqual(
             (t.fixture.paths["packed"] / "1000.rec").read_bytes()[24:30], b"\xea\xec.txt",
             "the name is not EA EC .txt")),
    Case("pack without an output directory", ["pack", "--list", "{list}", "--search", "{search1}"],
         2, err_has="usage: stubtool pack --list LIST"),
    # The tag.
    Case("show: a signed stub has no tag", ["tag", "show", "{signed}"], 1,
         err_has="stubtool tag: {signed} has no installer tag\n"),
    Case("set to a new file", ["tag", "set", "{signed}", TAG, "-o", "{tagged}"], 0, out="",
         then=verifies("tagged")),
    Case("show the tag", ["tag", "show", "{tagged}"], 0, out=TAG + "\n",
         then=copy("tagged", "in_place")),
    Case("set in place", ["tag", "set", "{in_place}", UTF8_TAG, "--in-place"], 0,
         then=then_all(verifies("in_place"), lambda t, r: t.check_no_leftovers())),
    Case("show a UTF-8 tag", ["tag", "show", "{in_place}"], 0, out=UTF8_TAG + "\n"),
    Case("set a tag that looks like a wildcard", ["tag", "set", "{in_place}", "*", "--in-place"],
         0),
    Case("show the wildcard", ["tag", "show", "{in_place}"], 0, out="*\n"),
    Case("remove in place", ["tag", "remove", "{in_place}", "--in-place"], 0,
         then=then_all(same_bytes("in_place", "signed"), lambda t, r: t.check_no_leftovers())),
    # A signer's entry length without padding is kept: the tag comes off to its bytes.
    Case("set on a signer's unpadded entry length",
         ["tag", "set", "{unpadded}", TAG, "-o", "{unpadded_tagged}"], 0, out="",
         then=verifies("unpadded_tagged")),
    Case("remove gives back the signer's unpadded bytes",
         ["tag", "remove", "{unpadded_tagged}", "-o", "{unpadded_removed}"], 0, out="",
         then=then_all(verifies("unpadded_removed"), same_bytes("unpadded_removed", "unpadded"))),
    Case("set refuses a blank", ["tag", "set", "{signed}", "a b", "-o", "{out}"], 1,
         err_has="stubtool tag: cannot set the tag of {signed}: "),
    Case("set refuses an unsigned file", ["tag", "set", "{stub}", "x", "-o", "{out}"], 1,
         err_has="stubtool tag: cannot set the tag of {stub}: "),
    Case("set says why it cannot write", ["tag", "set", "{signed}", "x", "-o", "{no_dir_out}"], 1,
         err_has="stubtool tag: cannot write {no_dir_out}: "),
    Case("set without a destination", ["tag", "set", "{signed}", "x"], 2,
         err_has="usage: stubtool tag show FILE"),
    Case("show a file that is not there", ["tag", "show", "{out}"], 1,
         err_has="stubtool tag: cannot read {out}: "),
    # The inspector.
    Case("check the product's stub", ["inspect", "{stub}", "--check", "--product"], 0,
         out="check: ok\n"),
    Case("check the signed and tagged stub", ["inspect", "--check", "{tagged}"], 0,
         out="check: ok\n"),
    Case("--json gives the stub's facts", ["inspect", "{tagged}", "--json"], 0,
         then=lambda t, r: t.check_json(json_of(r), TAG)),
    Case("the text report", ["inspect", "{tagged}"], 0,
         out_has=["file:       {tagged} ({tagged_size} bytes)", "tag:        \"" + TAG + "\""]),
    Case("--check catches string 7331 changed", ["inspect", "{bad_string}", "--check"], 1,
         out_has=['violation: string 7331: "按装无法继续进行（错误码 = 0x%1!x!）。您可以返回网站并重新尝试。" '
                  '(length 37), not "安装无法继续进行（错误码 = 0x%1!x!）。您可以返回网站并重新尝试。" (length 37)',
                  "check: failed"]),
    Case("--check catches a manifest that asks for another level",
         ["inspect", "{bad_manifest}", "--check"], 1,
         out_has=["violation: RT_MANIFEST 1: assembly/trustInfo/security/requestedPrivileges/"
                  'requestedExecutionLevel: level="asInvokeR", not "asInvoker"']),
    Case("--check catches a reserved field", ["inspect", "{bad_reserved}", "--check"], 1,
         out_has=["violation: RT_RCDATA 1000: reserved fields 7 and 0, not 1 and 0"]),
    Case("--check --product catches another stub's payload",
         ["inspect", "{other_stub}", "--check", "--product"], 1,
         out_has=["violation: the payload holds 5 resources, not the product's 44"]),
    Case("--check alone lets another stub's payload be",
         ["inspect", "{other_stub}", "--check", "--json"], 0,
         then=lambda t, r: t.assertEqual(json_of(r)["check"], "ok",
                                         f"violations {json_of(r)['violations']}")),
    Case("--json --check names the violation", ["inspect", "{bad_reserved}", "--json", "--check"], 1,
         then=lambda t, r: t.assertEqual(
             (json_of(r)["check"], json_of(r)["violations"]),
             ("failed", [{"kind": "reserved_fields",
                          "sentence": "RT_RCDATA 1000: reserved fields 7 and 0, not 1 and 0"}]))),
    Case("--product without --check", ["inspect", "{stub}", "--product"], 2,
         err_has="usage: stubtool inspect FILE"),
    Case("inspect a file that is no PE image", ["inspect", "{list}", "--json"], 1, out="",
         err_has="stubtool inspect: {list} is not a PE32 or PE32+ image: no MZ header"),
    Case("no command", [], 2, err_has="usage: stubtool COMMAND"),
]

def expand(text: str, f: Fixture) -> str:
    values = {key: str(path) for key, path in f.paths.items()}
    if f.paths["tagged"].exists():
        values["tagged_size"] = str(f.paths["tagged"].stat().st_size)
    return re.sub(r"\{(\w+)\}", lambda m: values.get(m.group(1), m.group(0)), text)


class Commands(Checks):
    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture(OPTIONS)
        cls.tool = Tool(OPTIONS.stubtool, OPTIONS.wine, cls.fixture.work)

    def test_cases(self):
        # In table order: a case may read what one before it wrote.
        for case in CASES:
            with self.subTest(case.name):
                self.run_case(case)

    def run_case(self, case: Case):
        f = self.fixture
        args = product_build_args(f) if case.args == ["{product_build}"] else case.args
        result = self.tool.run([expand(a, f) for a in args], case.env)
        out = result.out.decode("utf-8", "replace")
        err = result.err.decode("utf-8", "replace")
        self.assertEqual(result.code, case.code, f"exit code\nstdout: {out}\nstderr: {err}")
        if case.out is not None:
            self.assertEqual(out, expand(case.out, f), "stdout")
        for line in case.out_has:
            self.assertIn(expand(line, f), out.splitlines(), f"stdout lacks a line:\n{out}")
        if case.err_has is not None:
            self.assertIn(expand(case.err_has, f), err, "stderr")
        if case.then is not None:
            case.then(self, result)

    def test_json_holds_what_the_text_report_holds(self):
        """Each read back from the tool's output, of a stub it tagged."""
        tagged = str(self.fixture.path("report_tagged", "报告 带标签.exe"))
        made = self.tool.run(["tag", "set", str(self.fixture.paths["signed"]), TAG, "-o", tagged])
        self.assertEqual(made.code, 0, made.err)
        report = self.tool.run(["inspect", tagged])
        data = self.tool.run(["inspect", tagged, "--json"])
        self.assertEqual((report.code, data.code), (0, 0), "inspect failed")
        self.check_report_agrees(report.out.decode("utf-8"), json_of(data))


def options() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stubtool", required=True)
    parser.add_argument("--wine", action="store_true", help="run stubtool.exe under wine64")
    parser.add_argument("--stub", required=True, help="the product's stub, unsigned")
    parser.add_argument("--other-stub", required=True, help="a stub of another payload")
    parser.add_argument("--template", required=True, help="the template the stub was built from")
    parser.add_argument("--product-list", required=True, help="the product's payload list")
    parser.add_argument("--product-search", action="append", default=[],
                        help="a search directory of the product's payload")
    parser.add_argument("--manifest", required=True, help="the stub's manifest source")
    parser.add_argument("--sign", required=True, help="scripts/sign")
    parser.add_argument("--work", required=True)
    return parser


def prepare(options: argparse.Namespace):
    global OPTIONS
    OPTIONS = options


if __name__ == "__main__":
    sys.exit(unittest_runner.run(options(), prepare))
