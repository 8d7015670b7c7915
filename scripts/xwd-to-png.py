"""Crops an X window dump (ZPixmap, 24 or 32 bits per pixel) and writes it as PNG.

usage: xwd-to-png.py DUMP WIDTHxHEIGHT+X+Y OUT.png   (standard library only)
"""
import re
import struct
import sys
import zlib


def read_dump(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _, _, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32):
        raise SystemExit("unsupported dump: %d bits per pixel" % bits_per_pixel)
    pixels = data[header_size + ncolors * 12:]
    step = bits_per_pixel // 8

    def pixel(x, y):
        at = y * bytes_per_line + x * step
        b = pixels[at:at + step]
        if byte_order == 0:  # LSBFirst: blue, green, red
            return b[2], b[1], b[0]
        return b[step - 3], b[step - 2], b[step - 1]

    return width, height, pixel


def write_png(path, width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\0" + bytes(row) for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


def main():
    dump, geometry, out = sys.argv[1:4]
    w, h, x, y = map(int, re.match(r"(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", geometry).groups())
    width, height, pixel = read_dump(dump)
    x, y = max(x, 0), max(y, 0)
    w, h = min(w, width - x), min(h, height - y)
    rows = [[c for i in range(w) for c in pixel(x + i, y + j)] for j in range(h)]
    write_png(out, w, h, rows)


main()
