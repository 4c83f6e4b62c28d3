#!/usr/bin/env python3
"""The library from Python through ctypes, as a user of another language does:
load the example probe file (simulated instruments), scan, ask each link "?"
and read its 10-byte reply.

    ctypes_check.py LIBKORLINK_SO EXAMPLES_DIR
"""
import ctypes
import os
import sys


def load(path):
    lib = ctypes.CDLL(path)
    signatures = {
        "LinkInit": (None, []),
        "LinkDone": (None, []),
        "LinkLoadProbe": (ctypes.c_bool, [ctypes.c_char_p]),
        "LinkScan": (ctypes.c_int32, [ctypes.c_int32]),
        "LinkName": (ctypes.c_char_p, [ctypes.c_int32, ctypes.c_char_p]),
        "LinkNameSize": (ctypes.c_char_p, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]),
        "LinkAvailable": (ctypes.c_int32, [ctypes.c_int32]),
        "LinkCloseAll": (None, []),
        "LinkCommand": (None, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32]),
        "LinkReceive": (ctypes.c_bool, [ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32]),
        "LinkLastError": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


EXPECTED = [
    (b"NIL:QM001003:SIMULATE:TALVENOR", b"\rQM001003\r"),
    (b"NIL:QN000120:BENCH-02:NORDLAB_", b"\rQN000120\r"),
    (b"NIL:QM002417:BENCH-03:TALVENOR", b"\rQM002417\r"),
]


def main():
    lib = load(sys.argv[1])
    os.environ["XDG_CONFIG_HOME"] = sys.argv[2]
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(f"{what} (last error: {lib.LinkLastError()!r})")

    lib.LinkInit()
    check(lib.LinkLoadProbe(b"korvane.prb"), "the example probe file is found")
    check(lib.LinkScan(100) == len(EXPECTED), "every simulated instrument opens")
    check(lib.LinkAvailable(-1) == len(EXPECTED), "link count")

    name = ctypes.create_string_buffer(256)
    for index, (expected_name, identity) in enumerate(EXPECTED):
        lib.LinkName(index, name)
        check(name.value == expected_name, f"name of link {index}: {name.value!r}")
        lib.LinkCommand(index, b"?", 0)
        reply = ctypes.create_string_buffer(b"x" * 12, 12)
        check(lib.LinkReceive(index, reply, 10, 0), f"reply of link {index}")
        check(reply.raw == identity + b"xx", f"reply bytes of link {index}: {reply.raw!r}")

    # Mistakes a caller can make come back as results, never as a crash.
    check(lib.LinkName(-1, name) == b"", "a negative index gives an empty name")
    check(b"out of bounds" in lib.LinkLastError(), "and leaves a message")
    check(not lib.LinkReceive(len(EXPECTED), name, 10, 0), "no link past the count")
    check(lib.LinkLastError() == b"", "an index past the count is no error")

    lib.LinkDone()
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    if not failures:
        print("ctypes scenario passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
