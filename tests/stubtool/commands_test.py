#!/usr/bin/env python3
"""stubtool's commands as a release engineer runs them, from one table of cases, run with
the build machine's stubtool or with stubtool.exe under wine64: build a stub from the
template (byte for byte the stub the build made), pack a payload list, set,
show and remove the installer tag of a signed stub (which osslsigncode must still verify),
and inspect, --check and --json a stub, all with paths that hold blanks and Chinese
characters. Exits 1 and names each case that failed."""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional

TAG = "brand=ACME&lang=zh-CN%1"
UTF8_TAG = "brand=蓝鸟&ap=x64"
# A time stamp the packed files are given, and as a FILETIME.
MTIME = 1609459200
MTIME_FILETIME = 132539328000000000
EPOCH = 1700000000
EPOCH_FILETIME = (EPOCH + 11644473600) * 10000000


@dataclass
class Result:
    code: int
    out: bytes
    err: bytes


class Tool:
    """Runs stubtool natively, or stubtool.exe under wine64. wine's server inherits the
    descriptors of whoever starts it, so its output goes to files, never to pipes."""

    def __init__(self, path: str, wine: bool, scratch: Path):
        self.command = [path]
        self.env = dict(os.environ)
        if wine:
            wine64 = os.environ.get("WINE64") or shutil.which("wine64") or "/usr/lib/wine/wine64"
            self.command = [wine64, path]
            self.env.setdefault("WINEDEBUG", "-all")
            # wine reads the command line and file names in the locale's character set.
            self.env["LC_ALL"] = "C.UTF-8"
        self.scratch = scratch

    def run(self, args: List[str], extra_env: Optional[dict] = None) -> Result:
        env = dict(self.env, **(extra_env or {}))
        with tempfile.TemporaryFile(dir=self.scratch) as out, \
                tempfile.TemporaryFile(dir=self.scratch) as err:
            code = subprocess.call(self.command + args, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, env=env)
            out.seek(0)
            err.seek(0)
            return Result(code, out.read(), err.read())


class Failure(Exception):
    pass


def expect(condition: bool, what: str):
    if not condition:
        raise Failure(what)


# --- Fixtures ------------------------------------------------------------------------

def le32(data: bytes, at: int) -> int:
    return struct.unpack_from("<I", data, at)[0]


def certificate_entry(image: bytes) -> int:
    pe = le32(image, 60)
    plus = struct.unpack_from("<H", image, pe + 24)[0] == 0x20B
    return le32(image, pe + (168 if plus else 152))


def signature_length(image: bytes) -> int:
    entry = certificate_entry(image)
    return struct.unpack_from(">H", image, entry + 10)[0]


def sign(script: Path, keys: Path, unsigned: Path, signed: Path, unpadded: bool = False):
    """Signs with descriptions of growing length until the signature can carry a tag. With
    `unpadded`, as a signer that gives the entry's dwLength as 12 + L, not padded to 8 as
    the table is: a signature whose 12 + L is no multiple of 8, dwLength set so."""
    for description in ["", "d", "dd", "ddd", "dddd", "ddddd"]:
        subprocess.run(["sh", str(script), str(keys), str(unsigned), str(signed), description],
                       check=True, stdin=subprocess.DEVNULL)
        image = bytearray(signed.read_bytes())
        length = signature_length(image)
        if length % 8 == 5 or (unpadded and (12 + length) % 8 == 0):
            continue
        if unpadded:
            struct.pack_into("<I", image, certificate_entry(image), 12 + length)
            checksum_field = le32(image, 60) + 24 + 64
            struct.pack_into("<I", image, checksum_field, pe_checksum(image, checksum_field))
            signed.write_bytes(bytes(image))
        return
    raise Failure("no signature length that can carry a tag")


def pe_checksum(image: bytes, field: int) -> int:
    """The PE checksum: the 16-bit words summed with end-around carry, the CheckSum field at
    `field` counting as zero, plus the length."""
    words = image[:field] + bytes(4) + image[field + 4:] + bytes(len(image) % 2)
    total = sum(struct.unpack(f"<{len(words) // 2}H", words))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def patched(source: Path, target: Path, old: bytes, new: bytes, at_offset: int = 0):
    """A copy of `source` with the first `old` replaced by `new` (at `at_offset` from it),
    and its checksum made right again, so that it breaks only the rule it is made for."""
    data = bytearray(source.read_bytes())
    at = data.find(old)
    if at < 0:
        raise Failure(f"{source} does not hold {old!r}")
    data[at + at_offset:at + at_offset + len(new)] = new
    checksum_field = le32(data, 60) + 24 + 64
    struct.pack_into("<I", data, checksum_field, pe_checksum(data, checksum_field))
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


def check_packed(f: Fixture, filetime: int):
    records = read_records(f.paths["packed"])
    expect([r["file"] for r in records] == ["1000.rec", "1001.rec", "1002.rec"],
           f"records written: {[r['file'] for r in records]}")
    for record, name in zip(records, ["说明 文件.txt", "setup.exe", "空.dat"]):
        expect(record["magic"] == b"oPLD" and record["reserved"] == (1, 0),
               f"{record['file']}: header {record['magic']} {record['reserved']}")
        expect(record["name"] == name, f"{record['file']}: name {record['name']!r}")
        expect(record["data"] == f.payload[name] and record["size"] == len(f.payload[name]),
               f"{record['file']}: data {record['data']!r}")
        expect(record["filetime"] == filetime,
               f"{record['file']}: time stamp {record['filetime']}, not {filetime}")
    script = (f.paths["packed"] / "payload.rc").read_text(encoding="utf-8").splitlines()
    expect(script[0] == "LANGUAGE 0, 0", f"payload.rc starts {script[0]!r}")
    for line, record in zip(script[1:], records):
        m = re.fullmatch(r'(\d+) RCDATA "(.*)"', line)
        expect(m is not None, f"payload.rc line {line!r}")
        named = Path(re.sub("^[A-Za-z]:", "", m.group(2)))  # wine names drive Z: for /
        expect(m.group(1) == record["file"][:4] and named == f.paths["packed"] / record["file"],
               f"payload.rc names {m.group(2)!r} for {record['file']}")
    rule = f.paths["depfile"].read_text(encoding="utf-8")
    for name in ["清单\\ one.list", "说明\\ 文件.txt", "setup.exe", "空.dat"]:
        expect(name in rule, f"the depfile lacks {name!r}: {rule!r}")
    expect("搜索\\ 二/setup.exe" not in rule, "the depfile names the shadowed file")


def check_built(f: Fixture):
    """The fixture's list built into the template: its three records, in list order, and the
    template's own resources, passing the rules of a stub but for the missing programs."""
    image = f.paths["built"].read_bytes()
    expect(image[:2] == b"MZ", "the built stub is no PE image")
    rule = f.paths["built_depfile"].read_text(encoding="utf-8")
    for name in ["构建\\ stub.exe:", "模板\\ stub.exe", "清单\\ one.list", "说明\\ 文件.txt",
                 "setup.exe", "空.dat"]:
        expect(name in rule, f"the depfile lacks {name!r}: {rule!r}")
    expect("搜索\\ 二/setup.exe" not in rule, "the depfile names the shadowed file")


def built_payload(f: Fixture, r: Result):
    data = json_of(r)
    def name_bytes(p: dict) -> bytes:
        return bytes.fromhex(p["name_hex"]) if "name_hex" in p else p["name"].encode("utf-8")
    expect([(p["id"], name_bytes(p), p["size"]) for p in data["payload"]] ==
           [(1000, "说明 文件.txt".encode("gbk"), 5), (1001, b"setup.exe", 8),
            (1002, "空.dat".encode("gbk"), 0)], f"payload {data['payload']}")
    missing = [v for v in data["violations"] if v["kind"] == "program_missing"]
    expect(data["check"] == "failed" and len(missing) == 2, f"violations {data['violations']}")
    expect(data["strings"][0]["id"] == 7330 and data["icons"][0]["images"] is not None,
           "the template's strings and icon are missing")


def verify_signature(path: Path, keys: Path):
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(keys / "cert.pem"), "-in",
                             str(path)], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    expect(result.returncode == 0, f"{path.name} no longer verifies:\n{result.stdout}")
    expect("invalid pe checksum" not in result.stdout.lower(), f"{path.name}: wrong PE checksum")


def no_leftovers(f: Fixture):
    names = sorted(p.name for p in f.dir.iterdir() if p.name.endswith("-new"))
    expect(not names, f"a half-written file is left: {names}")


REPORT_PAYLOAD = re.compile(r"  (\d+) +record  (.*?) +(\d+) bytes")
REPORT_STRING = re.compile(r'  (\d+) +"(.*)" \((\d+) characters\)')
REPORT_ICON = re.compile(r"  RT_ICON (\d+) +(\d+) x (\d+) at (\d+) bits +DIB .*, (\d+) bytes")


def report_agrees_with_json(report: str, data: dict):
    """Every fact of the text report, read back from it, equals the JSON's."""
    lines = report.splitlines()
    machine = f"kind:       {data['kind']}, machine 0x{data['machine']['id']:04x} ({data['machine']['name']})"
    expect(machine in lines, f"the report's kind line is not {machine!r}")
    subsystem = f"subsystem:  {data['subsystem']['id']} ({data['subsystem']['name']})"
    expect(subsystem in lines, f"the report's subsystem line is not {subsystem!r}")
    payload = [(int(m[1]), m[2], int(m[3])) for m in map(REPORT_PAYLOAD.fullmatch, lines) if m]
    expect(payload == [(p["id"], p["name"], p["size"]) for p in data["payload"]],
           "the report's payload differs from the JSON's")
    strings = [(int(m[1]), m[2], int(m[3])) for m in map(REPORT_STRING.fullmatch, lines) if m]
    expect(strings == [(s["id"], s["text"], s["length"]) for s in data["strings"]],
           f"the report's strings {strings} differ from the JSON's")
    manifest = [line[4:] for line in lines if line.startswith("    ")]
    expect(manifest == data["manifests"][0]["text"].splitlines(),
           "the report's manifest differs from the JSON's")
    icons = [tuple(map(int, m.groups())) for m in map(REPORT_ICON.fullmatch, lines) if m]
    expect(icons == [(i["id"], i["width"], i["height"], i["bits"], i["image"]["size"])
                     for i in data["icons"][0]["images"]], "the report's icons differ")
    signature = data["signature"]
    expected = (f"signature:  present (certificate table of {signature['size']} bytes at file "
                f"offset 0x{signature['offset']:x})")
    expect(signature["state"] == "present" and expected in lines,
           f"the report's signature is not {expected!r}")
    tag = f'tag:        "{data["tag"]["text"]}"'
    expect(data["tag"]["state"] == "present" and tag in lines, f"the report's tag is not {tag!r}")


def check_json(f: Fixture, data: dict, tag: Optional[str]):
    expect(data["file"] == str(f.paths["tagged"]), f"file {data['file']!r}")
    expect(data["size"] == f.paths["tagged"].stat().st_size, "size")
    expect(len(data["payload"]) == 44, f"{len(data['payload'])} payload records")
    ids = {p["name"]: p["id"] for p in data["payload"]}
    expect(ids.get("OstrelUpdater.exe") == 1001 and ids.get("OstrelUpdaterSetup.exe") == 1038,
           f"program IDs {ids.get('OstrelUpdater.exe')} and {ids.get('OstrelUpdaterSetup.exe')}")
    expect([(s["id"], s["text"]) for s in data["strings"]] ==
           [(7330, "Ostrel 更新器"), (7331, "安装无法继续进行（错误码 = 0x%1!x!）。您可以返回网站并重新尝试。")],
           f"strings {data['strings']}")
    expect(data["manifests"][0]["text"] == f.manifest, "the manifest's text")
    expect(data["tag"] == {"state": "present", "text": tag}, f"tag {data['tag']}")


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
    then: Optional[Callable[[Fixture, Result], None]] = None


def verifies(key: str):
    return lambda f, r: verify_signature(f.paths[key], f.work / "keys")


def same_bytes(key: str, original: str):
    return lambda f, r: expect(f.paths[key].read_bytes() == f.paths[original].read_bytes(),
                               f"{key} is not byte for byte {original}")


def then_all(*checks):
    def run(f, r):
        for check in checks:
            check(f, r)
    return run


def json_of(r: Result) -> dict:
    return json.loads(r.out.decode("ascii"))


def copy(key: str, to: str):
    return lambda f, r: shutil.copyfile(f.paths[key], f.paths[to])


def product_build_args(f: Fixture) -> List[str]:
    args = ["build", "--template", "{template}", "--list", "{product_list}"]
    for directory in f.product_search:
        args += ["--search", directory]
    return args + ["-o", "{built}"]


CASES = [
    # A stub from the template. First the product's: the same bytes the build made.
    Case("build the product's stub by hand", ["{product_build}"], 0, out="",
         then=lambda f, r: expect(f.paths["built"].read_bytes() == f.product_stub.read_bytes(),
                                  "the stub built by hand differs from the build's")),
    Case("build a list from two search directories",
         ["build", "--template", "{template}", "--list", "{list}", "--search", "{search1}",
          "--search", "{search2}", "-o", "{built}", "--depfile", "{built_depfile}",
          "--name-code-page", "936"], 0, out="",
         then=lambda f, r: check_built(f)),
    Case("inspect the built stub",
         ["inspect", "{built}", "--check", "--json", "--name-code-page", "936"], 1,
         then=built_payload),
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
         then=lambda f, r: expect(not f.paths["out"].exists(), "a stub was written")),
    Case("build without an output", ["build", "--template", "{template}", "--list", "{list}",
                                     "--search", "{search1}"], 2,
         err_has="usage: stubtool build --template T"),
    # The packer.
    # The list's Chinese names, stored in the bytes of code page 936: by iconv natively, by
    # Windows' own table in stubtool.exe.
    Case("pack a list from two search directories for code page 936",
         ["pack", "--list", "{list}", "--search", "{search1}", "--search", "{search2}", "--out",
          "{packed}", "--depfile", "{depfile}", "--name-code-page", "936"], 0, out="",
         then=lambda f, r: check_packed(f, MTIME_FILETIME)),
    Case("pack with SOURCE_DATE_EPOCH",
         ["pack", "--list", "{list}", "--search", "{search1}", "--search", "{search2}", "--out",
          "{packed}", "--name-code-page", "936"], 0, env={"SOURCE_DATE_EPOCH": str(EPOCH)},
         then=lambda f, r: check_packed(f, EPOCH_FILETIME)),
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
         then=lambda f, r: expect(
             (f.paths["packed"] / "1000.rec").read_bytes()[24:30] == b"\xea\xec.txt",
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
         then=then_all(verifies("in_place"), lambda f, r: no_leftovers(f))),
    Case("show a UTF-8 tag", ["tag", "show", "{in_place}"], 0, out=UTF8_TAG + "\n"),
    Case("set a tag that looks like a wildcard", ["tag", "set", "{in_place}", "*", "--in-place"],
         0),
    Case("show the wildcard", ["tag", "show", "{in_place}"], 0, out="*\n"),
    Case("remove in place", ["tag", "remove", "{in_place}", "--in-place"], 0,
         then=then_all(same_bytes("in_place", "signed"), lambda f, r: no_leftovers(f))),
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
         then=lambda f, r: check_json(f, json_of(r), TAG)),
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
         then=lambda f, r: expect(json_of(r)["check"] == "ok",
                                  f"violations {json_of(r)['violations']}")),
    Case("--json --check names the violation", ["inspect", "{bad_reserved}", "--json", "--check"], 1,
         then=lambda f, r: expect(
             json_of(r)["check"] == "failed" and json_of(r)["violations"] ==
             [{"kind": "reserved_fields",
               "sentence": "RT_RCDATA 1000: reserved fields 7 and 0, not 1 and 0"}],
             f"violations {json_of(r).get('violations')}")),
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


def run_case(case: Case, f: Fixture, tool: Tool):
    args = product_build_args(f) if case.args == ["{product_build}"] else case.args
    result = tool.run([expand(a, f) for a in args], case.env)
    out = result.out.decode("utf-8", "replace")
    err = result.err.decode("utf-8", "replace")
    expect(result.code == case.code,
           f"exit code {result.code}, not {case.code}\nstdout: {out}\nstderr: {err}")
    if case.out is not None:
        expect(out == expand(case.out, f), f"stdout {out!r}, not {expand(case.out, f)!r}")
    for line in case.out_has:
        expect(expand(line, f) in out.splitlines(), f"stdout lacks {expand(line, f)!r}:\n{out}")
    if case.err_has is not None:
        expect(expand(case.err_has, f) in err, f"stderr lacks {expand(case.err_has, f)!r}: {err!r}")
    if case.then is not None:
        case.then(f, result)


def text_report_agrees(f: Fixture, tool: Tool):
    """The JSON holds what the text report holds, each read back from the tool's output."""
    report = tool.run(["inspect", str(f.paths["tagged"])])
    data = tool.run(["inspect", str(f.paths["tagged"]), "--json"])
    expect(report.code == 0 and data.code == 0, "inspect failed")
    report_agrees_with_json(report.out.decode("utf-8"), json_of(data))


def main() -> int:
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
    args = parser.parse_args()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    tool = Tool(args.stubtool, args.wine, work)
    fixture = Fixture(args)
    failures = 0
    checks = [(c.name, lambda c=c: run_case(c, fixture, tool)) for c in CASES]
    checks.append(("the JSON holds what the text report holds",
                   lambda: text_report_agrees(fixture, tool)))
    for name, check in checks:
        try:
            check()
            print(f"ok    {name}")
        except Failure as failure:
            failures += 1
            print(f"FAIL  {name}: {failure}")
    print(f"{len(checks) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
