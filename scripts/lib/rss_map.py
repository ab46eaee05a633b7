#!/usr/bin/env python3
"""Where a process's resident memory is, by mapping, from /proc/PID/smaps.

    rss_map.py PID            one line: total (and its proportional share: shared pages divided
                              among the processes that map them), then heap / anon / exe / libs
                              in KiB
    rss_map.py PID --libs     the same, then one line per shared object (resident, private)

heap: the brk heap. anon: other anonymous memory (glibc arenas, mmapped blocks, thread stacks,
the main stack). exe: the executable's own mappings and the .bss right after them. libs: every
other file mapping (shared objects, locale files).
"""
import os
import sys


def read(pid):
    exe = os.readlink(f"/proc/{pid}/exe")
    kinds = {"heap": [0, 0], "anon": [0, 0], "exe": [0, 0], "libs": [0, 0]}
    libs = {}
    pss = 0
    kind = path = prev = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                path = fields[5] if len(fields) > 5 else ""
                if path == "" and prev == exe:
                    kind = "exe"
                elif path == "[heap]":
                    kind = "heap"
                elif path == "" or path.startswith("["):
                    kind = "anon"
                elif path == exe:
                    kind = "exe"
                else:
                    kind = "libs"
                prev = path
                continue
            if fields[0] == "Pss:":
                pss += int(fields[1])
            if fields[0] not in ("Rss:", "Private_Clean:", "Private_Dirty:"):
                continue
            kib = int(fields[1])
            slot = 0 if fields[0] == "Rss:" else 1
            kinds[kind][slot] += kib
            if kind == "libs":
                libs.setdefault(os.path.basename(path), [0, 0])[slot] += kib
    return kinds, libs, pss


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pid = sys.argv[1]
    try:
        kinds, libs, pss = read(pid)
    except OSError as e:
        print(f"rss_map: {e}", file=sys.stderr)
        return 1
    total = sum(v[0] for v in kinds.values())
    print(f"total {total} KiB (proportional {pss}): " + ", ".join(f"{k} {v[0]} (private {v[1]})" for k, v in kinds.items()))
    if "--libs" in sys.argv[2:]:
        for name, (rss, private) in sorted(libs.items(), key=lambda kv: -kv[1][0]):
            print(f"  {rss:6d} KiB  private {private:5d}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
