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
code 1 and a one-line reason, nothing written. Under wine64 (--wine) stubtool.exe refuses
the device NUL and a directory and replaces an existing file. The devices are nodes made in
the test's own folder (as root), so a fault replaces them and never /dev/null itself;
without the right to make them, those cases are skipped. Each pair of a table is a subtest,
named in a failure."""

import argparse
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import unittest_runner  # noqa: E402
from stubtool_support import Result, Tool, sign  # noqa: E402

OLD = b"the old file"
TAG = "brand=ACME"
# A payload that takes a build a second or more to write: sparse, so it costs no disk to
# make, and below the 2 GB a stub may reach.
SLOW_PAYLOAD_BYTES = 1536 * 1024 * 1024
# A faulty stubtool would open a FIFO and wait for a reader for ever.
RUN_SECONDS = 120
# The command line's options, set by prepare().
OPTIONS = None


def run(tool: Tool, args: List[str]) -> Result:
    """As Tool.run, but failing after RUN_SECONDS."""
    try:
        return tool.run(args, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"stubtool did not end within {RUN_SECONDS} s") from None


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
        self.tool = Tool(args.stubtool, args.wine, work)
        self.tagged = work / "tagged.exe"
        made = run(self.tool, ["tag", "set", str(self.signed), TAG, "-o", str(self.tagged)])
        if made.code != 0:
            raise RuntimeError(f"cannot make the tagged stub: {made.err!r}")
        os.chmod(self.tagged, 0o600)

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


# --- Between the runs ----------------------------------------------------------------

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


# --- The tests -----------------------------------------------------------------------

class OutputsAndInputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(OPTIONS.work)
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        cls.wine = OPTIONS.wine
        cls.f = Fixture(OPTIONS, work)

    def make(self, target: Target, path: Path) -> Path:
        made = target.make(path)
        if made is None:
            self.skipTest("no right to make device nodes")
        return made

    def test_every_writer_to_every_target(self):
        targets = [t for t in TARGETS + WINDOWS_TARGETS if t.windows] if self.wine else TARGETS
        for target in targets:
            for writer in WRITERS:
                if writer.name == "pack's record" and not target.folder:
                    continue
                with self.subTest(f"{writer.name} to {target.name}"):
                    self.write_to(target, writer)

    def write_to(self, target: Target, writer: Writer):
        clear(self.f)
        path = self.make(target, target_path(self.f, writer))
        kind_before = kind_of(path)
        result = run(self.f.tool, writer.args(self.f, path))
        if target.refusal is None:
            self.check_written(writer, path, result, kind_before)
        else:
            self.check_refused(target, path, result, kind_before)
        self.assertEqual(leftovers(self.f), [], "new files left behind")

    def test_every_reader_from_every_input(self):
        inputs = [t for t in INPUTS + WINDOWS_INPUTS if t.windows] if self.wine else INPUTS
        for target in inputs:
            for reader in READERS:
                if reader.name == "build's payload file" and not target.folder:
                    continue
                with self.subTest(f"{reader.name} from {target.name}"):
                    self.read_from(target, reader)

    def read_from(self, target: Target, reader: Reader):
        clear(self.f)
        path = self.make(target, self.f.dir / "input.exe")
        kind_before = kind_of(path)
        result = run(self.f.tool, reader.args(self.f, path))
        self.check_refused(target, path, result, kind_before)
        written = sorted(p.name for p in self.f.dir.iterdir() if p.name.startswith("out") or
                         p.name.endswith(".rec"))
        self.assertEqual(written, [], "written from a refused input")
        self.assertEqual(leftovers(self.f), [], "new files left behind")

    def check_refused(self, target: Target, path: Path, result: Result, kind_before: int):
        err = result.err.decode("utf-8", "replace")
        self.assertEqual(result.code, 1, f"exit code: {err!r}")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, f"stderr is not one line: {err!r}")
        self.assertTrue(lines[0].endswith(target.refusal),
                        f"stderr does not end {target.refusal!r}: {err!r}")
        self.assertEqual(kind_of(path), kind_before, f"{path.name} was replaced")

    def check_written(self, writer: Writer, path: Path, result: Result, kind_before: int):
        err = result.err.decode("utf-8", "replace")
        self.assertEqual(result.code, 0, f"exit code: {err!r}")
        end = path.resolve()
        data = end.read_bytes()
        self.assertTrue(data != OLD and len(data) > 0, f"{end.name} was not written")
        self.assertEqual(kind_of(path), kind_before,
                         f"{path.name} is no longer what it was (a link stays one)")
        if writer.mode is not None and not self.wine:
            self.assertEqual(oct(stat.S_IMODE(os.stat(end).st_mode)), oct(writer.mode), "mode")

    def test_tag_set_in_place_through_a_link(self):
        """The link stays, its end is tagged and keeps its mode."""
        if self.wine:
            self.skipTest("natively only: links and modes are the host's")
        clear(self.f)
        end = self.f.dir / "signed.end"
        shutil.copyfile(self.f.signed, end)
        os.chmod(end, 0o600)
        link = self.f.dir / "link.exe"
        link.symlink_to(end.name)
        result = run(self.f.tool, ["tag", "set", str(link), TAG, "--in-place"])
        self.assertEqual(result.code, 0, f"exit code: {result.err!r}")
        self.assertTrue(link.is_symlink(), "the link was replaced")
        self.assertEqual(end.read_bytes(), self.f.tagged.read_bytes(),
                         "the link's end is not the tagged stub")
        self.assertEqual(stat.S_IMODE(os.stat(end).st_mode), 0o600, "the end lost its mode 0600")
        self.assertEqual(leftovers(self.f), [], "new files left behind")

    def test_a_build_ended_by_a_signal_while_it_writes(self):
        if self.wine:
            self.skipTest("natively only: the signals are the host's")
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(number).name):
                self.interrupt_build(number)

    def interrupt_build(self, signal_number: int):
        f = self.f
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
            self.fail(f"the build did not end within {RUN_SECONDS} s of the signal")
        self.assertTrue(writing, "the build never wrote a new file that the signal could "
                        "interrupt")
        self.assertEqual(code, -signal_number, "the build did not end by the signal")
        self.assertEqual(out.read_bytes(), OLD, "the old stub was changed")
        self.assertEqual(leftovers(f), [], "new files left behind")


def options() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stubtool", required=True)
    parser.add_argument("--wine", action="store_true", help="run stubtool.exe under wine64")
    parser.add_argument("--template", required=True, help="the stub template")
    parser.add_argument("--stub", required=True, help="a built stub, unsigned")
    parser.add_argument("--sign", required=True, help="scripts/sign")
    parser.add_argument("--work", required=True)
    return parser


def prepare(options: argparse.Namespace):
    global OPTIONS
    OPTIONS = options


if __name__ == "__main__":
    sys.exit(unittest_runner.run(options(), prepare))
