#!/usr/bin/python3
"""Compares what the PE library reads (pe_dump) with what pefile reads, on each FILE given
that exists: sections, data directories and resource entries in directory order. Then has
pe_dump write a sample image from the library's resource writer and checks that pefile
reads back the entries it was made from, in the order the loader requires.

With --stubtool, each FILE that `stubtool align` takes is aligned too, and pefile reads the
result: the loader's rules kept, the same memory image, the same resources byte for byte,
the resource section at a page multiple and the checksum right. The stubs (OstrelSetup.exe,
made by `stubtool build`) are held to the same rules.

usage: pefile_oracle.py PE_DUMP WORKDIR [--stubtool STUBTOOL] FILE...
"""
import argparse
import json
import os
import subprocess
import sys
import unittest

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import unittest_runner  # noqa: E402

# The command line's options, set by prepare().
OPTIONS = None
# The parts of a file both readers give.
PARTS = ("kind", "machine", "sections", "directories", "resources", "problems")


def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def key(entry):
    if entry.name is not None:
        return entry.name.decode("utf-16-le") if isinstance(entry.name, bytes) else str(entry.name)
    return entry.id


def resources(pe, hashed=False):
    """Keys, size, and the data's file offset (or, with `hashed`, a hash of its bytes)."""
    found = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return found
    for t in root.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                size = lang.data.struct.Size
                rva = lang.data.struct.OffsetToData
                if hashed:
                    last = fnv(pe.get_data(rva, size) if size else b"")
                else:
                    last = pe.get_offset_from_rva(rva) if size else None
                found.append([key(t), key(n), key(lang), size, last])
    return found


def pefile_view(path, hashed=False):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    plus = pe.OPTIONAL_HEADER.Magic == 0x20B
    return {
        "kind": "PE32+" if plus else "PE32",
        "machine": pe.FILE_HEADER.Machine,
        "sections": [[s.Name.rstrip(b"\0").decode("latin-1"), s.VirtualAddress, s.Misc_VirtualSize,
                      s.SizeOfRawData, s.PointerToRawData, s.Characteristics]
                     for s in pe.sections],
        "directories": [[d.VirtualAddress, d.Size] for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY],
        "resources": resources(pe, hashed),
        "problems": 0,
    }


def library_view(dump, path):
    out = subprocess.run([dump, path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def loader_rule_failures(path):
    """The loader's rules, as pefile reads the file: sections back to back in memory and in
    the file, SizeOfImage where they end, nothing behind the last one, every data directory
    within one section, and a checksum that is set right."""
    pe = pefile.PE(path, fast_load=True)
    oh = pe.OPTIONAL_HEADER
    size = len(pe.__data__)
    broken = []

    def span(s):
        vs = s.Misc_VirtualSize or s.SizeOfRawData
        return (vs + oh.SectionAlignment - 1) // oh.SectionAlignment * oh.SectionAlignment

    memory = ((oh.SizeOfHeaders + oh.SectionAlignment - 1) // oh.SectionAlignment *
              oh.SectionAlignment)
    file_end = oh.SizeOfHeaders
    for s in pe.sections:
        if s.VirtualAddress != memory:
            broken.append(f"section {s.Name} at {s.VirtualAddress:#x}, expected {memory:#x}")
        memory = s.VirtualAddress + span(s)
        if s.SizeOfRawData:
            if s.PointerToRawData != file_end:
                broken.append(f"raw data of {s.Name} at {s.PointerToRawData:#x}, "
                              f"expected {file_end:#x}")
            file_end = s.PointerToRawData + s.SizeOfRawData
    if oh.SizeOfImage != memory:
        broken.append(f"SizeOfImage {oh.SizeOfImage:#x}, the sections end at {memory:#x}")
    if size != file_end:
        broken.append(f"{size} bytes where the sections end at {file_end}")
    for index, d in enumerate(oh.DATA_DIRECTORY):
        if index == 4 or d.VirtualAddress == 0:
            continue
        if d.VirtualAddress + d.Size <= oh.SizeOfHeaders:
            continue
        if not any(s.VirtualAddress <= d.VirtualAddress and
                   d.VirtualAddress + d.Size <= s.VirtualAddress + span(s) for s in pe.sections):
            broken.append(f"data directory {index} outside every section")
    if oh.CheckSum and oh.CheckSum != pe.generate_checksum():
        broken.append("wrong checksum")
    return broken


def ordered(entries):
    def rank(k):
        return (0, k.upper(), 0) if isinstance(k, str) else (1, "", k)
    return sorted(entries, key=lambda e: (rank(e[0]), rank(e[1]), rank(e[2])))


class AgainstPefile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(OPTIONS.workdir, exist_ok=True)
        cls.present = []
        for index, path in enumerate(OPTIONS.files):
            if os.path.exists(path):
                cls.present.append((index, path))
            else:
                print(f"skip {path}: not present", file=sys.stderr)

    def assert_same_view(self, path, ours, theirs):
        for part in PARTS:
            with self.subTest(path=path, part=part):
                self.assertEqual(ours[part], theirs[part], "the library's, then pefile's")

    def test_some_file_is_present(self):
        self.assertTrue(self.present, "none of the files to compare is present")

    def test_the_library_reads_what_pefile_reads(self):
        for _, path in self.present:
            self.assert_same_view(path, library_view(OPTIONS.pe_dump, path), pefile_view(path))

    def test_the_stubs_keep_the_loaders_rules(self):
        for _, path in self.present:
            if os.path.basename(path) == "OstrelSetup.exe":
                with self.subTest(path):
                    self.assertEqual(loader_rule_failures(path), [])

    def test_align_keeps_what_pefile_reads(self):
        """`stubtool align` on each file: refused, or a result pefile finds sound and the same."""
        if not OPTIONS.stubtool:
            self.skipTest("run with --stubtool")
        for index, path in self.present:
            with self.subTest(path):
                self.check_aligned(path, os.path.join(OPTIONS.workdir, f"aligned-{index}.exe"))

    def check_aligned(self, path, out):
        run = subprocess.run([OPTIONS.stubtool, "align", path, "-o", out], capture_output=True,
                             text=True)
        if run.returncode != 0:
            print(f"{path}: align refuses it: {run.stderr.strip()}", file=sys.stderr)
            return
        self.assertEqual(loader_rule_failures(out), [], "the loader's rules")
        before, after = pefile.PE(path, fast_load=True), pefile.PE(out, fast_load=True)
        memory = [[s.Name, s.VirtualAddress, s.Misc_VirtualSize] for s in before.sections]
        self.assertEqual(memory,
                         [[s.Name, s.VirtualAddress, s.Misc_VirtualSize] for s in after.sections],
                         "the memory image changed")
        self.assertEqual(pefile_view(path, hashed=True)["resources"],
                         pefile_view(out, hashed=True)["resources"], "the resources changed")
        rva = after.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress
        holder = [s for s in after.sections if s.contains_rva(rva)]
        self.assertTrue(holder, "no section holds the resources")
        self.assertEqual(holder[0].PointerToRawData % 4096, 0,
                         "the resource section is not at a page multiple")

    def test_pefile_reads_the_written_resource_section(self):
        sample = os.path.join(OPTIONS.workdir, "written-resources.exe")
        given = json.loads(subprocess.run([OPTIONS.pe_dump, "--sample", sample], check=True,
                                          capture_output=True, text=True).stdout)
        self.assertEqual(pefile_view(sample, hashed=True)["resources"], ordered(given),
                         "pefile does not read the entries in the loader's order")
        self.assert_same_view(sample, library_view(OPTIONS.pe_dump, sample), pefile_view(sample))


def options():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pe_dump", help="tests/oracle's pe_dump")
    parser.add_argument("workdir", help="where the aligned and written files go")
    parser.add_argument("--stubtool", help="align each file with this stubtool too")
    parser.add_argument("files", nargs="+", metavar="FILE", help="a PE file to compare")
    return parser


def prepare(options):
    global OPTIONS
    OPTIONS = options


if __name__ == "__main__":
    sys.exit(unittest_runner.run(options(), prepare))
