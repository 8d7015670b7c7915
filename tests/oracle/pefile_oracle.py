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
import json
import os
import subprocess
import sys

import pefile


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


def compare(name, ours, theirs):
    failures = 0
    for part in ("kind", "machine", "sections", "directories", "resources", "problems"):
        if ours[part] != theirs[part]:
            failures += 1
            print(f"FAIL {name}: {part} differ\n  library: {ours[part]}\n  pefile:  {theirs[part]}")
    return failures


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

    memory = (oh.SizeOfHeaders + oh.SectionAlignment - 1) // oh.SectionAlignment * oh.SectionAlignment
    file_end = oh.SizeOfHeaders
    for s in pe.sections:
        if s.VirtualAddress != memory:
            broken.append(f"section {s.Name} at {s.VirtualAddress:#x}, expected {memory:#x}")
        memory = s.VirtualAddress + span(s)
        if s.SizeOfRawData:
            if s.PointerToRawData != file_end:
                broken.append(f"raw data of {s.Name} at {s.PointerToRawData:#x}, expected {file_end:#x}")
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


def check_rules(path):
    failures = 0
    for what in loader_rule_failures(path):
        failures += 1
        print(f"FAIL {path}: {what}")
    return failures


def check_aligned(stubtool, workdir, path, index):
    """`stubtool align` on the file: refused, or a result pefile finds sound and the same."""
    out = os.path.join(workdir, f"aligned-{index}.exe")
    run = subprocess.run([stubtool, "align", path, "-o", out], capture_output=True, text=True)
    if run.returncode != 0:
        print(f"{path}: align refuses it: {run.stderr.strip()}")
        return 0
    failures = check_rules(out)
    before, after = pefile.PE(path, fast_load=True), pefile.PE(out, fast_load=True)
    memory = [[s.Name, s.VirtualAddress, s.Misc_VirtualSize] for s in before.sections]
    if memory != [[s.Name, s.VirtualAddress, s.Misc_VirtualSize] for s in after.sections]:
        failures += 1
        print(f"FAIL {out}: the memory image changed")
    if pefile_view(path, hashed=True)["resources"] != pefile_view(out, hashed=True)["resources"]:
        failures += 1
        print(f"FAIL {out}: the resources changed")
    rva = after.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress
    holder = [s for s in after.sections if s.contains_rva(rva)]
    if not holder or holder[0].PointerToRawData % 4096:
        failures += 1
        print(f"FAIL {out}: the resource section is not at a page multiple")
    print(f"{path}: aligned, {len(after.sections)} sections")
    return failures


def ordered(entries):
    def rank(k):
        return (0, k.upper(), 0) if isinstance(k, str) else (1, "", k)
    return sorted(entries, key=lambda e: (rank(e[0]), rank(e[1]), rank(e[2])))


def main():
    dump, workdir, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    stubtool = None
    if files[:1] == ["--stubtool"]:
        stubtool, files = files[1], files[2:]
    os.makedirs(workdir, exist_ok=True)
    failures = 0
    compared = 0
    for index, path in enumerate(files):
        if not os.path.exists(path):
            print(f"skip {path}: not present")
            continue
        ours = library_view(dump, path)
        failures += compare(path, ours, pefile_view(path))
        compared += 1
        print(f"{path}: {len(ours['sections'])} sections, {len(ours['resources'])} resources")
        if os.path.basename(path) == "OstrelSetup.exe":
            failures += check_rules(path)
        if stubtool:
            failures += check_aligned(stubtool, workdir, path, index)
    sample = os.path.join(workdir, "written-resources.exe")
    given = json.loads(subprocess.run([dump, "--sample", sample], check=True,
                                      capture_output=True, text=True).stdout)
    if pefile_view(sample, hashed=True)["resources"] != ordered(given):
        failures += 1
        print(f"FAIL written section: pefile does not read {ordered(given)}")
    failures += compare(sample, library_view(dump, sample), pefile_view(sample))
    if compared == 0:
        failures += 1
        print("FAIL: none of the files to compare is present")
    print(f"{compared} files and the written section compared, {failures} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
