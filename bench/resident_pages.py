#!/usr/bin/env python3
"""The memory a set of processes holds together: every physical page resident in any of them,
counted once, whether it is private, shared between them (a library mapped by all three of the
app's processes) or shared with programs outside the set. A sum of RSS counts a page once per
process that maps it; a sum of PSS splits pages shared with outside programs. Reads
/proc/PID/pagemap, whose frame numbers only root sees.

    resident_pages.py PID [PID...]   prints the total in KiB
"""
import array
import os
import sys

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
FRAME = (1 << 55) - 1
CHUNK = 8192  # pagemap entries read at a time


def resident_ranges(pid):
    """(start, end) of each mapping that has resident pages, from smaps."""
    ranges, current = [], None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                lo, hi = first.split("-")
                current = (int(lo, 16), int(hi, 16))
            elif first == "Rss:" and current and int(line.split()[1]) > 0:
                ranges.append(current)
    return ranges


def frames(pid):
    found = set()
    fd = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
    try:
        for start, end in resident_ranges(pid):
            page = start // PAGE
            last = end // PAGE
            while page < last:
                n = min(CHUNK, last - page)
                raw = os.pread(fd, n * 8, page * 8)
                page += n
                if raw == bytes(len(raw)):
                    continue
                entries = array.array("Q")
                entries.frombytes(raw)
                for e in entries:
                    if e & PRESENT:
                        pfn = e & FRAME
                        if pfn == 0:
                            raise PermissionError("pagemap hides frame numbers: run as root")
                        found.add(pfn)
    finally:
        os.close(fd)
    return found


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pages = set()
    for pid in sys.argv[1:]:
        try:
            pages |= frames(pid)
        except FileNotFoundError:
            continue  # gone meanwhile
    print(len(pages) * PAGE // 1024)
    return 0


if __name__ == "__main__":
    sys.exit(main())
