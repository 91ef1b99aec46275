#!/usr/bin/env python3
"""Print the benchmark's markdown table from the results run.sh collected.

    table.py RESULTS

Each line of RESULTS is tab-separated, one of
    run  ROW CPUS CACHE COPIER MICROSECONDS RSS_KIB STATUS FAITHFUL REWRITTEN
    sys  ROW COPIER CALLS_PER_FILE
Rows keep the order in which their first run appears; within a row group the
ratios are the copier's median over cp's and over rsync's.  REWRITTEN is "-" but for a
re-run over an existing copy.
"""
import statistics
import sys


def joined(values):
    """The distinct values in order of appearance, joined by " / "."""
    out = []
    for v in values:
        if v not in out:
            out.append(v)
    return " / ".join(out)


def main():
    groups, syscalls = {}, {}
    with open(sys.argv[1]) as f:
        for line in f:
            kind, *fields = line.rstrip("\n").split("\t")
            if kind == "sys":
                syscalls[(fields[0], fields[1])] = fields[2]
                continue
            row, cpus, cache, copier, micros, rss, status, faithful, rewritten = fields
            runs = groups.setdefault((row, cpus, cache), {}).setdefault(copier, [])
            verdict = faithful if status == "0" else f"exit {status}; {faithful}"
            runs.append((int(micros) / 1e6, int(rss or 0), verdict, rewritten))

    print("| workload | CPUs | cache | copier | median s | ratio to cp | ratio to rsync "
          "| peak RSS MiB | syscalls/file | rewritten | faithful |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|---|---|")
    for (row, cpus, cache), copiers in groups.items():
        medians = {c: statistics.median(r[0] for r in runs) for c, runs in copiers.items()}
        for copier, runs in copiers.items():
            ratio = {base: f"{medians[copier] / medians[base]:.2f}" if medians.get(base) else "-"
                     for base in ("cp", "rsync")}
            rss = max(r[1] for r in runs) / 1024
            calls = "-"
            if cpus.startswith("all") and cache == "warm":
                calls = syscalls.get((row, copier), "-")
            print(f"| {row} | {cpus} | {cache} | {copier} | {medians[copier]:.3f} | {ratio['cp']} | {ratio['rsync']} "
                  f"| {rss:.1f} | {calls} | {joined(r[3] for r in runs)} "
                  f"| {joined(r[2] for r in runs)} |")


if __name__ == "__main__":
    main()
