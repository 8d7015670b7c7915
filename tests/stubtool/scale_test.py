#!/usr/bin/env python3
"""`stubtool inspect` (text, --json, --check) and `stubtool tag show` on two files made here:
a tagged stub of 1 GB, whose payload record's bytes are a hole in a sparse file, and a
hostile file of 3 MB with 65,535 section headers and 65,534 languages of one resource that
all share one data entry lying outside every section. Each run must stay within the CPU
time and the resident memory (max RSS) given below. The commands that write a whole new
file (tag set, tag remove, align) on the 1 GB stub, and on its unsigned twin for align,
must stay within a few megabytes of what `tag show` held: they stream the file. `build` of
64,536 one-byte entries (the most a stub holds) must take no more CPU time per entry than
twice what a build of 4,000 takes. Each run is a subtest, named in a failure."""

import argparse
import multiprocessing
import os
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import unittest_runner  # noqa: E402

# CPU seconds and max RSS in KB for each file: far below what reading the whole file costs
# (1.05 GB resident and 11 s for the 1 GB stub; 40 s for the hostile file when every
# resource looks through every section header). The hostile file's 65,534 resources and
# section headers are held as the model's entries.
LIMITS = {"stub": (1.0, 64 * 1024), "hostile": (2.0, 128 * 1024)}
# A command that copies the 1 GB file: CPU seconds (reading it twice, writing it once), and
# the max RSS it may hold beyond `tag show`'s (buffers of a megabyte, not the file).
COPY_SECONDS = 60.0
COPY_MARGIN_KB = 16 * 1024
# Payload entries of the two builds compared, and the ratio of their CPU time per entry
# allowed: a build's work is linear in its entries.
FEW_ENTRIES, MANY_ENTRIES = 4000, 64536
PER_ENTRY_RATIO = 2.0

PAYLOAD_BYTES = 1 << 30
SECTION_COUNT = 65535
LANGUAGE_COUNT = 65534
TAG = b"brand=SCALE&lang=zh-CN"

PE_OFFSET = 0x40
OPTIONAL_HEADER_SIZE = 224
FILE_ALIGNMENT = 0x200
RT_RCDATA = 10

# The command line's options, set by prepare().
OPTIONS = None


def align(value: int, to: int) -> int:
    return (value + to - 1) // to * to


def headers(section_count: int, resource_rva: int, resource_size: int, certificate: tuple,
            image_size: int) -> bytearray:
    """MZ, PE signature, file header and PE32 optional header; the section table follows."""
    head = bytearray(PE_OFFSET)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 60, PE_OFFSET)
    head += b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, section_count, 0, 0, 0,
                                    OPTIONAL_HEADER_SIZE, 0x102)
    optional = bytearray(OPTIONAL_HEADER_SIZE)
    struct.pack_into("<H", optional, 0, 0x10B)
    struct.pack_into("<IIII", optional, 28, 0x400000, 0x1000, FILE_ALIGNMENT, 0)
    struct.pack_into("<II", optional, 56, image_size, FILE_ALIGNMENT)
    struct.pack_into("<HH", optional, 68, 2, 0)
    struct.pack_into("<I", optional, 92, 16)
    struct.pack_into("<II", optional, 96 + 2 * 8, resource_rva, resource_size)
    struct.pack_into("<II", optional, 96 + 4 * 8, *certificate)
    return head + optional


def section(name: bytes, rva: int, size: int, raw_offset: int, raw_size: int) -> bytes:
    return struct.pack("<8sIIIIIIHHI", name, size, rva, raw_size, raw_offset, 0, 0, 0, 0,
                       0x40000040)


def directory(entries: list) -> bytes:
    """A resource directory table of numbered entries: (id, offset, is_directory)."""
    return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(entries)) + b"".join(
        struct.pack("<II", key, offset | (0x80000000 if is_directory else 0))
        for key, offset, is_directory in entries)


def resource_tree(section_rva: int, data_rva: int, data_size: int, languages: int) -> bytes:
    """RT_RCDATA 1000 in `languages` languages, every one naming the same data entry."""
    type_table = directory([(RT_RCDATA, 0x18, True)])
    name_table = directory([(1000, 0x30, True)])
    language_table_size = 16 + 8 * languages
    data_entry = 0x30 + language_table_size
    language_table = directory([(language, data_entry, False) for language in range(languages)])
    tree = type_table + name_table + language_table
    assert len(type_table) == 0x18 and len(type_table + name_table) == 0x30
    return tree + struct.pack("<IIII", data_rva, data_size, 0, 0)


def certificate_table(text: bytes) -> bytes:
    """A certificate entry with a DER header of length 0x100 and the tag where it goes."""
    der_length = 0x100
    tag_at = (der_length + 18) & 0x0FFFFFF8
    entry = bytearray(align(tag_at + 6 + len(text), 8))
    struct.pack_into("<IHH", entry, 0, len(entry), 0x200, 2)
    struct.pack_into(">BBH", entry, 8, 0x30, 0x82, der_length)
    entry[tag_at:tag_at + 6 + len(text)] = b"Otag" + struct.pack(">H", len(text)) + text
    return bytes(entry)


def write_big_stub(path: Path, signed: bool = True):
    """One section holding the resources and a record of PAYLOAD_BYTES, a hole in the file;
    behind it a certificate table carrying a tag, unless unsigned."""
    name = b"OstrelUpdaterSetup.exe"
    record = b"oPLD" + struct.pack("<IHQIH", 1, 0, 0, PAYLOAD_BYTES, len(name)) + name
    raw_offset = FILE_ALIGNMENT
    rva = 0x1000
    record_rva = rva + align(len(resource_tree(rva, 0, 0, 1)), 8)
    tree = resource_tree(rva, record_rva, len(record) + PAYLOAD_BYTES, 1)
    raw_size = align(record_rva - rva + len(record) + PAYLOAD_BYTES, FILE_ALIGNMENT)
    table_offset = raw_offset + raw_size
    table = certificate_table(TAG) if signed else b""
    certificate = (table_offset, len(table)) if signed else (0, 0)
    head = headers(1, rva, len(tree), certificate, align(rva + raw_size, 0x1000))
    head += section(b".rsrc", rva, raw_size, raw_offset, raw_size)
    with open(path, "wb") as out:
        out.write(head.ljust(raw_offset, b"\0"))
        out.write(tree.ljust(record_rva - rva, b"\0") + record)
        out.seek(table_offset)
        out.write(table)
        out.truncate(table_offset + len(table))


def write_template(path: Path):
    """An unsigned image whose one section holds an empty resource directory: what `build`
    attaches a payload to."""
    rva = 0x1000
    tree = directory([])
    head = headers(1, rva, len(tree), (0, 0), rva + 0x1000)
    head += section(b".rsrc", rva, FILE_ALIGNMENT, FILE_ALIGNMENT, FILE_ALIGNMENT)
    path.write_bytes(head.ljust(FILE_ALIGNMENT, b"\0") + tree.ljust(FILE_ALIGNMENT, b"\0"))


def write_entries(folder: Path):
    """MANY_ENTRIES one-byte files, and a list of the first FEW_ENTRIES and one of all."""
    folder.mkdir(exist_ok=True)
    names = [f"f{i:05d}.bin" for i in range(MANY_ENTRIES)]
    for name in names:
        (folder / name).write_bytes(b"x")
    for count in (FEW_ENTRIES, MANY_ENTRIES):
        (folder.parent / f"{count}.list").write_text("\n".join(names[:count]) + "\n")


def write_hostile_file(path: Path):
    """SECTION_COUNT section headers, the resources in the last; the shared data entry gives
    an RVA that no section holds, so every language is looked up through every header."""
    table_end = PE_OFFSET + 24 + OPTIONAL_HEADER_SIZE + 40 * SECTION_COUNT
    raw_offset = align(table_end, FILE_ALIGNMENT)
    rva = 0x1000 * (SECTION_COUNT + 1)
    tree = resource_tree(rva, 0xFFFFFF00, 64, LANGUAGE_COUNT)
    raw_size = align(len(tree), FILE_ALIGNMENT)
    head = headers(SECTION_COUNT, rva, len(tree), (0, 0), rva + align(raw_size, 0x1000))
    empty = b"".join(section(b".empty", 0x1000 * (i + 1), 0x1000, 0, 0)
                     for i in range(SECTION_COUNT - 1))
    head += empty + section(b".rsrc", rva, raw_size, raw_offset, raw_size)
    path.write_bytes(head.ljust(raw_offset, b"\0") + tree.ljust(raw_size, b"\0"))


def write_files(work: Path):
    write_big_stub(work / "big-stub.exe")
    write_big_stub(work / "big-unsigned.exe", signed=False)
    write_hostile_file(work / "hostile.exe")
    write_template(work / "template.exe")
    write_entries(work / "entries")


def measure(command: list) -> tuple:
    """Exit code, output, CPU seconds and max RSS in KB of one run. A child's max RSS counts
    what it held as a fork of this script before it started the program (about 16 MB, as
    the files are written by a process of their own), so it is an upper bound."""
    with tempfile.TemporaryFile() as out:
        child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        return (child.returncode, out.read(), usage.ru_utime + usage.ru_stime,
                usage.ru_maxrss)


def report(label: str, seconds: float, rss: int, more: str = ""):
    print(f"  {label}: {seconds:.2f} s CPU, {rss // 1024} MB max RSS{more}", file=sys.stderr)


class Scale(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stubtool = OPTIONS.stubtool
        cls.work = Path(OPTIONS.work)
        cls.work.mkdir(parents=True, exist_ok=True)
        cls.files = {"stub": cls.work / "big-stub.exe", "hostile": cls.work / "hostile.exe",
                     "unsigned": cls.work / "big-unsigned.exe"}
        cls.out = cls.work / "out.exe"
        # A fresh interpreter writes them, so that this one stays small for the children it
        # forks (see measure).
        writer = multiprocessing.get_context("spawn").Process(target=write_files,
                                                              args=(cls.work,))
        writer.start()
        writer.join()
        if writer.exitcode != 0:
            raise RuntimeError(f"writing the files failed with {writer.exitcode}")

    @classmethod
    def tearDownClass(cls):
        for path in [*cls.files.values(), cls.out]:
            path.unlink(missing_ok=True)

    def test_reads_within_their_limits(self):
        # Each run: the file, its arguments, the exit code and what the output must hold.
        runs = [
            ("stub", ["inspect"], 0, b"OstrelUpdaterSetup.exe       1073741824 bytes"),
            ("stub", ["inspect", "--json"], 0, b'"size": 1073741824'),
            ("stub", ["inspect", "--check"], 1, b"violation: missing resource type RT_STRING"),
            ("stub", ["tag", "show"], 0, TAG),
            ("hostile", ["inspect"], 0, b"and 65502 more"),
            ("hostile", ["inspect", "--json"], 0, b'"problems_omitted": 65502'),
            ("hostile", ["inspect", "--check"], 1, b"more violations\ncheck: failed"),
        ]
        for which, words, code, wanted in runs:
            label = f"{' '.join(words)} on the {which} file"
            with self.subTest(label):
                got, output, seconds, rss = measure(self.read_command(which, words))
                report(label, seconds, rss)
                text = output[:2000].decode("utf-8", "replace")
                self.assertEqual(got, code, f"exit code; output:\n{text}")
                self.assertTrue(wanted in output, f"the output lacks {wanted!r}:\n{text}")
                max_seconds, max_rss = LIMITS[which]
                self.assertLessEqual(seconds, max_seconds, "CPU seconds")
                self.assertLessEqual(rss, max_rss, "max RSS in KB")

    def read_command(self, which: str, words: list) -> list:
        if words[0] == "inspect":
            return [self.stubtool, "inspect", str(self.files[which]), *words[1:]]
        return [self.stubtool, *words, str(self.files[which])]

    def test_copies_stream_the_file(self):
        _, _, _, show_rss = measure(self.read_command("stub", ["tag", "show"]))
        # Each copy: the file, the command's words around it, and the size the output must
        # have.
        table_size = len(certificate_table(TAG))
        copies = [
            ("stub", ["tag", "set"], ["brand=COPY", "-o", str(self.out)], None),
            ("stub", ["tag", "remove"], ["-o", str(self.out)], -table_size + align(0x10C, 8)),
            ("unsigned", ["align"], ["-o", str(self.out)], 0x1000 - FILE_ALIGNMENT),
        ]
        for which, before, after, growth in copies:
            label = f"{' '.join(before)} on the {which} file"
            with self.subTest(label):
                command = [self.stubtool, *before, str(self.files[which]), *after]
                got, _, seconds, rss = measure(command)
                report(label, seconds, rss, f" (tag show: {show_rss // 1024} MB)")
                size = self.out.stat().st_size if self.out.exists() else None
                self.out.unlink(missing_ok=True)
                self.assertEqual(got, 0, "exit code")
                if growth is not None:
                    self.assertEqual(size, self.files[which].stat().st_size + growth,
                                     "the output's size")
                self.assertLessEqual(seconds, COPY_SECONDS, "CPU seconds")
                self.assertLessEqual(rss, show_rss + COPY_MARGIN_KB,
                                     "max RSS in KB, against tag show's and the margin")

    def test_build_time_is_linear_in_the_entries(self):
        per_entry = {}
        for count in (FEW_ENTRIES, MANY_ENTRIES):
            command = [self.stubtool, "build", "--template", str(self.work / "template.exe"),
                       "--list", str(self.work / f"{count}.list"), "--search",
                       str(self.work / "entries"), "-o", str(self.out)]
            got, _, seconds, rss = measure(command)
            self.out.unlink(missing_ok=True)
            per_entry[count] = seconds / count
            report(f"build of {count} entries", seconds, rss,
                   f" ({per_entry[count] * 1e6:.0f} us an entry)")
            self.assertEqual(got, 0, f"build of {count} entries: exit code")
        self.assertLessEqual(per_entry[MANY_ENTRIES], PER_ENTRY_RATIO * per_entry[FEW_ENTRIES],
                             f"build of {MANY_ENTRIES} entries: CPU time an entry, against "
                             f"{PER_ENTRY_RATIO} times that of {FEW_ENTRIES}")


def options() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stubtool", required=True)
    parser.add_argument("--work", required=True)
    return parser


def prepare(options: argparse.Namespace):
    global OPTIONS
    OPTIONS = options


if __name__ == "__main__":
    sys.exit(unittest_runner.run(options(), prepare))
