#!/usr/bin/env python3
"""CRC-16 throughput per buffer size, as speedups over the byte-at-a-time reference.

Reads the JSON of crc16_bench, from Google Benchmark (--benchmark_out=FILE
--benchmark_out_format=json) or from its --plain mode (--out=FILE). Uses the
median aggregates when the run has them, else the median of the single runs.
Every ratio is taken within one run, never across runs.

usage:
  crc16_ratios.py [--base NAME] [LABEL=]RUN.json ...   one table per run, every form as
                                                       its speedup over NAME (default:
                                                       the reference)
  crc16_ratios.py --compare NAME [LABEL=]RUN.json ...  NAME against the reference,
                                                       one column group per run
"""
import json
import statistics
import sys


def load(path):
    with open(path) as f:
        doc = json.load(f)
    medians, singles = {}, {}
    for b in doc.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        parts = (b.get("run_name") or b["name"]).split("/")
        if len(parts) != 3 or parts[0] != "crc16":
            continue
        key = (parts[1], int(parts[2]))
        rate = float(b.get("bytes_per_second", 0))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = rate
        else:
            singles.setdefault(key, []).append(rate)
    rates = {k: statistics.median(v) for k, v in singles.items()}
    rates.update(medians)
    return rates


def size_label(n):
    if n >= 1 << 20:
        return f"{n >> 20} MiB"
    if n >= 1 << 10:
        return f"{n >> 10} KiB"
    return f"{n} B"


def names_of(rates):
    seen = []
    for name, _ in rates:
        if name not in seen:
            seen.append(name)
    # The reference and the project first; the rest in the order measured.
    order = {"reference": 0, "project": 1}
    return sorted(seen, key=lambda x: order.get(x, 2))


def sizes_of(runs):
    return sorted({n for _, rates in runs for _, n in rates})


def per_run(label, rates, base):
    names = names_of(rates)
    if base in names:
        names.remove(base)
        names.insert(0, base)
    sizes = sorted({n for _, n in rates})
    print(f"crc16 [{label}]: {base} in MB/s, every other form as its speedup over it")
    widths = [max(len(n), 9) for n in names]
    print(f"{'size':>8}  " + "  ".join(f"{n:>{w}}" for n, w in zip(names, widths)))
    for n in sizes:
        ref = rates.get((base, n))
        cells = []
        for name, w in zip(names, widths):
            got = rates.get((name, n))
            if got is None or not ref:
                cells.append(f"{'-':>{w}}")
            elif name == base:
                cells.append(f"{got / 1e6:>{w}.1f}")
            else:
                cells.append(f"{got / ref:>{w - 1}.2f}x")
        print(f"{size_label(n):>8}  " + "  ".join(cells))
    print()


def compare(name, runs):
    print(f"crc16: {name} against the byte-at-a-time reference, MB/s (medians)")
    head1 = f"{'':>8}"
    head2 = f"{'size':>8}"
    for label, _ in runs:
        head1 += f" | {label:^30}"
        head2 += f" | {'reference':>10} {name:>10} {'speedup':>8}"
    print(head1)
    print(head2)
    for n in sizes_of(runs):
        line = f"{size_label(n):>8}"
        for _, rates in runs:
            ref, got = rates.get(("reference", n)), rates.get((name, n))
            if ref and got:
                line += f" | {ref / 1e6:10.1f} {got / 1e6:10.1f} {got / ref:7.2f}x"
            else:
                line += f" | {'-':>10} {'-':>10} {'-':>8}"
        print(line)
    print()


def main(argv):
    args = argv[1:]
    target = None
    base = "reference"
    while len(args) >= 2 and args[0] in ("--compare", "--base"):
        if args[0] == "--compare":
            target = args[1]
        else:
            base = args[1]
        args = args[2:]
    if not args or any(a.startswith("-") for a in args):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = []
    for a in args:
        label, _, path = a.rpartition("=")
        if not label:
            label = path.rsplit("/", 1)[-1].removesuffix(".json")
        runs.append((label, load(path)))
    if target:
        compare(target, runs)
    else:
        for label, rates in runs:
            per_run(label, rates, base)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
