#!/usr/bin/env python3
"""stubtool's outputs and inputs as a release engineer's job meets them. One table of
targets crossed with every command that writes (build's stub and depfile, tag set and remove
with -o and in place, align, pack's records): a device, a FIFO or a directory is refused
with exit code 1, a one-line reason and the thing left as it was; a symbolic link is written
through to its end; an existing file is replaced whole. The result keeps the mode of the
template or the input. A build ended by SIGINT or SIGTERM while it writes leaves no new
file and the old stub whole. One table of inputs crossed with every command that reads
(inspect, tag, align, build's template, list and payload file, pack's list): a device that
never ends (/dev/zero), a FIFO with no writer or a directory is refused at once with exit
code 1 and a one-line reason, nothing written. Under wine64 (--wine) stubtool.exe refuses the
device NUL and a directory and replaces an existing file. The devices are nodes made in the test's own
folder (as root), so a fault replaces them and never /dev/null itself. Exits 1 and names
each case that failed."""

import argparse
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from commands_test import Failure, Result, Tool, expect, sign  # noqa: E402

OLD = b"the old file"
TAG = "brand=ACME"
# A payload that takes a build a second or more to write: sparse, so it costs no disk to
# make, and below the 2 GB a stub may reach.
SLOW_PAYLOAD_BYTES = 1536 * 1024 * 1024
# A faulty stubtool would open a FIFO and wait for a reader for ever.
RUN_SECONDS = 120


def run(tool: Tool, args: List[str]) -> Result:
    """As Tool.run, but killed after RUN_SECONDS."""
    with tempfile.TemporaryFile(dir=tool.scratch) as out, \
            tempfile.TemporaryFile(dir=tool.scratch) as err:
        try:
            code = subprocess.call(tool.command + args, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, env=tool.env, timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure(f"stubtool did not end within {RUN_SECONDS} s")
        out.seek(0)
        err.seek(0)
        return Result(code, out.read(), err.read())


class Fixture:
    def __init__(self, args, work: Path):
        self.work = work
        self.dir = work / "outputs"
        self.dir.mkdir()
        self.template = work / "template.exe"
        shutil.copyfile(args.template, self.template)
        os.chmod(self.template, 0o755)
        self.payload = work / "payload"
        self.payload.mkdir()
        (self.payload / "setup.exe").write_bytes(b"MZ setup")
        self.list = work / "payload.list"
        self.list.write_text("setup.exe\n", encoding="utf-8")
        self.stub = work / "stub.exe"
        shutil.copyfile(args.stub, self.stub)
        os.chmod(self.stub, 0o640)
        self.signed = work / "signed.exe"
        sign(Path(args.sign), work / "keys", self.stub, self.signed)
        os.chmod(self.signed, 0o600)
        self.tagged = work / "tagged.exe"
        self.tool = None  # set by main

    def build_args(self, out: Path) -> List[str]:
        return ["build", "--template", str(self.template), "--list", str(self.list),
                "--search", str(self.payload), "-o", str(out)]


# --- The targets ---------------------------------------------------------------------

@dataclass
class Target:
    name: str
    make: Callable[[Path], Optional[Path]]  # makes the target at the path; None: skipped
    refusal: Optional[str]  # the reason stubtool gives, or None when it writes
    windows: bool = False  # also run under wine64
    folder: bool = True  # it stands in a folder, where pack can write its records


def device(minor: int):
    def make(path: Path) -> Optional[Path]:
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, minor))
        except PermissionError:
            return None
        return path
    return make


def fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


def directory(path: Path) -> Path:
    path.mkdir()
    return path


def existing(path: Path) -> Path:
    path.write_bytes(OLD)
    return path


def link_to_existing(path: Path) -> Path:
    existing(path.with_name(path.name + ".end"))
    path.symlink_to(path.name + ".end")
    return path


def link_to_fifo(path: Path) -> Path:
    fifo(path.with_name(path.name + ".end"))
    path.symlink_to(path.name + ".end")
    return path


def link_to_missing(path: Path) -> Path:
    path.symlink_to(path.name + ".end")
    return path


def windows_device(path: Path) -> Path:
    return Path("NUL")


TARGETS = [
    Target("a node of /dev/null", device(3), "it is a device, not a regular file"),
    Target("a node of /dev/full", device(7), "it is a device, not a regular file"),
    Target("a FIFO", fifo, "it is a FIFO, not a regular file"),
    Target("a directory", directory, "it is a directory, not a regular file", windows=True),
    Target("a link to a FIFO", link_to_fifo, "it is a FIFO, not a regular file"),
    Target("an existing file", existing, None, windows=True),
    Target("a link to an existing file", link_to_existing, None),
    Target("a link whose end is missing", link_to_missing, None),
]
WINDOWS_TARGETS = [
    Target("the device NUL", windows_device, "it is a device, not a regular file", windows=True,
           folder=False)]


# --- The commands that write ---------------------------------------------------------

@dataclass
class Writer:
    name: str
    args: Callable[[Fixture, Path], List[str]]
    mode: Optional[int]  # the mode the result must have natively


WRITERS = [
    Writer("build", lambda f, t: f.build_args(t), 0o755),
    Writer("build's depfile",
           lambda f, t: f.build_args(f.dir / "depfile-stub.exe") + ["--depfile", str(t)], None),
    Writer("tag set -o", lambda f, t: ["tag", "set", str(f.signed), TAG, "-o", str(t)], 0o600),
    Writer("tag remove -o", lambda f, t: ["tag", "remove", str(f.tagged), "-o", str(t)], 0o600),
    Writer("align -o", lambda f, t: ["align", str(f.stub), "-o", str(t)], 0o640),
    Writer("pack's record",
           lambda f, t: ["pack", "--list", str(f.list), "--search", str(f.payload), "--out",
                         str(t.parent)], None),
]


# --- The commands that read ----------------------------------------------------------

@dataclass
class Reader:
    name: str
    args: Callable[[Fixture, Path], List[str]]  # the command, reading the input at the path


def payload_list_naming(f: Fixture, path: Path) -> List[str]:
    """A build whose list names the input as its one payload file."""
    listed = f.dir / "names-the-input.list"
    listed.write_text("setup.exe\n" + path.name + "\n", encoding="utf-8")
    return ["build", "--template", str(f.template), "--list", str(listed), "--search",
            str(path.parent), "--search", str(f.payload), "-o", str(f.dir / "out.exe")]


READERS = [
    Reader("inspect", lambda f, p: ["inspect", str(p)]),
    Reader("inspect --check", lambda f, p: ["inspect", str(p), "--check"]),
    Reader("tag show", lambda f, p: ["tag", "show", str(p)]),
    Reader("tag set -o", lambda f, p: ["tag", "set", str(p), TAG, "-o", str(f.dir / "out.exe")]),
    Reader("tag set --in-place", lambda f, p: ["tag", "set", str(p), TAG, "--in-place"]),
    Reader("tag remove -o", lambda f, p: ["tag", "remove", str(p), "-o", str(f.dir / "out.exe")]),
    Reader("align -o", lambda f, p: ["align", str(p), "-o", str(f.dir / "out.exe")]),
    Reader("build's template",
           lambda f, p: ["build", "--template", str(p), "--list", str(f.list), "--search",
                         str(f.payload), "-o", str(f.dir / "out.exe")]),
    Reader("build's list",
           lambda f, p: ["build", "--template", str(f.template), "--list", str(p), "--search",
                         str(f.payload), "-o", str(f.dir / "out.exe")]),
    Reader("build's payload file", payload_list_naming),
    Reader("pack's list", lambda f, p: ["pack", "--list", str(p), "--search", str(f.payload),
                                        "--out", str(f.dir)]),
]

INPUTS = [
    Target("a node of /dev/zero", device(5), "it is a device, not a regular file"),
    Target("a FIFO with no writer", fifo, "it is a FIFO, not a regular file"),
    Target("a directory", directory, "it is a directory, not a regular file", windows=True),
    Target("a link to a FIFO", link_to_fifo, "it is a FIFO, not a regular file"),
]
# A payload list cannot name NUL: its name rule refuses the device names first.
WINDOWS_INPUTS = [
    Target("the device NUL", windows_device, "it is a device, not a regular file", windows=True,
           folder=False)]


def read_input(f: Fixture, target: Target, reader: Reader) -> Optional[str]:
    clear(f)
    path = target.make(f.dir / "input.exe")
    if path is None:
        return "skipped: no right to make device nodes"
    kind_before = kind_of(path)
    result = run(f.tool, reader.args(f, path))
    check_refused(target, path, result, kind_before)
    written = sorted(p.name for p in f.dir.iterdir() if p.name.startswith("out") or
                     p.name.endswith(".rec"))
    expect(not written, f"written from a refused input: {written}")
    expect(not leftovers(f), f"new files left behind: {leftovers(f)}")
    return None


def leftovers(f: Fixture) -> List[str]:
    return sorted(p.name for p in f.dir.iterdir() if p.name.endswith("-new"))


def clear(f: Fixture):
    for p in f.dir.iterdir():
        if p.is_dir() and not p.is_symlink():
            shutil.rmtree(p)
        else:
            p.unlink()


def target_path(f: Fixture, writer: Writer) -> Path:
    # pack names its records itself: the target is the first record's place.
    return f.dir / ("1000.rec" if writer.name == "pack's record" else "out.exe")


def kind_of(path: Path) -> int:
    """What stands at the path: a device, a FIFO, a link, ...; 0 for a Windows device name."""
    return os.lstat(path).st_mode & 0o170000 if path.parent != Path(".") else 0


def check_refused(target: Target, path: Path, result, kind_before: int):
    err = result.err.decode("utf-8", "replace")
    expect(result.code == 1, f"exit code {result.code}, not 1: {err!r}")
    lines = err.splitlines()
    expect(len(lines) == 1 and lines[0].endswith(target.refusal),
           f"stderr is not one line ending {target.refusal!r}: {err!r}")
    expect(kind_of(path) == kind_before, f"{path.name} was replaced")


def check_written(writer: Writer, path: Path, result, kind_before: int, wine: bool):
    err = result.err.decode("utf-8", "replace")
    expect(result.code == 0, f"exit code {result.code}, not 0: {err!r}")
    end = path.resolve()
    data = end.read_bytes()
    expect(data != OLD and len(data) > 0, f"{end.name} was not written")
    expect(kind_of(path) == kind_before, f"{path.name} is no longer what it was (a link stays one)")
    if writer.mode is not None and not wine:
        mode = stat.S_IMODE(os.stat(end).st_mode)
        expect(mode == writer.mode, f"mode {oct(mode)}, not {oct(writer.mode)}")


def run_pair(f: Fixture, target: Target, writer: Writer, wine: bool) -> Optional[str]:
    clear(f)
    path = target.make(target_path(f, writer))
    if path is None:
        return "skipped: no right to make device nodes"
    kind_before = kind_of(path)
    result = run(f.tool, writer.args(f, path))
    if target.refusal is None:
        check_written(writer, path, result, kind_before, wine)
    else:
        check_refused(target, path, result, kind_before)
    expect(not leftovers(f), f"new files left behind: {leftovers(f)}")
    return None


def in_place_through_link(f: Fixture):
    """tag set --in-place on a link: the link stays, its end is tagged and keeps its mode."""
    clear(f)
    end = f.dir / "signed.end"
    shutil.copyfile(f.signed, end)
    os.chmod(end, 0o600)
    link = f.dir / "link.exe"
    link.symlink_to(end.name)
    result = run(f.tool, ["tag", "set", str(link), TAG, "--in-place"])
    expect(result.code == 0, f"exit code {result.code}: {result.err!r}")
    expect(link.is_symlink(), "the link was replaced")
    expect(end.read_bytes() == f.tagged.read_bytes(), "the link's end is not the tagged stub")
    expect(stat.S_IMODE(os.stat(end).st_mode) == 0o600, "the end lost its mode 0600")
    expect(not leftovers(f), f"new files left behind: {leftovers(f)}")


# --- An interrupted build ------------------------------------------------------------

def interrupted_build(f: Fixture, signal_number: int):
    clear(f)
    out = existing(f.dir / "out.exe")
    slow = f.work / "slow"
    slow.mkdir(exist_ok=True)
    big = slow / "big.bin"
    if not big.exists():
        with open(big, "wb") as file:
            file.truncate(SLOW_PAYLOAD_BYTES)
    (slow / "setup.exe").write_bytes(b"MZ setup")
    slow_list = f.work / "slow.list"
    slow_list.write_text("setup.exe\nbig.bin\n", encoding="utf-8")
    args = ["build", "--template", str(f.template), "--list", str(slow_list), "--search",
            str(slow), "-o", str(out)]
    process = subprocess.Popen(f.tool.command + args, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + RUN_SECONDS
    while not leftovers(f) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)
    writing = bool(leftovers(f))
    process.send_signal(signal_number)
    try:
        code = process.wait(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Failure(f"the build did not end within {RUN_SECONDS} s of the signal")
    expect(writing, "the build never wrote a new file that the signal could interrupt")
    expect(code == -signal_number, f"the build ended with {code}, not by the signal")
    expect(out.read_bytes() == OLD, "the old stub was changed")
    expect(not leftovers(f), f"new files left behind: {leftovers(f)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stubtool", required=True)
    parser.add_argument("--wine", action="store_true", help="run stubtool.exe under wine64")
    parser.add_argument("--template", required=True, help="the stub template")
    parser.add_argument("--stub", required=True, help="a built stub, unsigned")
    parser.add_argument("--sign", required=True, help="scripts/sign")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    f = Fixture(args, work)
    f.tool = Tool(args.stubtool, args.wine, work)
    made = run(f.tool, ["tag", "set", str(f.signed), TAG, "-o", str(f.tagged)])
    if made.code != 0:
        print(f"FAIL  cannot make the tagged stub: {made.err!r}")
        return 1
    os.chmod(f.tagged, 0o600)

    checks = []
    targets = [t for t in TARGETS + WINDOWS_TARGETS if t.windows] if args.wine else TARGETS
    for target in targets:
        for writer in WRITERS:
            if writer.name == "pack's record" and not target.folder:
                continue
            checks.append((f"{writer.name} to {target.name}",
                           lambda t=target, w=writer: run_pair(f, t, w, args.wine)))
    inputs = [t for t in INPUTS + WINDOWS_INPUTS if t.windows] if args.wine else INPUTS
    for target in inputs:
        for reader in READERS:
            if reader.name == "build's payload file" and not target.folder:
                continue
            checks.append((f"{reader.name} from {target.name}",
                           lambda t=target, r=reader: read_input(f, t, r)))
    if not args.wine:
        checks.append(("tag set --in-place through a link", lambda: in_place_through_link(f)))
        for number in (signal.SIGINT, signal.SIGTERM):
            checks.append((f"a build ended by {signal.Signals(number).name} while it writes",
                           lambda n=number: interrupted_build(f, n)))
    failures = 0
    for name, check in checks:
        try:
            note = check()
            print(f"ok    {name}" + (f" ({note})" if note else ""))
        except Failure as failure:
            failures += 1
            print(f"FAIL  {name}: {failure}")
    print(f"{len(checks) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
