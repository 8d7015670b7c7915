#!/usr/bin/env python3
"""Turns the timing runner's result files into the benchmark's tables.

  report.py --results DIR --size LABEL=BYTES... --stub-pe32 EXE --stub-pe32-no-icon EXE
            --peer-empty EXE [--machine TEXT] [--markdown FILE]

Each DIR/LABEL.tsv holds the rows of one payload size (see bench/timing_runner.cpp).
Times are medians of the timed runs; memory is the one watched run of each candidate.
"""
import argparse
import csv
import pathlib
import statistics

MIB = 1 << 20
STUB = "stub"
STUB_4K = "stub-4k"
BASELINE = "baseline"
PEERS = ["nsis-store", "nsis-zlib"]
CANDIDATES = [STUB, STUB_4K, BASELINE] + PEERS
STUB_BASELINE_TARGET = 1.15
STUB_PEER_TARGET = 1.0
# Published figures the size table sets the stub against.
PEER_OFFICIAL_BYTES = "about 34 KB"
SMALL_EXTRACTOR_BYTES = 27648


def read_rows(results, label):
    with open(pathlib.Path(results) / f"{label}.tsv", newline="") as table:
        return list(csv.reader(table, delimiter="\t"))


class SizeResult:
    def __init__(self, label, payload_bytes, rows):
        self.label = label
        self.mib = payload_bytes / MIB
        times = {}
        self.memory = {}
        self.runs = 0
        for _, candidate, kind, run, seconds, _, peak_private, _ in rows:
            if kind == "time":
                times.setdefault(candidate, []).append(float(seconds))
                self.runs = max(self.runs, int(run))
            elif kind == "memory" and peak_private:
                self.memory[candidate] = int(peak_private)
        self.median = {name: statistics.median(values) for name, values in times.items()}

    def ratio(self, numerator, denominator):
        if numerator not in self.median or denominator not in self.median:
            return None
        return self.median[numerator] / self.median[denominator]


def ratio_text(value, target, strictly_below):
    if value is None:
        return "-"
    met = value < target if strictly_below else value <= target
    return f"{value:.2f} {'(met)' if met else '(not met)'}"


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def speed_section(sizes):
    present = [name for name in CANDIDATES if any(name in size.median for size in sizes)]
    header = ["payload", "runs"] + [f"{name} (s)" for name in present]
    rows = [[f"{size.mib:g} MB", str(size.runs)] +
            [f"{size.median[name]:.3f}" if name in size.median else "-" for name in present]
            for size in sizes]
    ratio_header = ["payload"]
    ratio_rows = [[f"{size.mib:g} MB"] for size in sizes]
    for stub in (STUB, STUB_4K):
        for other, target, below in [(BASELINE, STUB_BASELINE_TARGET, False)] + \
                                    [(peer, STUB_PEER_TARGET, True) for peer in PEERS]:
            ratio_header.append(f"{stub}/{other}")
            for size, row in zip(sizes, ratio_rows):
                row.append(ratio_text(size.ratio(stub, other), target, below))
    return ("Extraction speed: medians in seconds, from CreateProcessW to the end of the "
            "process, the setup stand-in exiting at once\n\n" + markdown_table(header, rows) +
            f"\n\nRatios (targets: stub/baseline at most {STUB_BASELINE_TARGET}, "
            f"stub/peer below {STUB_PEER_TARGET:g})\n\n" +
            markdown_table(ratio_header, ratio_rows))


def fit_line(points):
    """Least squares through (x, y): the intercept and the slope."""
    count = len(points)
    mean_x = sum(x for x, _ in points) / count
    mean_y = sum(y for _, y in points) / count
    slope = sum((x - mean_x) * (y - mean_y) for x, y in points) / \
        sum((x - mean_x) ** 2 for x, _ in points)
    return mean_y - slope * mean_x, slope


def growth_section(sizes):
    """Cost per MB at each size, the added cost per added MB between sizes (equal slopes
    mean the time grows linearly with the payload) and a straight line through all sizes:
    the fixed cost of the processes and the cost of each MB."""
    present = [name for name in CANDIDATES if all(name in size.median for size in sizes)]
    header = ["candidate"] + [f"ms/MB at {size.mib:g} MB" for size in sizes] + \
             [f"ms per added MB, {a.mib:g} to {b.mib:g} MB" for a, b in zip(sizes, sizes[1:])] + \
             ["fit: fixed ms", "fit: ms per MB"]
    rows = []
    for name in present:
        row = [name] + [f"{1000 * size.median[name] / size.mib:.2f}" for size in sizes]
        row += [f"{1000 * (b.median[name] - a.median[name]) / (b.mib - a.mib):.2f}"
                for a, b in zip(sizes, sizes[1:])]
        fixed, per_mib = fit_line([(size.mib, size.median[name]) for size in sizes])
        row += [f"{1000 * fixed:.0f}", f"{1000 * per_mib:.2f}"]
        rows.append(row)
    return "Growth with the payload\n\n" + markdown_table(header, rows)


def memory_section(sizes):
    present = [name for name in CANDIDATES if any(name in size.memory for size in sizes)]
    header = ["candidate"] + [f"{size.mib:g} MB payload" for size in sizes]
    rows = [[name] + [f"{size.memory[name] / MIB:.1f} MB" if name in size.memory else "-"
                      for size in sizes] for name in present]
    return ("Peak private bytes (PeakPagefileUsage, polled every millisecond while the "
            "process runs)\n\n" + markdown_table(header, rows))


def size_section(stub_pe32, stub_pe32_no_icon, peer_empty):
    def size_of(path):
        return f"{pathlib.Path(path).stat().st_size:,}"
    rows = [
        ["PE32 stub without payload (string table, manifest, icon)", size_of(stub_pe32)],
        ["PE32 stub without payload and without its icon", size_of(stub_pe32_no_icon)],
        ["NSIS empty silent x86 installer, built here by Debian's makensis",
         size_of(peer_empty)],
        ["NSIS official builds, as its documentation quotes", PEER_OFFICIAL_BYTES],
        ["a small self-extractor, published", f"{SMALL_EXTRACTOR_BYTES:,}"],
    ]
    return "Size\n\n" + markdown_table(["executable", "bytes"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", required=True)
    parser.add_argument("--size", action="append", required=True, metavar="LABEL=BYTES")
    parser.add_argument("--stub-pe32", required=True)
    parser.add_argument("--stub-pe32-no-icon", required=True)
    parser.add_argument("--peer-empty", required=True)
    parser.add_argument("--machine", help="a line on the machine the runs had")
    parser.add_argument("--markdown")
    args = parser.parse_args()
    sizes = []
    for entry in args.size:
        label, payload_bytes = entry.split("=")
        sizes.append(SizeResult(label, int(payload_bytes), read_rows(args.results, label)))
    sizes.sort(key=lambda size: size.mib)
    sections = [args.machine] if args.machine else []
    sections.append(speed_section(sizes))
    if len(sizes) > 1:
        sections.append(growth_section(sizes))
    sections += [memory_section(sizes), size_section(args.stub_pe32, args.stub_pe32_no_icon, args.peer_empty)]
    report = "\n\n".join(sections) + "\n"
    print(report, end="")
    if args.markdown:
        pathlib.Path(args.markdown).write_text(report)


if __name__ == "__main__":
    main()
