#!/usr/bin/env python3
"""Bus accesses per poll cycle: measured from an rc522-sim trace, and the count
that the driver's algorithms give for the steps the cycle went through.

Usage: cycle_counts.py TRACE STDOUT poll|launcher PROBE(0|1)

TRACE is the file of `rc522-sim --trace`, STDOUT the program's output of the
same run.  Prints one line per cycle:
  cycle measured polls fixed derived steps
where polls are the reads of the two busy waits (ComIrqReg in the command
engine, DivIrqReg in the CRC unit), whose number the chip's timing decides,
fixed is what the algorithms give for everything else, and derived = fixed +
polls.  The first cycle also holds the start-up; its line has the start-up
count the algorithms give added to fixed.

The fixed counts, in register accesses (a read-modify-write is two):
  engine, Transceive of n bytes, answer of m bytes read back:
      ComIEnReg 1, clear ComIrqReg 2, Idle 1, flush 2, n FIFO writes, command 1,
      StartSend 2, [polls], StartSend off 2, ErrorReg 1, FIFOLevelReg 1,
      ControlReg 1, m FIFO reads, TStopNow 2, Idle 1  = 20 + n + m
      when the 200 reads run out: no ErrorReg, level, control, answer = 15 + n
  engine, MFAuthent of 12 bytes: 13 + 12 = 25 (no StartSend, no answer)
  CalcCRC over n bytes: clear DivIrqReg 2, Idle 1, flush 2, n writes,
      command 1, [polls], two result reads 2 = 8 + n
  PcdRequest  5 + engine(1, 2)                 = 25   (no answer: 5 + 15 + 1 = 21
                                                        with run-out, 24 with the
                                                        timer and an empty FIFO)
  PcdAnticoll 5 + engine(2, 5) + 2             = 31
  PcdSelect   CRC(7) + 2 + engine(9, 3)        = 46
  PcdAuthState engine MFAuthent + Status2Reg 1 = 26   (wrong key and the reads
                                                        run out: 24)
  PcdRead     CRC(2) + engine(4, 18)           = 49
  version line: ReadRawRC(VersionReg)          = 1
  start-up: PcdReset 7 writes + 7 echo reads, PcdAntennaOn 1 read + 2 = 17,
      plus 2 probe reads in rfid_spi_poll, rfid_i2c_poll, rfid_launcher = 19
"""
import re
import sys

OK_FIXED = {"PcdRequest": 25, "PcdAnticoll": 31, "PcdSelect": 46, "PcdAuthState": 26, "PcdRead": 49}


def trace_cycles(path):
    cycles = {}
    cur = None
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"== cycle (\d+)", line)
            if m:
                cur = int(m.group(1))
                cycles[cur] = {"total": 0, "comirq": 0, "comien": 0, "divirq": 0, "calccrc": 0, "calls": []}
                continue
            if cur is None or not (line.startswith("R ") or line.startswith("W ")):
                continue
            c = cycles[cur]
            c["total"] += 1
            if line.startswith("R ComIrqReg"):
                c["comirq"] += 1
                if c["calls"]:
                    c["calls"][-1] += 1
            elif line.startswith("W ComIEnReg"):
                c["comien"] += 1
                c["calls"].append(-1)  # reads of ComIrqReg in this engine call, less its ClearBitMask read
            elif line.startswith("R DivIrqReg"):
                c["divirq"] += 1
            elif line.startswith("W CommandReg 0x03"):
                c["calccrc"] += 1
    return cycles


def output_cycles(path, kind):
    """The status lines of each cycle, as [(step, status)]."""
    cycles, cur = [], []
    with open(path, errors="replace") as f:
        for line in f:
            m = re.match(r"---(Pcd[A-Za-z]+):([0-9a-f]+)$", line.rstrip("\n"))
            if m:
                cur.append((m.group(1), int(m.group(2), 16)))
            end = line.startswith("Version:") or (kind == "launcher" and line.startswith("---PcdAnticoll snr end:"))
            if end:
                cycles.append((cur, line.startswith("Version:")))
                cur = []
    return cycles


def fixed_count(steps, version_read, calls):
    """calls: the busy-wait reads of each engine call of the cycle, in order
    (one engine call per step)."""
    total = 0
    for i, (step, status) in enumerate(steps):
        ran_out = i < len(calls) and calls[i] >= 200
        if status == 0:
            total += OK_FIXED[step]
        elif step == "PcdRequest":
            # No answer: the reads ran out (200 polls) or the chip's timer ended the wait.
            total += 20 if ran_out else 24
        elif step == "PcdAuthState":
            # Wrong key: the card stays silent; with the reads run out neither
            # ErrorReg nor Status2Reg is read.
            total += 24 if ran_out else 26
        else:
            return None  # a failing step whose count this table does not model
    return total + (1 if version_read else 0)


def main():
    trace, out, kind, probe = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
    tc = trace_cycles(trace)
    oc = output_cycles(out, kind)
    startup = 19 if probe else 17
    for n, (steps, version_read) in enumerate(oc, start=1):
        if n not in tc:
            break
        c = tc[n]
        engine_polls = c["comirq"] - c["comien"]
        polls = engine_polls + c["divirq"] - c["calccrc"]
        fixed = fixed_count(steps, version_read, c["calls"])
        if fixed is None:
            continue
        if n == 1:
            fixed += startup
        label = "+".join(f"{s[3:]}:{v:x}" for s, v in steps) or "-"
        print(n, c["total"], polls, fixed, fixed + polls, label)


if __name__ == "__main__":
    main()
