"""What the tests of stubtool's commands share: stubtool run natively or as stubtool.exe
under wine64, its exit code and output kept; the PE checksum; and a stub signed by
scripts/sign so that its signature can carry a tag."""

import os
import shutil
import struct
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional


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

    def run(self, args: List[str], extra_env: Optional[dict] = None,
            timeout: Optional[float] = None) -> Result:
        """One run; subprocess.TimeoutExpired when it outlasts `timeout` seconds."""
        env = dict(self.env, **(extra_env or {}))
        with tempfile.TemporaryFile(dir=self.scratch) as out, \
                tempfile.TemporaryFile(dir=self.scratch) as err:
            code = subprocess.call(self.command + args, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, env=env, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return Result(code, out.read(), err.read())


def le32(data: bytes, at: int) -> int:
    return struct.unpack_from("<I", data, at)[0]


def checksum_field(image: bytes) -> int:
    """The file offset of the optional header's CheckSum."""
    return le32(image, 60) + 24 + 64


def pe_checksum(image: bytes, field: int) -> int:
    """The PE checksum: the 16-bit words summed with end-around carry, the CheckSum field at
    `field` counting as zero, plus the length."""
    words = image[:field] + bytes(4) + image[field + 4:] + bytes(len(image) % 2)
    total = sum(struct.unpack(f"<{len(words) // 2}H", words))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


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
            field = checksum_field(image)
            struct.pack_into("<I", image, field, pe_checksum(image, field))
            signed.write_bytes(bytes(image))
        return
    raise RuntimeError("no signature length that can carry a tag")
