#!/usr/bin/env python3
"""Prints the SHA-256 Authenticode digest of a PE file the way Windows defines it: the
headers up to SizeOfHeaders (without the checksum and the certificate table's directory
entry), then each section's raw data in file order, then whatever follows the last section
up to the certificate table. osslsigncode hashes the whole file in order instead; the two
agree only when no byte of the file lies outside the headers and the sections' raw data.

  section_digest.py FILE
"""
import hashlib
import struct
import sys


def section_digest(data):
    pe = struct.unpack_from("<I", data, 60)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    plus = struct.unpack_from("<H", data, optional)[0] == 0x20B
    checksum = optional + 64
    certificate_entry = optional + (144 if plus else 128)
    header_size = struct.unpack_from("<I", data, optional + 60)[0]
    table_offset, table_size = struct.unpack_from("<II", data, certificate_entry)
    digest = hashlib.sha256()
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:certificate_entry])
    digest.update(data[certificate_entry + 8:header_size])
    hashed = header_size
    raw = []
    for index in range(sections):
        size, offset = struct.unpack_from("<II", data, optional + optional_size + 40 * index + 16)
        if size:
            raw.append((offset, size))
    for offset, size in sorted(raw):
        digest.update(data[offset:offset + size])
        hashed += size
    end = len(data) - (table_size if table_offset else 0)
    digest.update(data[hashed:end])
    return digest.hexdigest().upper()


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as file:
        print(section_digest(file.read()))
