#!/usr/bin/env python3
"""Chooses the register accesses a fault sweep fails, by site, from a clean
run's rc522-sim trace (read at run time, so a program that changes its
accesses is sampled by its new ones).

Usage: sweep_sites.py TRACE [--mode all|sites|first-polls] [--offset N] [--stride S] [--report]

Prints the 1-based numbers of the accesses to fail, one a line.

  all          every access (with --stride S: 1, 1+S, 1+2S, ...)
  sites        a busy-wait run (three or more consecutive accesses of one kind
               to one register: a loop polling a bit, or a FIFO drained byte by
               byte) has its first, second and last access failed, and the one
               at position 3+N of the run (N = --offset, a different one per
               build, so that the builds together cover more of the middle);
               every other access is failed
  first-polls  as sites, but of the accesses that share a site (see below)
               only the first two and the last are failed: for a service that
               polls the same card many times in one run

A site is what tells one access of the code from another in the trace: its
kind and register, its place in a busy-wait run, the last frame the chip sent
to a card (the "PCD -> ..." line) and how many accesses (busy-wait runs
counted once) came after that frame.

--report prints, instead of the numbers, one line: the accesses, the sites,
the accesses chosen and the sites they reach, and what a stride of every
S-th access (--stride, default 8) would reach.
"""
import argparse
import sys


def parse(path):
    accesses = []  # (kind, register, frame context)
    frame = "start"
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(("R ", "W ")):
                parts = line.split()
                accesses.append((parts[0], parts[1], frame))
            elif line.startswith("PCD -> "):
                frame = line.split()[2]
    return accesses


def sites(accesses):
    """Role in a busy-wait run and site key of every access."""
    n = len(accesses)
    role = [""] * n
    pos_in_run = [0] * n
    i = 0
    while i < n:
        j = i
        while j + 1 < n and accesses[j + 1][:2] == accesses[i][:2]:
            j += 1
        length = j - i + 1
        for k in range(i, j + 1):
            pos_in_run[k] = k - i
            if length < 3:
                role[k] = "single" if length == 1 else ("first" if k == i else "second")
            else:
                role[k] = "first" if k == i else "second" if k == i + 1 else "last" if k == j else "middle"
        i = j + 1
    keys = []
    since = 0
    last_frame = None
    for k, (kind, reg, frame) in enumerate(accesses):
        if frame != last_frame:
            since, last_frame = 0, frame
        elif role[k] in ("single", "first"):
            since += 1
        # the middle of a run is one site: which iteration fails is the offset's choice
        r = role[k] if role[k] != "middle" else "middle"
        keys.append((kind, reg, r, frame, since))
    return role, pos_in_run, keys


def choose(accesses, mode, offset, stride):
    n = len(accesses)
    if mode == "all":
        return list(range(0, n, stride))
    role, pos, keys = sites(accesses)
    chosen = [k for k in range(n) if role[k] != "middle" or pos[k] == 2 + offset]
    if mode == "first-polls":
        seen = {}
        for k in chosen:
            seen.setdefault(keys[k], []).append(k)
        keep = set()
        for ks in seen.values():
            keep.update(ks[:2])
            keep.add(ks[-1])
        chosen = sorted(keep)
    return chosen


def main():
    ap = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].removeprefix("Usage: "))
    ap.add_argument("trace")
    ap.add_argument("--mode", choices=("all", "sites", "first-polls"), default="all")
    ap.add_argument("--offset", type=int, default=0)
    ap.add_argument("--stride", type=int, default=0)
    ap.add_argument("--report", action="store_true")
    a = ap.parse_args()
    accesses = parse(a.trace)
    if a.report:
        _, _, keys = sites(accesses)
        chosen = choose(accesses, a.mode, a.offset, max(a.stride, 1))
        s = a.stride if a.stride > 1 else 8
        by_stride = {keys[k] for k in range(0, len(accesses), s)}
        print(f"{len(accesses)} accesses at {len(set(keys))} sites; {len(chosen)} chosen ({a.mode}) reach "
              f"{len({keys[k] for k in chosen})} sites; every {s}th access would reach {len(by_stride)}")
        return 0
    for k in choose(accesses, a.mode, a.offset, max(a.stride, 1)):
        print(k + 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
