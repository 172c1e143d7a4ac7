#!/usr/bin/env python3
"""Runs the command blocks of README.md and docs/*.md as a reader would.

Usage: run_blocks.py --source DIR --build DIR --work DIR [--list] [FILE.md...]

A command block is a fenced block whose info string starts with `sh`.  Its
further words are marks; a block with one of these marks is not run here:

  board   needs the reader or a board's devices
  root    needs root or changes the machine (packages, users, services)
  long    runs for many minutes or is a CI stage of its own (full test
          suites, cross builds, benchmarks)

Blocks of other languages (`text`, `toml`, ...) are not commands.  A fenced
block without a language, and an indented code block, are refused: the test
must know what each block is.

A block of another language marked `output` (```text output, ```json output)
that follows a command block is what that command block prints (standard
output and standard error): the test compares the two line by line, with
what changes from run to run masked on both sides (ISO times, process ids,
durations "N ms", "present_ms":N, versions X.Y.Z).

When a block of a file names MQTT_PORT, the blocks of that file run with a
mosquitto broker of their own on a free loopback port, MQTT_PORT in their
environment; it is stopped when they end.

The blocks of one file run in order in one bash (`set -euo pipefail`), in a
fresh copy of the source tree, as if the packages were installed: PATH starts
with a staged installation of the build (`cmake --install BUILD --prefix
WORK/stage/usr`), and the paths /usr/bin/..., /usr/lib/... and /usr/share/...
in the blocks refer to it; `nproc` answers at most 4 (RFID_DOC_JOBS), so
that the builds the blocks make share the machine.  --verbose prints what the
blocks print.  Exit status 0 when every block ran with status 0.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time

SKIP_MARKS = {"board", "root", "long"}
SHELL_LANGS = {"sh", "bash", "shell", "console"}
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*(.*)$")
LIST_ITEM = re.compile(r"^\s*([-*+]|\d+[.)])\s")


def blocks(path):
    """Yields (line, info, text) for every code block of a Markdown file."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    prev_blank = True
    in_list = False
    while i < len(lines):
        line = lines[i]
        m = FENCE.match(line)
        if m:
            indent, fence, info = m.groups()
            start = i + 1
            body = []
            i += 1
            while i < len(lines) and not lines[i].strip().startswith(fence):
                body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
                i += 1
            yield start, info.strip(), "\n".join(body)
            i += 1
            prev_blank = False
            continue
        if line.strip() == "":
            prev_blank = True
            i += 1
            continue
        if LIST_ITEM.match(line):
            in_list = True
        elif not line.startswith(" "):
            in_list = False
        if prev_blank and not in_list and line.startswith("    "):
            yield i + 1, None, line.strip()
        prev_blank = False
        i += 1


MASKS = [
    (re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"), "TIME"),
    (re.compile(r"\bpid \d+"), "pid N"),
    (re.compile(r"\b\d+ ms\b"), "N ms"),
    (re.compile(r'"present_ms":\d+'), '"present_ms":N'),
    (re.compile(r"\b\d+\.\d+\.\d+\b"), "VERSION"),
]


def masked(text):
    lines = []
    for line in text.rstrip("\n").split("\n"):
        for pattern, replacement in MASKS:
            line = pattern.sub(replacement, line)
        lines.append(line.rstrip())
    return lines


def start_broker(work):
    """A mosquitto on a free loopback port: (process, port)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    broker = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    proc = subprocess.Popen([broker, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.1):
                return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.05)
    proc.kill()
    proc.wait()
    raise RuntimeError(f"mosquitto did not listen on 127.0.0.1:{port}")


def stage_paths(text, stage):
    return re.sub(r"(?<![\w./$-])/usr/(bin|sbin|lib|share)/", stage + r"/usr/\1/", text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--list", action="store_true", help="list the blocks and what is done with them, run nothing")
    ap.add_argument("--verbose", action="store_true", help="print what the blocks print")
    ap.add_argument("files", nargs="*")
    args = ap.parse_args()
    source = os.path.realpath(args.source)
    files = args.files or (["README.md"] + sorted(
        os.path.join("docs", f) for f in os.listdir(os.path.join(source, "docs")) if f.endswith(".md")))

    plan = []
    errors = 0
    prev_end = None
    for f in files:
        for line, info, text in blocks(os.path.join(source, f)):
            where = f"{f}:{line}"
            if info is None:
                print(f"FAIL: {where}: an indented code block; fence it with ```sh (a command) or ```text")
                errors += 1
                continue
            words = info.split()
            if not words:
                print(f"FAIL: {where}: a fenced block without a language; say ```sh (a command) or ```text")
                errors += 1
                continue
            if words[0] not in SHELL_LANGS:
                if "output" in words[1:]:
                    if not plan or plan[-1][0] != f or plan[-1][4] is not None or plan[-1][5] != prev_end:
                        print(f"FAIL: {where}: an output block that does not follow a command block")
                        errors += 1
                    else:
                        plan[-1][4] = text
                prev_end = line + text.count("\n") + 1
                continue
            unknown = [w for w in words[1:] if w not in SKIP_MARKS]
            if unknown:
                print(f"FAIL: {where}: unknown mark {' '.join(unknown)} (known: {' '.join(sorted(SKIP_MARKS))})")
                errors += 1
                continue
            skip = [w for w in words[1:] if w in SKIP_MARKS]
            prev_end = line + text.count("\n") + 1
            # [file, where, skip, text, documented output, end line]
            plan.append([f, where, skip, text, None, prev_end])
    if args.list or errors:
        for _, where, skip, _, output, _ in plan:
            print(f"{'skip (' + ' '.join(skip) + ')' if skip else 'run'}: {where}"
                  f"{' (output compared)' if output is not None and not skip else ''}")
        return 1 if errors else 0

    work = os.path.realpath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    stage = os.path.join(work, "stage")
    # Its output (the launcher prefix's warning among it) only when it fails.
    installed = subprocess.run(["cmake", "--install", args.build, "--prefix", stage + "/usr"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if installed.returncode != 0:
        print(installed.stdout)
        print(f"FAIL: cmake --install {args.build} ended with status {installed.returncode}")
        return 1
    # A copy of the source tree as a fresh clone has it: no build folders.
    tree = os.path.join(work, "src")
    ignore = shutil.ignore_patterns(".git", "build", "build-*", "ci-logs", "fuzz-findings", "Testing")
    shutil.copytree(source, tree, ignore=ignore, symlinks=True)
    shims = os.path.join(work, "shims")
    os.makedirs(shims)
    with open(os.path.join(shims, "nproc"), "w") as f:
        f.write('#!/bin/sh\nn=$(/usr/bin/nproc "$@"); m=${RFID_DOC_JOBS:-4}\n'
                '[ "$n" -lt "$m" ] && echo "$n" || echo "$m"\n')
    os.chmod(os.path.join(shims, "nproc"), 0o755)
    env = dict(os.environ)
    env["PATH"] = stage + "/usr/bin:" + stage + "/usr/sbin:" + shims + ":" + env.get("PATH", "/usr/bin:/bin")
    # The builds the blocks make go through ccache when the caller's builds do
    # (CMAKE_<LANG>_COMPILER_LAUNCHER in the environment): its cache stays
    # the caller's, not one in the scratch HOME, and paths under the copied
    # tree hash the same in every run.
    if "ccache" in env.get("CMAKE_CXX_COMPILER_LAUNCHER", "") and shutil.which("ccache"):
        if "CCACHE_DIR" not in env:
            env["CCACHE_DIR"] = subprocess.run(["ccache", "-k", "cache_dir"], stdout=subprocess.PIPE,
                                               text=True).stdout.strip() or os.path.expanduser("~/.cache/ccache")
        env["CCACHE_BASEDIR"] = tree
        env.setdefault("CCACHE_NOHASHDIR", "1")
    env["HOME"] = os.path.join(work, "home")
    os.makedirs(env["HOME"])

    failures = 0
    for f in files:
        script = ["set -euo pipefail"]
        expected = {}
        needs_broker = False
        for ff, where, skip, text, output, _ in plan:
            if ff != f:
                continue
            if skip:
                print(f"skip ({' '.join(skip)}): {where}")
                continue
            script.append(f"echo '== {where}' >&2")
            script.append(stage_paths(text, stage))
            needs_broker = needs_broker or "MQTT_PORT" in text
            if output is not None:
                expected[where] = output
        if len(script) == 1:
            continue
        script.append("echo '== end' >&2")
        run_env = dict(env)
        broker = None
        if needs_broker:
            broker, port = start_broker(work)
            run_env["MQTT_PORT"] = str(port)
        try:
            r = subprocess.run(["bash", "-c", "\n".join(script)], cwd=tree, env=run_env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        finally:
            if broker:
                broker.terminate()
                broker.wait(timeout=10)
        ran = re.findall(r"^== (\S+)$", r.stdout, re.M)
        if r.returncode != 0:
            print(r.stdout[-6000:])
            print(f"FAIL: {f}: the block at {ran[-1] if ran else '?'} ended with status {r.returncode}")
            failures += 1
            continue
        if args.verbose:
            print(r.stdout)
        # What each block printed: the text between its marker and the next one.
        parts = re.split(r"^== (\S+)\n", r.stdout, flags=re.M)
        printed = dict(zip(parts[1::2], parts[2::2]))
        for w in ran:
            if w == "end":
                continue
            if w in expected and masked(printed.get(w, "")) != masked(expected[w]):
                print(f"FAIL: {w}: the block printed (times, pids and durations masked)")
                print("\n".join(masked(printed.get(w, ""))))
                print("where the documentation shows")
                print("\n".join(masked(expected[w])))
                failures += 1
            else:
                print(f"ran: {w}{' (output as documented)' if w in expected else ''}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
