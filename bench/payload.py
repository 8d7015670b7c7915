#!/usr/bin/env python3
"""The benchmark's payloads.

  payload.py generate --total BYTES --setup PROGRAM --out DIR
      DIR/files/ holds the setup program and generated data files that make BYTES in all;
      DIR/payload.list names them for the stub's packer and DIR/nsis-files.nsh for makensis.
  payload.py baseline --program EXE --list LIST --files DIR --out EXE
      A copy of the baseline program with the listed files appended as its overlay.

The data is the same at every run: a fixed seed drives every choice. Half of the files are
random bytes (like images and archives, which no compressor shrinks), half are text made
of invented words (about 3:1 under zlib), so the compressing installer has real work.
"""
import argparse
import pathlib
import random
import shutil
import struct
import sys

SEED = 7345
DATA_FILE_COUNT = 39
TEXT_CORPUS_BYTES = 1 << 20

# The baseline's overlay, as bench/baseline_overlay.h lays it out: the files' bytes back
# to back, an index entry per file (u64 offset from the start of the program file, u64
# size, u16 name length, the name) and a 16-byte trailer (u64 offset of the index, u32
# file count, the magic).
OVERLAY_MAGIC = b"bOVL"


def file_sizes(total, count, rng):
    """`count` sizes of a skewed spread (a few large files, many small) adding up to `total`."""
    weights = [rng.lognormvariate(0.0, 1.2) for _ in range(count)]
    scale = total / sum(weights)
    sizes = [int(weight * scale) for weight in weights]
    sizes[0] += total - sum(sizes)
    return sizes


def text_corpus(rng):
    syllables = ["ka", "lo", "mi", "ne", "sto", "ra", "vel", "un", "tor", "is", "an", "be",
                 "ex", "qu", "zo", "par", "ti", "gen", "da", "wen", "op", "sel", "mur", "fi"]
    words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4)))
             for _ in range(3000)]
    lines = []
    size = 0
    while size < TEXT_CORPUS_BYTES:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(5, 15))).capitalize() + ".\n"
        lines.append(line)
        size += len(line)
    return "".join(lines).encode("ascii")


def text_bytes(size, corpus, rng):
    """`size` bytes of text: runs of the corpus taken from random places."""
    pieces = []
    left = size
    while left > 0:
        length = min(left, rng.randint(4096, 65536))
        start = rng.randrange(len(corpus) - length) if length < len(corpus) else 0
        pieces.append(corpus[start:start + length])
        left -= length
    return b"".join(pieces)


def generate(args):
    out = pathlib.Path(args.out)
    files = out / "files"
    if files.exists():
        shutil.rmtree(files)
    files.mkdir(parents=True)
    setup = pathlib.Path(args.setup)
    shutil.copyfile(setup, files / setup.name)
    data_total = args.total - setup.stat().st_size
    if data_total < DATA_FILE_COUNT:
        sys.exit(f"payload.py: a total of {args.total} bytes does not hold the setup program")
    rng = random.Random(SEED)
    corpus = text_corpus(rng)
    names = [setup.name]
    for index, size in enumerate(file_sizes(data_total, DATA_FILE_COUNT, rng)):
        if index % 2 == 0:
            name, data = f"data{index:02d}.bin", rng.randbytes(size)
        else:
            name, data = f"page{index:02d}.txt", text_bytes(size, corpus, rng)
        (files / name).write_bytes(data)
        names.append(name)
    (out / "payload.list").write_text("".join(name + "\n" for name in names))
    nsis_lines = "".join(f'File "{(files / name).resolve()}"\n' for name in names)
    (out / "nsis-files.nsh").write_text(nsis_lines)


def append_overlay(args):
    names = [line.strip() for line in pathlib.Path(args.list).read_text().splitlines()]
    names = [name for name in names if name and not name.startswith("#")]
    out = pathlib.Path(args.out)
    shutil.copyfile(args.program, out)
    index = bytearray()
    with open(out, "ab") as program:
        for name in names:
            data = (pathlib.Path(args.files) / name).read_bytes()
            encoded = name.encode("ascii")
            index += struct.pack("<QQH", program.tell(), len(data), len(encoded)) + encoded
            program.write(data)
        index_offset = program.tell()
        program.write(index)
        program.write(struct.pack("<QI", index_offset, len(names)) + OVERLAY_MAGIC)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    gen = commands.add_parser("generate")
    gen.add_argument("--total", type=int, required=True)
    gen.add_argument("--setup", required=True)
    gen.add_argument("--out", required=True)
    gen.set_defaults(run=generate)
    base = commands.add_parser("baseline")
    base.add_argument("--program", required=True)
    base.add_argument("--list", required=True)
    base.add_argument("--files", required=True)
    base.add_argument("--out", required=True)
    base.set_defaults(run=append_overlay)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
