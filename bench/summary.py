#!/usr/bin/env python3
"""One table for the CRC and intake benchmarks, host and target side by side.

usage: summary.py --crc LABEL=CRC.json ... --intake LABEL=INTAKE.json ...
                  [--sizes 1,16,64]

CRC.json from crc16_bench (either mode), INTAKE.json from intake_bench --out.
Every speedup is a ratio within one run; columns of different runs are not
ratios of each other.
"""
import json
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crc16_ratios  # noqa: E402


def labelled(arg):
    label, _, path = arg.rpartition("=")
    return (label or os.path.basename(path).removesuffix(".json")), path


def crc_table(runs):
    print("CRC-16/MODBUS: crc16_modbus over the byte-at-a-time reference (medians, same run)")
    head = f"{'size':>8}"
    for label, _ in runs:
        head += f" | {label + ' MB/s':>14} {'speedup':>8}"
    print(head)
    sizes = sorted({n for _, rates in runs for _, n in rates})
    for n in sizes:
        line = f"{crc16_ratios.size_label(n):>8}"
        for _, rates in runs:
            ref, got = rates.get(("reference", n)), rates.get(("project", n))
            if ref and got:
                line += f" | {got / 1e6:14.1f} {got / ref:7.2f}x"
            else:
                line += f" | {'-':>14} {'-':>8}"
        print(line)
    print()


def intake_table(runs, sizes):
    print("Intake (parse_image_to): median time per MiB; memory of the measuring process in MiB")
    print("  VmHWM = peak resident set (includes the mapped image's page-cache pages),")
    print("  anon = peak private memory sampled during an intake (RssAnon at exit in brackets)")
    head = f"{'image':>7}"
    for label, _ in runs:
        head += f" | {label + ' ms/MiB':>16} {'VmHWM':>7} {'anon':>13}"
    print(head)
    by_size = [{r["size_mib"]: r for r in doc["results"]} for _, doc in runs]
    for s in sizes:
        line = f"{str(s) + ' MiB':>7}"
        for results in by_size:
            r = results.get(s)
            if r is None:
                line += f" | {'-':>16} {'-':>7} {'-':>13}"
                continue
            anon = f"{r['peak_rss_anon_kib'] / 1024:.1f} ({r['rss_anon_kib'] / 1024:.1f})"
            line += f" | {r['ms_per_mib']:16.3f} {r['vmhwm_kib'] / 1024:7.1f} {anon:>13}"
        print(line)
    fits = []
    for label, doc in runs:
        f = doc.get("fit")
        if f:
            fits.append(f"{label}: {f['ms_per_mib']:.3f} ms/MiB {f['intercept_ms']:+.2f} ms,"
                        f" r^2 {f['r2']:.4f}")
    if fits:
        print("  line through all sizes: " + "; ".join(fits))
    print()


def main(argv):
    crc, intake, sizes, mode = [], [], [1, 16, 64], None
    args = argv[1:]
    while args:
        a = args.pop(0)
        if a in ("--crc", "--intake"):
            mode = a
        elif a == "--sizes":
            sizes = [int(x) for x in args.pop(0).split(",")]
        elif mode == "--crc":
            label, path = labelled(a)
            crc.append((label, crc16_ratios.load(path)))
        elif mode == "--intake":
            label, path = labelled(a)
            with open(path) as f:
                intake.append((label, json.load(f)))
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    if crc:
        crc_table(crc)
    if intake:
        intake_table(intake, sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
