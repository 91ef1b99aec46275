#!/usr/bin/env python3
"""Print the benchmark's markdown table from the results run.sh collected.

    table.py RESULTS

Each line of RESULTS is tab-separated, one of
    run  WORKLOAD CPUS CACHE COPIER MICROSECONDS RSS_KIB STATUS FAITHFUL
    sys  WORKLOAD COPIER CALLS_PER_FILE
Rows keep the order in which their first run appears; within a row group the
ratio is the copier's median over cp's median.
"""
import statistics
import sys


def main():
    groups, syscalls = {}, {}
    with open(sys.argv[1]) as f:
        for line in f:
            kind, *fields = line.rstrip("\n").split("\t")
            if kind == "sys":
                syscalls[(fields[0], fields[1])] = fields[2]
                continue
            workload, cpus, cache, copier, seconds, rss, status, faithful = fields
            runs = groups.setdefault((workload, cpus, cache), {}).setdefault(copier, [])
            runs.append((int(seconds) / 1e6, int(rss or 0), int(status), faithful))

    print("| workload | CPUs | cache | copier | median s | ratio to cp | peak RSS MiB | syscalls/file | faithful |")
    print("|---|---|---|---|---:|---:|---:|---:|---|")
    for (workload, cpus, cache), copiers in groups.items():
        medians = {c: statistics.median(t for t, _, _, _ in runs) for c, runs in copiers.items()}
        for copier, runs in copiers.items():
            ratio = f"{medians[copier] / medians['cp']:.2f}" if medians.get("cp") else "-"
            rss = max(r for _, r, _, _ in runs) / 1024
            calls = syscalls.get((workload, copier), "-") if cpus.startswith("all") and cache == "warm" else "-"
            verdicts = []
            for _, _, status, faithful in runs:
                verdict = faithful if status == 0 else f"exit {status}; {faithful}"
                if verdict not in verdicts:
                    verdicts.append(verdict)
            print(f"| {workload} | {cpus} | {cache} | {copier} | {medians[copier]:.3f} | {ratio} | {rss:.1f} "
                  f"| {calls} | {' / '.join(verdicts)} |")


if __name__ == "__main__":
    main()
