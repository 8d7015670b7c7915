#!/usr/bin/env python3
"""Turns the timing runner's result files into the benchmark's tables and figures.

  report.py --results DIR --size LABEL=BYTES... --stub-pe32 EXE --stub-pe32-no-icon EXE
            --peer-empty EXE [--fixed FILE] [--machine TEXT] [--markdown FILE]
            [--figures DIR]

Each DIR/LABEL.tsv holds the rows of one payload size (see bench/timing_runner.cpp).
Times are medians of the timed runs; memory is the one watched run of each candidate.
--figures draws time.png and memory.png against the payload size (matplotlib).
"""
import argparse
import csv
import pathlib
import statistics
import struct

MIB = 1 << 20
STUB = "stub"
BASELINE = "baseline"
NSIS_STORE = "nsis-store"
PEERS = [NSIS_STORE, "nsis-zlib"]
CANDIDATES = [STUB, BASELINE] + PEERS
STUB_BASELINE_TARGET = 1.15
STUB_PEER_TARGET = 1.0
STUB_SIZE_TARGET = 40960
FLAT_MEMORY_TARGET = MIB
PAGE = 4096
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
        self.by_round = {}
        self.memory = {}
        self.runs = 0
        for _, candidate, kind, run, seconds, _, peak_private, _ in rows:
            if kind == "time":
                times.setdefault(candidate, []).append(float(seconds))
                self.by_round.setdefault(candidate, {})[int(run)] = float(seconds)
                self.runs = max(self.runs, int(run))
            elif kind == "memory" and peak_private:
                self.memory[candidate] = int(peak_private)
        self.median = {name: statistics.median(values) for name, values in times.items()}

    def ratio(self, numerator, denominator):
        if numerator not in self.median or denominator not in self.median:
            return None
        return self.median[numerator] / self.median[denominator]

    def paired_ratios(self, numerator, denominator):
        """The ratio within each round, whose runs followed one another: load from other
        work falls on both alike."""
        mine = self.by_round.get(numerator, {})
        theirs = self.by_round.get(denominator, {})
        return [mine[r] / theirs[r] for r in sorted(mine) if r in theirs and theirs[r] > 0]


def added_cost_ratios(first, last, numerator, denominator):
    """The cost per added MB of one candidate against another's, round by round."""
    ratios = []
    for r in sorted(first.by_round.get(numerator, {})):
        try:
            mine = last.by_round[numerator][r] - first.by_round[numerator][r]
            theirs = last.by_round[denominator][r] - first.by_round[denominator][r]
        except KeyError:
            continue
        if theirs > 0:
            ratios.append(mine / theirs)
    return ratios


def spread_text(values):
    """Median (lowest to highest)."""
    if not values:
        return "-"
    return f"{statistics.median(values):.2f} ({min(values):.2f} to {max(values):.2f})"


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
    for other, target, below in [(BASELINE, STUB_BASELINE_TARGET, False)] + \
                                [(peer, STUB_PEER_TARGET, True) for peer in PEERS]:
        ratio_header += [f"{STUB}/{other}", "pair by pair"]
        for size, row in zip(sizes, ratio_rows):
            row.append(ratio_text(size.ratio(STUB, other), target, below))
            row.append(spread_text(size.paired_ratios(STUB, other)))
    return ("Extraction speed: medians in seconds, from CreateProcessW to the end of the "
            "process, the setup stand-in exiting at once\n\n" + markdown_table(header, rows) +
            f"\n\nRatios (targets: stub/baseline at most {STUB_BASELINE_TARGET}, "
            f"stub/peer below {STUB_PEER_TARGET:g}): of the medians, and within each round "
            "(the candidates run in turn), median (lowest to highest)\n\n" +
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


def pe_sections(path):
    """The headers and each section of a PE file: (name, bytes in the file, content bytes,
    page-alignment padding). The padding is raw data beyond the content rounded up to the
    file alignment: the zeros `stubtool align` adds in front of the resource section."""
    data = pathlib.Path(path).read_bytes()
    pe = struct.unpack_from("<I", data, 60)[0]
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    file_alignment, = struct.unpack_from("<I", data, optional + 36)
    header_size, = struct.unpack_from("<I", data, optional + 60)
    parts = [("headers", header_size, header_size, 0)]
    for index in range(count):
        at = optional + optional_size + 40 * index
        name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
        virtual_size, _, raw_size = struct.unpack_from("<III", data, at + 8)
        if raw_size:
            rounded = -(-virtual_size // file_alignment) * file_alignment
            parts.append((name, raw_size, virtual_size, max(raw_size - rounded, 0)))
    return parts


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
    parts = pe_sections(stub_pe32)
    part_rows = [[name, f"{raw:,}", f"{content:,}", f"{padding:,}" if padding else ""]
                 for name, raw, content, padding in parts]
    part_rows.append(["all", f"{sum(part[1] for part in parts):,}", "",
                      f"{sum(part[3] for part in parts):,}"])
    return ("Size\n\n" + markdown_table(["executable", "bytes"], rows) +
            "\n\nThe PE32 stub without payload by part (bytes; a section's content is its "
            "virtual size, the rest of its bytes the file alignment's rounding and the "
            "padding that puts the resource section at a page multiple)\n\n" +
            markdown_table(["part", "in the file", "content", "of it page-alignment padding"],
                           part_rows))


# The fixed-cost stages as bench/fixed_cost.cpp runs them: one more step per row, then the
# contrasts, each against the full chain.
FIXED_STAGES = [
    ("start", "process start, DLL search restricted, a new directory; with the manifest"),
    ("user32", "+ user32 loaded"),
    ("shell32", "+ shell32 loaded"),
    ("window", "+ the invisible owner window made and destroyed"),
    ("launch", "+ the setup program started through ShellExecuteExW and waited for"),
]
FIXED_CONTRASTS = [
    ("start-no-manifest", "process start and a new directory, without the manifest", "start"),
    ("window-no-manifest", "up to the owner window, without the manifest", "window"),
    ("launch-no-manifest", "all of it without the manifest", "launch"),
    ("createprocess", "all of it with CreateProcessW instead of ShellExecuteExW", "launch"),
]


def fixed_section(path):
    """Medians and fastest runs of the fixed-cost stages, what each step adds to the fastest
    run (the one least disturbed by other work on the machine), and the stub beside them."""
    times = {}
    with open(path, newline="") as table:
        for _, candidate, kind, _, seconds, _, _, _ in csv.reader(table, delimiter="\t"):
            if kind == "time":
                times.setdefault(candidate, []).append(float(seconds))
    fastest = {name: min(values) for name, values in times.items()}

    def row(text, name, added):
        return [text, f"{statistics.median(times[name]):.3f}", f"{fastest[name]:.3f}", added]
    rows = []
    previous = None
    for name, text in FIXED_STAGES:
        added = "" if previous is None else f"{1000 * (fastest[name] - fastest[previous]):+.0f}"
        rows.append(row(text, name, added))
        previous = name
    for name, text, against in FIXED_CONTRASTS:
        rows.append(row(text, name,
                        f"{1000 * (fastest[name] - fastest[against]):+.0f} against {against}"))
    return ("Where the fixed cost goes: the stub's steps that do not depend on the payload, "
            "one more per row, in a program linked as the stub is (bench/fixed_cost.cpp); "
            "seconds, and the milliseconds each step adds to the fastest run\n\n" +
            markdown_table(["step", "median (s)", "fastest (s)", "ms added"], rows))


def goal_text(met):
    return "met" if met else "not met"


def goals_section(sizes, stub_pe32):
    """Each goal with the figures that decide it."""
    rows = []
    stub_bytes = pathlib.Path(stub_pe32).stat().st_size
    rows.append(["PE32 stub without payload at most 40,960 bytes", f"{stub_bytes:,} bytes",
                 goal_text(stub_bytes <= STUB_SIZE_TARGET)])
    large = [size for size in sizes if size.mib >= 64]
    if len(large) >= 2 and all(BASELINE in size.median and STUB in size.median
                               for size in large):
        first, last = large[0], large[-1]

        def per_mib(name):
            return 1000 * (last.median[name] - first.median[name]) / (last.mib - first.mib)
        ratio = per_mib(STUB) / per_mib(BASELINE)
        paired = added_cost_ratios(first, last, STUB, BASELINE)
        rows.append([f"cost per added MB, {first.mib:g} to {last.mib:g} MB, within "
                     f"{STUB_BASELINE_TARGET} times the baseline's",
                     f"{per_mib(STUB):.2f} against {per_mib(BASELINE):.2f} ms: {ratio:.2f}; "
                     f"round by round {spread_text(paired)}",
                     goal_text(ratio <= STUB_BASELINE_TARGET)])
    memory = [size.memory[STUB] for size in sizes if STUB in size.memory]
    if len(memory) >= 2:
        spread = max(memory) - min(memory)
        rows.append([f"peak private memory flat (within 1 MB from {sizes[0].mib:g} to "
                     f"{sizes[-1].mib:g} MB)",
                     f"{min(memory) / MIB:.1f} to {max(memory) / MIB:.1f} MB",
                     goal_text(spread <= FLAT_MEMORY_TARGET)])
    smallest = sizes[0]
    ratio = smallest.ratio(STUB, NSIS_STORE)
    if ratio is not None:
        rows.append([f"at {smallest.mib:g} MB faster than {NSIS_STORE}",
                     f"{smallest.median[STUB]:.3f} against {smallest.median[NSIS_STORE]:.3f} s",
                     goal_text(ratio < STUB_PEER_TARGET)])
    return "Goals\n\n" + markdown_table(["goal", "measured", ""], rows)


def draw_figures(sizes, directory):
    """time.png and memory.png: one line per candidate against the payload size."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    from matplotlib import ticker

    directory = pathlib.Path(directory)
    figures = [("time.png", "median time from start to end (s)", lambda size, name:
                size.median.get(name)),
               ("memory.png", "peak private memory (MB)", lambda size, name:
                size.memory[name] / MIB if name in size.memory else None)]
    for file_name, label, value in figures:
        figure, axes = pyplot.subplots(figsize=(6.4, 4.0), dpi=100)
        for name in CANDIDATES:
            points = [(size.mib, value(size, name)) for size in sizes]
            points = [(x, y) for x, y in points if y is not None]
            if points:
                axes.plot(*zip(*points), marker="o", label=name)
        axes.set_xscale("log")
        axes.set_yscale("log")
        axes.yaxis.set_major_locator(ticker.LogLocator(subs=(1.0, 2.0, 5.0)))
        axes.yaxis.set_major_formatter(ticker.FormatStrFormatter("%g"))
        axes.yaxis.set_minor_formatter(ticker.NullFormatter())
        axes.set_xticks([size.mib for size in sizes])
        axes.set_xticklabels([f"{size.mib:g}" for size in sizes])
        axes.set_xlabel("payload (MB)")
        axes.set_ylabel(label)
        axes.grid(True, which="both", alpha=0.3)
        axes.legend()
        figure.tight_layout()
        figure.savefig(directory / file_name)
        pyplot.close(figure)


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
    parser.add_argument("--figures", help="directory for time.png and memory.png")
    parser.add_argument("--fixed", help="the fixed-cost stages' result file")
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
    if args.fixed:
        sections.append(fixed_section(args.fixed))
    sections += [memory_section(sizes),
                 size_section(args.stub_pe32, args.stub_pe32_no_icon, args.peer_empty),
                 goals_section(sizes, args.stub_pe32)]
    report = "\n\n".join(sections) + "\n"
    print(report, end="")
    if args.markdown:
        pathlib.Path(args.markdown).write_text(report)
    if args.figures:
        draw_figures(sizes, args.figures)


if __name__ == "__main__":
    main()
