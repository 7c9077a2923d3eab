#!/usr/bin/env python3
"""Checks of the kivc program run as a command: the chunk it writes (run by
kiv, loaded by load), each option, several files in one chunk, standard
input, and its error reports and exit statuses.

usage: kivc_test.py path/to/kivc path/to/kiv
"""
import os
import subprocess
import sys
import tempfile

KIVC = os.path.abspath(sys.argv[1])
KIV = os.path.abspath(sys.argv[2])
failures = []


def run(prog, args, cwd, stdin=None):
    p = subprocess.run([prog] + args, input=stdin, capture_output=True, cwd=cwd, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode("latin-1")


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def expect_in(what, text, piece):
    if piece not in text:
        failures.append(f"{what}: {piece!r} not in {text!r}")


def expect_not_in(what, text, piece):
    if piece in text:
        failures.append(f"{what}: {piece!r} in {text!r}")


def write(d, name, text):
    with open(os.path.join(d, name), "w") as f:
        f.write(text)


with tempfile.TemporaryDirectory() as d:
    write(d, "one.kiv", "print('one', ...)\ncount = (count or 0) + 1\n")
    write(d, "two.kiv", "print('two', count)\nlocal function f(x) return x * 2 end\nprint(f(21))\n")
    write(d, "bad.kiv", "print('never'\n")
    write(d, "fails.kiv", "local t = nil\nprint(t.x)\n")
    write(d, "-dash.kiv", "print('dash')\n")

    # the default output, run by kiv
    rc, out, err = run(KIVC, ["one.kiv"], d)
    expect("compile status", rc, 0)
    expect("compile prints nothing", (out, err), (b"", ""))
    chunk = open(os.path.join(d, "kivc.out"), "rb").read()
    expect("a binary chunk", chunk[:4], b"\x1bKiv")
    rc, out, err = run(KIV, ["kivc.out", "a", "b"], d)
    expect("the chunk runs", (rc, out), (0, b"one\ta\tb\n"))

    # several files: one chunk running them in order, sharing globals
    rc, out, err = run(KIVC, ["-o", "both.out", "one.kiv", "two.kiv", "one.kiv"], d)
    expect("several files status", rc, 0)
    rc, out, err = run(KIV, ["both.out"], d)
    expect("files run in order", out, b"one\ntwo\t1\n42\none\n")
    rc, out, err = run(KIV, ["-e", "local f = assert(io.open('both.out', 'rb'))"
                             " local s = f:read('a') f:close()"
                             " print(load(s, 'x', 't'))"
                             " assert(load(s, '=b', 'b'))() print(count)"], d)
    expect("load in text mode refuses it", out.split(b"\n")[0],
           b"nil\tattempt to load a binary chunk (mode is 't')")
    expect_in("load in binary mode runs it", out.decode(), "\n2\n")

    # -o - writes to standard output
    rc, out, err = run(KIVC, ["-o", "-", "one.kiv"], d)
    expect("-o - status", rc, 0)
    expect("-o - writes the chunk", out, chunk)

    # -s strips debug information: smaller, and no positions in errors
    run(KIVC, ["-o", "full.out", "fails.kiv"], d)
    run(KIVC, ["-s", "-o", "stripped.out", "fails.kiv"], d)
    full = os.path.getsize(os.path.join(d, "full.out"))
    stripped = os.path.getsize(os.path.join(d, "stripped.out"))
    if not stripped < full:
        failures.append(f"-s: stripped chunk of {stripped} bytes, full one {full}")
    rc, out, err = run(KIV, ["full.out"], d)
    expect_in("full chunk error position", err, "fails.kiv:2: attempt to index a nil value (local 't')")
    rc, out, err = run(KIV, ["stripped.out"], d)
    expect_in("stripped chunk error position", err, "?:-1: attempt to index a nil value")
    expect_not_in("stripped chunk has no names", err, "local 't'")

    # -p checks syntax only
    os.remove(os.path.join(d, "kivc.out"))
    rc, out, err = run(KIVC, ["-p", "one.kiv", "two.kiv"], d)
    expect("-p status", (rc, out, err), (0, b"", ""))
    expect("-p writes nothing", os.path.exists(os.path.join(d, "kivc.out")), False)
    rc, out, err = run(KIVC, ["-p", "bad.kiv"], d)
    expect("syntax error status", rc, 1)
    expect_in("syntax error message", err, "kivc: bad.kiv:2: ')' expected (to close '(' at line 1) near <eof>")
    rc, out, err = run(KIVC, ["one.kiv", "bad.kiv"], d)
    expect("a bad file writes no chunk", (rc, os.path.exists(os.path.join(d, "kivc.out"))), (1, False))

    # -l lists, -l -l with the tables; listing goes with writing unless -p
    rc, out, err = run(KIVC, ["-l", "two.kiv"], d)
    text = out.decode()
    expect("-l status", rc, 0)
    expect_in("-l main header", text, "main <two.kiv:0,0>")
    expect_in("-l nested function", text, "function <two.kiv:2,2>")
    expect_in("-l instructions with lines", text, "[2] CLOSURE 0 0")
    expect_not_in("-l has no tables", text, "constants (")
    expect("-l still writes the chunk", os.path.exists(os.path.join(d, "kivc.out")), True)
    rc, out, err = run(KIVC, ["-l", "-l", "-p", "two.kiv"], d)
    text = out.decode()
    for piece in ("constants (", '"print"', "locals (1):", "upvalues (1):", "_ENV 1 0 0"):
        expect_in("-l -l tables", text, piece)
    rc, out, err = run(KIVC, ["-l", "-p", "one.kiv", "two.kiv"], d)
    text = out.decode()
    expect_in("-l of several files: the combined chunk", text, "main <(kivc):0,0>")
    if not text.index("main <one.kiv") < text.index("main <two.kiv"):
        failures.append("-l of several files: the files in order")
    # kivc reads binary chunks too
    run(KIVC, ["-o", "again.out", "two.kiv"], d)
    rc, out, err = run(KIVC, ["-l", "-s", "-o", "again2.out", "again.out"], d)
    expect("a binary chunk as input", rc, 0)
    expect_in("listing of a binary chunk", out.decode(), "main <two.kiv:0,0>")
    rc, out, err = run(KIV, ["again2.out"], d)
    expect("stripped again runs", out, b"two\tnil\n42\n")

    # standard input, and "--"
    rc, out, err = run(KIVC, ["-l", "-p", "-"], d, stdin=b"return 1\n")
    expect("stdin status", rc, 0)
    expect_in("stdin chunk name", out.decode(), "main <stdin:0,0>")
    rc, out, err = run(KIVC, ["-o", "stdin.out", "-"], d, stdin=b"print('from stdin')\n")
    rc, out, err = run(KIV, ["stdin.out"], d)
    expect("stdin chunk runs", out, b"from stdin\n")
    rc, out, err = run(KIVC, ["-o", "dash.out", "--", "-dash.kiv"], d)
    expect("-- before a file name with a dash", rc, 0)
    rc, out, err = run(KIV, ["dash.out"], d)
    expect("that file compiled", out, b"dash\n")

    # version, usage and errors
    rc, out, err = run(KIVC, ["-v"], d)
    expect("-v alone", (rc, out), (0, b"Kiv 5.4.0  Copyright (C) 2026 The Kiv authors\n"))
    rc, out, err = run(KIVC, ["-v", "-o", "v.out", "one.kiv"], d)
    expect("-v with a file compiles it", (rc, os.path.exists(os.path.join(d, "v.out"))), (0, True))
    rc, out, err = run(KIVC, [], d)
    expect("no files status", rc, 1)
    expect_in("no files message", err, "kivc: no input files given")
    expect_in("usage text", err, "usage: kivc [options] [filenames]")
    rc, out, err = run(KIVC, ["-x", "one.kiv"], d)
    expect("unknown option status", rc, 1)
    expect_in("unknown option message", err, "unrecognized option '-x'")
    rc, out, err = run(KIVC, ["one.kiv", "-o"], d)
    expect("options after the files are files", rc, 1)
    expect_in("so '-o' is a missing file", err, "cannot open -o")
    rc, out, err = run(KIVC, ["-o"], d)
    expect_in("-o without a name", err, "'-o' needs argument")
    rc, out, err = run(KIVC, ["missing.kiv"], d)
    expect("missing file status", rc, 1)
    expect_in("missing file message", err, "cannot open missing.kiv")
    rc, out, err = run(KIVC, ["-o", d, "one.kiv"], d)
    expect("unwritable output status", rc, 1)
    expect_in("unwritable output message", err, "cannot open " + d)

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("kivc: all checks passed")
