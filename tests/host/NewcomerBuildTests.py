#!/usr/bin/env python3
"""What a newcomer's build shows and redoes: a configure as scripts/run makes it (Release, warnings not errors) leaves
out GCC 12's known optimiser false positives, while one with warnings as errors keeps them as warnings; and
configuring an unchanged tree again leaves the tests' precompiled header source untouched, so nothing rebuilds.

usage: NewcomerBuildTests.py REPOSITORY
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

KNOWN = ["restrict", "maybe-uninitialized", "stringop-overflow", "array-bounds", "free-nonheap-object"]
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def configure(repo, tree, *options):
    subprocess.run(["cmake", "-S", repo, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DSONAVEX_BUILD_BENCH=OFF", *options], check=True, stdout=subprocess.DEVNULL)


def recorder_command(tree):
    with open(os.path.join(tree, "compile_commands.json")) as f:
        commands = json.load(f)
    return next(c["command"] for c in commands if "/CorvaneRecorder/" in c["file"]).split()


def main():
    repo = sys.argv[1]
    scratch = tempfile.mkdtemp(prefix="newcomer-build-")
    try:
        plain = os.path.join(scratch, "plain")
        configure(repo, plain)
        flags = recorder_command(plain)
        check("-Werror" not in flags, "a plain Release configure does not make warnings errors")
        for warning in KNOWN:
            check("-Wno-" + warning in flags, f"a plain Release configure leaves out -W{warning}")

        strict = os.path.join(scratch, "strict")
        configure(repo, strict, "-DSONAVEX_WERROR=ON")
        flags = recorder_command(strict)
        for warning in KNOWN:
            check("-Wno-error=" + warning in flags and "-Wno-" + warning not in flags,
                  f"warnings as errors keep -W{warning} as a warning")

        header = os.path.join(plain, "sonavex_test_pch.cpp")
        check(os.path.exists(header), "the tests' precompiled header source is written")
        if os.path.exists(header):
            before = os.stat(header).st_mtime_ns
            configure(repo, plain)
            check(os.stat(header).st_mtime_ns == before,
                  "configuring an unchanged tree again leaves the precompiled header source untouched")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
