#!/usr/bin/env python3
"""How long making a stub takes, against copying the same files with cp.

  stub_build_bench.py --stubtool TOOL --template EXE --windres WINDRES --size LABEL=BYTES ...
                      [--entries COUNT ...] --runs N --work DIR --markdown FILE

For each payload size it generates the benchmark's payload (bench/payload.py), then runs the
candidates in turn, A B C A B C ..., so that load from other work falls on each alike:
  cp       cp -R of the payload's files into a new directory (the baseline);
  build    stubtool build of the template with the payload;
  pack+rc  the way stubs were made before: stubtool pack and windres of the resource script
           (the link that followed is not counted).
Each run's wall time is taken here, its CPU time (user + system) and peak resident memory
by GNU time.
The ratios are taken pair by pair (build against the cp run just before it) and given as
median, lowest and highest, with the cost per added MB between the sizes.
With --entries, builds of COUNT one-byte files each (64,536 is the most a stub holds) give
the cost per entry, which stays flat when the build's work is linear in its entries.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def run(command):
    """Wall seconds, CPU seconds and peak resident KiB of one command. GNU time reports the
    command's own memory (wait4 in this process would count the forked interpreter too)."""
    with tempfile.NamedTemporaryFile("r") as usage, open(os.devnull, "wb") as null:
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", usage.name] + command,
                                stdin=subprocess.DEVNULL, stdout=null, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        if result.returncode != 0:
            sys.exit(f"stub_build_bench: {command[0]} failed: {result.stderr.decode()}")
        user, system, peak = usage.read().split()
    return wall, float(user) + float(system), int(peak)


def generate(work: Path, label: str, total: int, template: str) -> Path:
    payload = work / label
    if not (payload / "payload.list").exists():
        subprocess.run([sys.executable, str(Path(__file__).parent / "payload.py"), "generate",
                        "--total", str(total), "--setup", template, "--out", str(payload)],
                       check=True, stdin=subprocess.DEVNULL)
    return payload


def candidates(args, payload: Path, out: Path):
    files = payload / "files"
    stub = out / "stub.exe"
    packed = out / "packed"

    def cp():
        shutil.rmtree(out / "copy", ignore_errors=True)
        return run(["cp", "-R", str(files), str(out / "copy")])

    def build():
        stub.unlink(missing_ok=True)  # as cp's copy, the output is new
        return run([args.stubtool, "build", "--template", args.template, "--list",
                    str(payload / "payload.list"), "--search", str(files), "-o", str(stub)])

    def pack_rc():
        shutil.rmtree(packed, ignore_errors=True)
        first = run([args.stubtool, "pack", "--list", str(payload / "payload.list"), "--search",
                     str(files), "--out", str(packed)])
        second = run([args.windres, str(packed / "payload.rc"), "-O", "coff", "-o",
                      str(packed / "payload.o")])
        return first[0] + second[0], first[1] + second[1], max(first[2], second[2])

    return [("cp", cp), ("build", build), ("pack+rc", pack_rc)]


def generate_entries(work: Path, count: int) -> Path:
    folder = work / f"entries-{count}"
    if not (folder / "payload.list").exists():
        (folder / "files").mkdir(parents=True, exist_ok=True)
        names = [f"f{i:05d}.bin" for i in range(count)]
        for name in names:
            (folder / "files" / name).write_bytes(b"x")
        (folder / "payload.list").write_text("\n".join(names) + "\n", encoding="utf-8")
    return folder


def measure_entries(args, count: int):
    """Wall seconds, CPU seconds and peak KiB of each build of `count` entries."""
    folder = generate_entries(Path(args.work), count)
    stub = folder / "stub.exe"
    runs = []
    for _ in range(args.runs + 1):  # the first run only warms the page cache
        stub.unlink(missing_ok=True)
        runs.append(run([args.stubtool, "build", "--template", args.template, "--list",
                         str(folder / "payload.list"), "--search", str(folder / "files"), "-o",
                         str(stub)]))
    stub.unlink(missing_ok=True)
    return runs[1:]


def entry_lines(args):
    lines = ["", f"**Making a stub of many entries: one-byte files, median (lowest to highest) of "
                 f"{args.runs} runs**", "",
             "| entries | build (s) | build CPU (s) | CPU per entry (us) | peak MB |",
             "|---|---|---|---|---|"]
    for count in args.entries:
        runs = measure_entries(args, count)
        cpu = statistics.median(r[1] for r in runs)
        lines.append(f"| {count} | {spread([r[0] for r in runs])} | {cpu:.3f} | "
                     f"{1e6 * cpu / count:.1f} | {max(r[2] for r in runs) / 1024:.1f} |")
    return lines


def spread(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f} to {max(values):.3f})"


def measure(args, label: str, total: int):
    payload = generate(Path(args.work), label, total, args.template)
    out = Path(args.work) / f"{label}-out"
    out.mkdir(parents=True, exist_ok=True)
    results = {name: [] for name, _ in candidates(args, payload, out)}
    for _ in range(args.runs + 1):  # the first round only warms the page cache
        for name, candidate in candidates(args, payload, out):
            results[name].append(candidate())
    for name in results:
        results[name] = results[name][1:]
    shutil.rmtree(out, ignore_errors=True)
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--stubtool", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--size", action="append", required=True, help="LABEL=BYTES")
    parser.add_argument("--entries", type=int, action="append", default=[],
                        help="also build a payload of COUNT one-byte files")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", required=True)
    parser.add_argument("--markdown", required=True)
    args = parser.parse_args()

    sizes = [(label, int(total)) for label, total in (s.split("=") for s in args.size)]
    measured = {label: measure(args, label, total) for label, total in sizes}
    lines = [f"**Making a stub: seconds, median (lowest to highest) of {args.runs} paired runs, "
             "candidates in turn; peak resident memory in MB**", "",
             "| payload | cp (s) | stubtool build (s) | pack + windres (s) | build/cp, pair by pair "
             "| build CPU (s) | cp CPU (s) | build peak MB | pack + windres peak MB |",
             "|---|---|---|---|---|---|---|---|---|"]
    for label, results in measured.items():
        walls = {name: [r[0] for r in runs] for name, runs in results.items()}
        cpus = {name: [r[1] for r in runs] for name, runs in results.items()}
        peaks = {name: max(r[2] for r in runs) / 1024 for name, runs in results.items()}
        ratios = [b / a for a, b in zip(walls["cp"], walls["build"])]
        lines.append(f"| {label} | {spread(walls['cp'])} | {spread(walls['build'])} | "
                     f"{spread(walls['pack+rc'])} | {spread(ratios)} | "
                     f"{statistics.median(cpus['build']):.3f} | {statistics.median(cpus['cp']):.3f} | "
                     f"{peaks['build']:.1f} | {peaks['pack+rc']:.1f} |")
    if len(sizes) >= 2:
        (small, small_bytes), (large, large_bytes) = sizes[0], sizes[-1]
        added = (large_bytes - small_bytes) / (1 << 20)
        per_mb = {}
        for name in ("cp", "build"):
            pairs = zip(measured[small][name], measured[large][name])
            per_mb[name] = [1000 * (b[0] - a[0]) / added for a, b in pairs]
        ratios = [b / a for a, b in zip(per_mb["cp"], per_mb["build"]) if a > 0]
        lines += ["", f"Cost per added MB from {small} to {large}: stubtool build "
                      f"{statistics.median(per_mb['build']):.2f} ms, cp "
                      f"{statistics.median(per_mb['cp']):.2f} ms; ratio pair by pair "
                      f"{spread(ratios) if ratios else 'n/a'}."]
    if args.entries:
        lines += entry_lines(args)
    text = "\n".join(lines) + "\n"
    Path(args.markdown).write_text(text, encoding="utf-8")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
