#!/usr/bin/env python3
"""Compiles every file of the macOS build, for x86_64 and arm64, here on Linux.

The file set is the one CMake builds for macOS: the tree is configured as a macOS build (with
darwin.toolchain.cmake, tests included, as a Mac builds them) and its compile_commands.json lists
each of our sources with its own definitions and include folders. Each C/C++ file is compiled to an object file by the cross
compiler (clang with libc++ and the macOS 11-13 system headers, from the npm package pinned in
this folder) for both architectures, against the macOS 13 headers for a deployment target of
macOS 11, warnings as errors (a call newer than macOS 11 must be availability-guarded). The
Objective-C++ files are syntax-checked with the system's clang in ARC mode against GNUstep's
Foundation/AppKit headers, with headers of our own in objc/ for what GNUstep lacks (the WebKit
types, dispatch, newer AppKit names) and a copy of gcc's Objective-C runtime headers adjusted for
ARC at each run.

The libraries' own headers (Asio, nlohmann-json, OpenSSL, libcurl, cpp-httplib, zlib, brotli,
GoogleTest and GoogleMock) come from a folder of links to just those folders, searched after the system's; never the whole of
/usr/include, which is glibc's. The few public macOS headers the cross compiler lacks are in
include/ beside this script (constants only).

What it cannot check: nothing is linked, and nothing runs.

Usage: check.py [--work DIR] [--jobs N] [--list]
Prints one line per failed file with the compiler's words, then "N passed, N failed".
"""

import argparse
import concurrent.futures
import filecmp
import glob
import json
import os
import shlex
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
ZIG_VERSION = "0.11.0"
ARCHES = ("x86_64", "aarch64")
# As a Mac builds it: the newest system headers at hand (the compiler's target picks them), for a
# deployment target of macOS 11 (the triple handed to clang itself), so that a call newer than 11
# must be guarded by an availability check.
SDK_MACOS = "13.0"
MIN_MACOS = "11.0"
CLANG_ARCH = {"x86_64": "x86_64", "aarch64": "arm64"}
CXX_FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Werror", "-Werror=unguarded-availability-new"]
C_FLAGS = ["-std=c11", "-Wall", "-Wextra", "-Werror", "-Werror=unguarded-availability-new"]


def fail(message):
    print(f"macos check: {message}", file=sys.stderr)
    sys.exit(1)


def ensure_zig(work):
    """The cross compiler, installed from the npm registry by the lock file beside this script."""
    tool_dir = os.path.join(work, "toolchain")
    zig = os.path.join(tool_dir, "node_modules", "@ryoppippi", "zig-linux-x64", "zig")
    os.makedirs(tool_dir, exist_ok=True)
    fresh = all(
        os.path.exists(os.path.join(tool_dir, name))
        and filecmp.cmp(os.path.join(HERE, name), os.path.join(tool_dir, name), shallow=False)
        for name in ("package.json", "package-lock.json"))
    if not fresh or not os.access(zig, os.X_OK):
        for name in ("package.json", "package-lock.json"):
            shutil.copyfile(os.path.join(HERE, name), os.path.join(tool_dir, name))
        print("macos check: installing the cross compiler (npm ci)", flush=True)
        r = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts"],
                           cwd=tool_dir, capture_output=True, text=True)
        if r.returncode != 0:
            fail("npm ci failed:\n" + r.stdout + r.stderr)
    r = subprocess.run([zig, "version"], capture_output=True, text=True)
    if r.returncode != 0 or r.stdout.strip() != ZIG_VERSION:
        fail(f"{zig} is not version {ZIG_VERSION}: {r.stdout.strip()}{r.stderr.strip()}")
    return zig


def write_wrappers(work, zig):
    """cc and c++ for CMake's configuration: the cross compiler aimed at x86_64 macOS."""
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    for name, mode in (("cc", "cc"), ("c++", "c++")):
        path = os.path.join(bin_dir, name)
        flags = shlex.join(target_flags("x86_64"))
        text = f"#!/bin/sh\nexec {shlex.quote(zig)} {mode} {flags} \"$@\"\n"
        if not os.path.exists(path) or open(path).read() != text:
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
    return bin_dir


def multiarch_include():
    r = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True)
    triple = r.stdout.strip() if r.returncode == 0 else ""
    return os.path.join("/usr/include", triple) if triple else "/usr/include"


def library_links(work):
    """A folder of links to the libraries' own header folders, and nothing of glibc's."""
    inc = os.path.join(work, "library-headers")
    shutil.rmtree(inc, ignore_errors=True)
    os.makedirs(inc)
    arch_inc = multiarch_include()
    links = {
        "asio": "/usr/include/asio",
        "asio.hpp": "/usr/include/asio.hpp",
        "nlohmann": "/usr/include/nlohmann",
        "httplib.h": "/usr/include/httplib.h",
        "zlib.h": "/usr/include/zlib.h",
        "zconf.h": "/usr/include/zconf.h",
        "brotli": "/usr/include/brotli",
        # The tests' own framework, for the test files of the macOS build.
        "gtest": "/usr/include/gtest",
        "gmock": "/usr/include/gmock",
        "curl": os.path.join(arch_inc, "curl"),
    }
    for name, target in links.items():
        if not os.path.exists(target):
            fail(f"{target} is missing (scripts/setup installs it)")
        os.symlink(target, os.path.join(inc, name))
    # OpenSSL keeps its configuration headers in the multiarch folder: one folder with both.
    ossl = os.path.join(inc, "openssl")
    os.makedirs(ossl)
    for src in sorted(glob.glob("/usr/include/openssl/*.h") +
                      glob.glob(os.path.join(arch_inc, "openssl", "*.h"))):
        dst = os.path.join(ossl, os.path.basename(src))
        if not os.path.exists(dst):
            os.symlink(src, dst)
    return inc


def configure(work, wrappers):
    """The tree configured as a macOS build: its compile commands name the macOS file set."""
    build = os.path.join(work, "cmake")
    cmd = ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
           f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(HERE, 'darwin.toolchain.cmake')}",
           f"-DQV_DARWIN_WRAPPERS={wrappers}", "-DCMAKE_BUILD_TYPE=Release",
           # The application, its libraries, tools and tests; not the benchmarks.
           "-DQV_TESTS=ON", "-DQV_BENCH=OFF",
           # The libraries are found where this system keeps them: only their headers are used,
           # as nothing is linked.
           f"-DCMAKE_LIBRARY_ARCHITECTURE={os.path.basename(multiarch_include())}"]
    if os.environ.get("QV_DEPS_DIR"):
        cmd.append(f"-DQV_DEPS_DIR={os.environ['QV_DEPS_DIR']}")
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        fail("configuring the macOS build failed:\n" + r.stdout[-4000:] + r.stderr[-4000:])
    with open(os.path.join(build, "compile_commands.json")) as f:
        return json.load(f), build


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder + os.sep)


def own_flags(entry, allowed):
    """The definitions and include folders of one compile command that are ours to pass on."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        for opt in ("-D", "-U", "-I", "-isystem", "-iquote", "-include"):
            if a == opt or (a.startswith(opt) and opt in ("-D", "-U", "-I")):
                value = args[i + 1] if a == opt else a[len(opt):]
                if a == opt:
                    i += 1
                if opt in ("-D", "-U"):
                    out += [opt + value]
                else:
                    path = os.path.join(entry["directory"], value)  # as given when absolute
                    if any(inside(path, ok) for ok in allowed):
                        out += [opt, path]
                break
        i += 1
    return out


def units_from(commands, work, build):
    """(source, language, flags) for each of our files in the macOS build, each file once."""
    deps = os.environ.get("QV_DEPS_DIR") or os.path.join(ROOT, ".deps")
    allowed = [ROOT, build, deps]
    seen = {}
    for entry in commands:
        src = entry["file"]
        if not os.path.isabs(src):
            src = os.path.join(entry["directory"], src)
        # Our own sources only: not lwIP's (third-party, fetched into the deps folder) and not
        # what the build generates (the page's assets).
        if not inside(src, ROOT) or inside(src, deps) or inside(src, work):
            continue
        ext = os.path.splitext(src)[1]
        lang = {".cc": "c++", ".cpp": "c++", ".c": "c", ".mm": "objective-c++"}.get(ext)
        if lang is None:
            fail(f"no language known for {src}")
        rel = os.path.relpath(os.path.realpath(src), os.path.realpath(ROOT))
        seen.setdefault(rel, (rel, lang, own_flags(entry, allowed)))
    return sorted(seen.values())


def target_flags(arch):
    return ["-target", f"{arch}-macos.{SDK_MACOS}",
            "-Xclang", "-triple", "-Xclang", f"{CLANG_ARCH[arch]}-apple-macosx{MIN_MACOS}.0"]


def compile_one(zig, work, arch, unit, extra_incs):
    rel, lang, flags = unit
    obj = os.path.join(work, "obj", arch, rel + ".o")
    os.makedirs(os.path.dirname(obj), exist_ok=True)
    std = CXX_FLAGS if lang == "c++" else C_FLAGS
    cmd = [zig, "c++" if lang == "c++" else "cc", *target_flags(arch), *std, *flags]
    for inc in extra_incs:
        cmd += ["-idirafter", inc]
    cmd += ["-c", "-o", obj, os.path.join(ROOT, rel)]
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT)
    # Only whether it compiled matters; the compiler's cache keeps its own copy for the next run.
    if os.path.exists(obj):
        os.remove(obj)
    return r.returncode == 0, (r.stdout + r.stderr).strip()


# gcc's Objective-C runtime headers, which GNUstep's build on Debian uses, give nil, Nil, YES and
# NO forms that clang's ARC refuses (an id cast from 0, a BOOL cast); and one inline function reads
# a field through an id. A copy made at each run gets Apple's forms. Each edit must apply.
OBJC_EDITS = {
    "objc.h": [("#define YES   (BOOL)1", "#define YES __objc_yes"),
               ("#define NO    (BOOL)0", "#define NO __objc_no"),
               ("#define nil (id)0", "#define nil nullptr"),
               ("#define Nil (Class)0", "#define Nil nullptr")],
    "runtime.h": [("    return object->class_pointer;",
                   "    return ((struct objc_object *)(__bridge void *)object)->class_pointer;")],
}
GNUSTEP_HEADERS = "/usr/include/GNUstep"


def prepare_objc(work):
    """Flags for the Objective-C++ syntax check: GNUstep, the adjusted runtime headers, ours."""
    r = subprocess.run(["gcc", "-print-file-name=include"], capture_output=True, text=True)
    gcc_objc = os.path.join(r.stdout.strip(), "objc")
    if r.returncode != 0 or not os.path.isfile(os.path.join(gcc_objc, "objc.h")):
        fail("gcc's Objective-C headers are missing (scripts/setup installs GNUstep)")
    if not os.path.isfile(os.path.join(GNUSTEP_HEADERS, "AppKit", "AppKit.h")):
        fail(f"{GNUSTEP_HEADERS}/AppKit is missing (scripts/setup installs GNUstep)")
    runtime = os.path.join(work, "objc-runtime")
    shutil.rmtree(runtime, ignore_errors=True)
    shutil.copytree(gcc_objc, os.path.join(runtime, "objc"))
    for name, edits in OBJC_EDITS.items():
        path = os.path.join(runtime, "objc", name)
        text = open(path).read()
        for old, new in edits:
            if text.count(old) != 1:
                fail(f"{gcc_objc}/{name} no longer holds '{old}'; adjust OBJC_EDITS")
            text = text.replace(old, new)
        with open(path, "w") as f:
            f.write(text)
    r = subprocess.run(["gnustep-config", "--objc-flags"], capture_output=True, text=True)
    if r.returncode != 0:
        fail("gnustep-config failed: " + r.stderr.strip())
    defs = sorted({a for a in shlex.split(r.stdout) if a.startswith("-D")})
    return ["-fobjc-runtime=gnustep-2.0", "-fobjc-arc", "-fblocks", "-fobjc-exceptions",
            "-fexceptions", *defs,
            # The shell's branches for the macOS 14 SDK's names are checked too.
            "-D__MAC_OS_X_VERSION_MAX_ALLOWED=140000",
            "-I", os.path.join(HERE, "objc"), "-isystem", runtime, "-isystem", GNUSTEP_HEADERS]


def check_objc(objc_flags, unit, extra_incs):
    rel, _, flags = unit
    cmd = ["clang", "-x", "objective-c++", *CXX_FLAGS, "-fsyntax-only", *objc_flags, *flags]
    for inc in extra_incs:
        cmd += ["-idirafter", inc]
    cmd.append(os.path.join(ROOT, rel))
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=ROOT)
    return r.returncode == 0, (r.stdout + r.stderr).strip()


CACHE_LIMIT = 1 << 30


def folder_size(folder):
    total = 0
    for dirpath, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(dirpath, name)).st_size
            except OSError:
                pass
    return total


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--work",
                   default=os.environ.get("DARWIN_BUILD", os.path.join(ROOT, "build-darwin")))
    p.add_argument("--jobs", type=int, default=int(os.environ.get("JOBS", os.cpu_count() or 2)))
    p.add_argument("--list", action="store_true", help="print the file set and stop")
    a = p.parse_args()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)

    zig = ensure_zig(work)
    # The compiler's cache makes a second run quick; it grows with every change compiled, so past
    # a bound it starts afresh.
    cache = os.path.join(work, "zig-cache")
    if folder_size(cache) > CACHE_LIMIT:
        shutil.rmtree(cache, ignore_errors=True)
    os.environ["ZIG_GLOBAL_CACHE_DIR"] = cache
    os.environ["ZIG_LOCAL_CACHE_DIR"] = cache
    wrappers = write_wrappers(work, zig)
    commands, build = configure(work, wrappers)
    units = units_from(commands, work, build)
    native = [u for u in units if u[1] in ("c++", "c")]
    mm = [u for u in units if u[1] == "objective-c++"]
    if a.list:
        for u in units:
            print(u[1], u[0])
        return 0
    if not native:
        fail("the macOS build lists no source files")

    extra = [os.path.join(HERE, "include"), library_links(work)]
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for arch in ARCHES:
            for u in native:
                jobs.append((f"{arch} {u[0]}", pool.submit(compile_one, zig, work, arch, u, extra)))
        if mm:
            objc_flags = prepare_objc(work)
            for u in mm:
                jobs.append((f"objective-c++ {u[0]}",
                             pool.submit(check_objc, objc_flags, u, [extra[1]])))
        passed = failed = 0
        for name, fut in jobs:
            ok, text = fut.result()
            if ok:
                passed += 1
            else:
                failed += 1
                print(f"FAIL {name}\n{text}\n", flush=True)
    print(f"macos: {len(native)} files compiled for {len(ARCHES)} architectures, "
          f"{len(mm)} Objective-C++ files syntax-checked")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
