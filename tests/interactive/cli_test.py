#!/usr/bin/env python3
"""Checks of the kiv program run as a command: print's output, options,
help and version, the arg table, standard input, KIV_INIT, error reports
and exit statuses.

usage: cli_test.py path/to/kiv version
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

KIV = sys.argv[1]
VERSION = sys.argv[2]  # major.minor.release
MAJOR, MINOR = VERSION.split(".")[:2]
INIT_VERSIONED = f"KIV_INIT_{MAJOR}_{MINOR}"
BANNER = f"Kiv {VERSION}  Copyright (C) 2026 The Kiv authors\n"
failures = []


def run(args, stdin=None, env_extra=None, drop_env=()):
    env = dict(os.environ)
    env["KIV_HISTORY"] = ""  # -i must not touch the prompt history of whoever runs the tests
    for k in ("KIV_INIT", INIT_VERSIONED):
        env.pop(k, None)
    for k in drop_env:
        env.pop(k, None)
    if env_extra:
        env.update(env_extra)
    p = subprocess.run([KIV] + args, input=stdin, capture_output=True, env=env, timeout=120)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def expect_in(what, text, piece):
    if piece not in text:
        failures.append(f"{what}: {piece!r} not in {text!r}")


# print
rc, out, err = run(["-e", "print()"])
expect("print() writes only a newline", out, "\n")
rc, out, err = run(["-e", "print(1, 'a', nil, true, 2.5, 10 // 1, 2^53)"])
expect("print separates with tabs", out, "1\ta\tnil\ttrue\t2.5\t10\t9.007199254741e+15\n")
rc, out, err = run(["-e", "print(setmetatable({}, {__tostring = function() return 'obj' end}))"])
expect("print honours __tostring", out, "obj\n")
rc, out, err = run(["-e", "local t = setmetatable({}, {__name = 'MyType'}) print((tostring(t)):sub(1, 8))"])
if rc == 0:
    expect("print honours __name", out, "MyType: \n")
rc, out, err = run(["-e", "print(setmetatable({}, {__tostring = function() return {} end}))"])
expect("bad __tostring fails", rc, 1)
expect_in("bad __tostring message", err, "'__tostring' must return a string")

# options
rc, out, err = run(["-v"])
expect("-v status", rc, 0)
expect("-v banner", out, BANNER)
rc, out, err = run(["--version"], stdin=b"print('stdin ran')\n")
expect("--version status", rc, 0)
expect("--version prints the banner and runs nothing else", out, BANNER)
rc, out, err = run(["--version", "-e", "print(1)"])
expect("--version is -v: the options after it run", out, BANNER + "1\n")

# -h and --help: the usage on standard output, status 0, nothing run; the
# usage lists every option the program takes, and each one it lists is taken.
OPTIONS = {"-e", "-i", "-l", "-v", "--version", "-E", "-W", "-h", "--help", "--", "-",
           "--max-memory", "--max-instructions", "--timeout", "--sandbox"}
for opt in ("-h", "--help"):
    rc, out, err = run(["-e", "print('ran')", opt], stdin=b"print('stdin ran')\n")
    expect(f"{opt} status", rc, 0)
    expect(f"{opt} writes nothing to standard error", err, "")
    expect(f"{opt} runs nothing", "ran" in out, False)
    expect(f"{opt} usage line", out.splitlines()[0] if out else "", "usage: kiv [options] [script [args]]")
listed = set()
for line in out.splitlines()[2:]:
    m = re.match(r"  (-[^\s,]*)(?:, (--\S+))?", line)
    if m:
        listed.update(o for o in m.groups() if o)
expect("the usage lists every option", sorted(listed), sorted(OPTIONS))
for opt in sorted(OPTIONS - {"-h", "--help"}):
    rc, out, err = run([opt, "print()"] if opt in ("-e", "-l") else [opt], stdin=b"")
    expect(f"{opt} is accepted", "unrecognized option" in err, False)
for bad in ("--helpx", "--versions", "-hx", "--h"):
    rc, out, err = run([bad])
    expect(f"{bad} status", rc, 1)
    expect_in(f"{bad} is refused", err, f"unrecognized option '{bad}'")
rc, out, err = run(["-x"])
expect("unknown option status", rc, 1)
expect_in("unknown option message", err, "unrecognized option '-x'")
expect_in("usage text", err, "usage: kiv [options] [script [args]]")
expect("nothing on stdout for a bad option", out, "")
rc, out, err = run(["-e"])
expect("-e without text", rc, 1)
expect_in("-e without text message", err, "'-e' needs argument")
rc, out, err = run(["-e", "x = 1", "-e", "print(x + 1)"])
expect("options run in order", out, "2\n")
rc, out, err = run(["-eprint'attached'"])
expect("attached option argument", out, "attached\n")
rc, out, err = run(["-W", "-e", "warn('hello ', 'there')"])
expect_in("-W turns warnings on", err, "Kiv warning: hello there")
rc, out, err = run(["-e", "warn('hidden')"])
expect("warnings start off", err, "")
rc, out, err = run(["-e", "warn('@on') warn('shown')"])
expect_in("@on turns warnings on", err, "Kiv warning: shown")
rc, out, err = run(["-l", "nosuchmodule", "-e", "print(1)"])
expect("-l of a missing module fails", rc, 1)
expect("-l failure stops the run", out, "")

# scripts, arg and ...
with tempfile.TemporaryDirectory() as d:
    script = os.path.join(d, "args.kiv")
    with open(script, "w") as f:
        f.write("print(select('#', ...), ...)\n"
                "print(arg[0], arg[1], arg[2], arg[-1], arg[-2] ~= nil)\n")
    rc, out, err = run(["-e", "y=1", script, "a", "b"])
    expect("script status", rc, 0)
    lines = out.splitlines()
    expect("script receives its arguments", lines[0] if lines else "", "2\ta\tb")
    expect("arg table", lines[1] if len(lines) > 1 else "", f"{script}\ta\tb\ty=1\ttrue")

    bad = os.path.join(d, "bad.kiv")
    with open(bad, "w") as f:
        f.write("local x = 1\nerror('broken here')\n")
    rc, out, err = run([bad])
    expect("error status", rc, 1)
    expect("nothing on stdout after an error", out, "")
    expect_in("error message with position", err, f"{bad}:2: broken here")
    expect_in("traceback", err, "stack traceback:")
    expect_in("program name prefix", err, f"{KIV}: ")

    syn = os.path.join(d, "syn.kiv")
    with open(syn, "w") as f:
        f.write("x = = 2\n")
    rc, out, err = run([syn])
    expect("syntax error status", rc, 1)
    expect_in("syntax error message", err, f"{syn}:1:")

    rc, out, err = run(["--", script, "-v"])
    expect("'--' stops option handling", out.splitlines()[0] if out else "", "1\t-v")

    rc, out, err = run([os.path.join(d, "missing.kiv")])
    expect("missing script status", rc, 1)
    expect_in("missing script message", err, "cannot open")

    init = os.path.join(d, "init.kiv")
    with open(init, "w") as f:
        f.write("print('init file')\n")
    rc, out, err = run(["-e", "print('main')"], env_extra={"KIV_INIT": "@" + init})
    expect("KIV_INIT file", out, "init file\nmain\n")

rc, out, err = run(["-e", "error(setmetatable({}, {__tostring = function() return 'custom error' end}))"])
expect("error object with __tostring", rc, 1)
expect_in("error object converted", err, "custom error")
rc, out, err = run(["-e", "error({})"])
expect_in("error object without a message", err, "(error object is a table value)")
rc, out, err = run(["-e", "print(1)"], env_extra={"KIV_INIT": "print('init')"})
expect("KIV_INIT code", out, "init\n1\n")
rc, out, err = run(["-e", "print(1)"], env_extra={"KIV_INIT": "print('a')", INIT_VERSIONED: "print('b')"})
expect(f"{INIT_VERSIONED} wins", out, "b\n1\n")
rc, out, err = run(["-E", "-e", "print(1)"], env_extra={"KIV_INIT": "print('init')"})
expect("-E ignores KIV_INIT", out, "1\n")
rc, out, err = run(["-e", "print(1)"], env_extra={"KIV_INIT": "error('init failed')"})
expect("failing KIV_INIT stops", rc, 1)
expect("failing KIV_INIT output", out, "")

# standard input
rc, out, err = run([], stdin=b"print('from stdin')\n")
expect("stdin as a script when it is not a terminal", out, "from stdin\n")
rc, out, err = run(["-", "x"], stdin=b"print(...)\n")
expect("'-' runs stdin with arguments", out, "x\n")
rc, out, err = run(["-e", "print(1)", "-"], stdin=b"print(2)\n")
expect("options, then '-'", out, "1\n2\n")

# finalizers run when the state closes at the end of a run
rc, out, err = run(["-e", "keep = setmetatable({}, {__gc = function() print('finalized') end})"])
expect("pending finalizers run at exit", out, "finalized\n")

# the collector: generational, with the program's pause; KIV_INIT may change it
rc, out, err = run(["-e", "print(collectgarbage('incremental'), collectgarbage('setpause', 200))"])
expect("scripts start with the generational collector and a pause of 140", out, "generational\t140\n")
rc, out, err = run(["-e", "print(collectgarbage('incremental'))"],
                   env_extra={"KIV_INIT": "collectgarbage('incremental')"})
expect("KIV_INIT chooses the incremental collector", out, "incremental\n")

# limits: --max-memory, --max-instructions, --timeout
GREEDY = "local t = {} while true do t[#t + 1] = ('x'):rep(1000) .. #t end"
for size, kb in (("2M", 2048), ("3072K", 3072), ("4194304", 4096), ("3m", 3072)):
    rc, out, err = run(["--max-memory", size, "-e",
                        f"local ok, e = pcall(function() {GREEDY} end)\n"
                        "print(ok, e, collectgarbage('count') > 0)\n"
                        f"t = {{}} for i = 1, {kb} do t[i] = ('x'):rep(1000) end"])
    expect(f"--max-memory {size}: the script goes on after the error", out, "false\tnot enough memory\ttrue\n")
    expect(f"--max-memory {size}: the limit holds", rc, 1)
    expect_in(f"--max-memory {size} message", err, "not enough memory")
rc, out, err = run(["--max-memory=1G", "-e", "print(#string.rep('x', 64 << 20))"])
expect("--max-memory=1G lets a large string through", out, f"{64 << 20}\n")
rc, out, err = run(["--max-memory", "16M", "-e", "print(#string.rep('x', 64 << 20))"])
expect("--max-memory 16M refuses it", rc, 1)
expect_in("--max-memory 16M message", err, "not enough memory")
rc, out, err = run(["--max-instructions", "100000", "-e", "local n = 0 while true do n = n + 1 end"])
expect("--max-instructions stops a loop", rc, 1)
expect_in("--max-instructions message", err, "(command line):1: instruction limit exceeded")
rc, out, err = run(["--max-instructions", "100000", "-e",
                    "while true do pcall(function() while true do end end) end"])
expect_in("--max-instructions cannot be caught", err, "instruction limit exceeded")
rc, out, err = run(["--max-instructions", "100000", "-e", "local n = 0 for i = 1, 1000 do n = n + i end print(n)"])
expect("--max-instructions lets short work finish", (rc, out), (0, "500500\n"))
start = time.monotonic()
rc, out, err = run(["--timeout", "0.3", "-e", "while true do end"])
took = time.monotonic() - start
expect("--timeout stops a loop", rc, 1)
expect_in("--timeout message", err, "(command line):1: time limit exceeded")
expect("--timeout waits its time", took >= 0.3, True)
expect("--timeout is not much later", took < 60, True)
rc, out, err = run(["--timeout=30", "-e", "print('in time')"])
expect("--timeout lets short work finish", (rc, out), (0, "in time\n"))
# a timeout below a millisecond is one millisecond, not none (the budget
# only ends the loop should the deadline be lost)
rc, out, err = run(["--timeout", "0.0001", "--max-instructions", "1000000000", "-e", "while true do end"])
expect("--timeout 0.0001 status", rc, 1)
expect_in("--timeout 0.0001 stops a loop", err, "time limit exceeded")
# the suffixes multiply by 1024, 1024^2 and 1024^3: the largest count of
# each that gives a limit up to the largest integer, and the next one
LARGEST = 2**63 - 1
for suffix, mul in (("", 1), ("K", 2**10), ("M", 2**20), ("G", 2**30)):
    n = LARGEST // mul
    rc, out, err = run([f"--max-memory={n}{suffix}", "-e", "print('ran')"])
    expect(f"--max-memory={n}{suffix} is taken", (rc, out), (0, "ran\n"))
    rc, out, err = run([f"--max-memory={n + 1}{suffix}", "-e", "print('ran')"])
    expect(f"--max-memory={n + 1}{suffix} is too large", (rc, out), (1, ""))
    expect_in(f"--max-memory={n + 1}{suffix} message", err, f"bad value '{n + 1}{suffix}' for '--max-memory'")
for args, msg in ((["--max-memory"], "'--max-memory' needs argument"),
                  (["--timeout"], "'--timeout' needs argument"),
                  (["--max-memory", "12Q"], "bad value '12Q' for '--max-memory'"),
                  (["--max-memory", "1MB"], "bad value '1MB' for '--max-memory'"),
                  (["--max-instructions", "1K"], "bad value '1K' for '--max-instructions'"),
                  (["--max-instructions=-5"], "bad value '-5' for '--max-instructions'"),
                  (["--timeout", "soon"], "bad value 'soon' for '--timeout'"),
                  (["--max-memory", "99999999999999999999"], "bad value '99999999999999999999'"),
                  (["--max-memoryx", "1"], "unrecognized option '--max-memoryx'"),
                  (["--sandboxes"], "unrecognized option '--sandboxes'")):
    rc, out, err = run(args + ["-e", "print('ran')"])
    expect(f"{args} status", rc, 1)
    expect(f"{args} runs nothing", out, "")
    expect_in(f"{args} message", err, msg)

# --sandbox: the script runs in the safe environment; -e code does not
with tempfile.TemporaryDirectory() as d:
    script = os.path.join(d, "box.kiv")
    with open(script, "w") as f:
        f.write("print(io, os, debug, package, require, dofile, getmetatable(''))\n"
                "print(arg[1], ..., _G == _ENV, load('return io')(), ('ab'):upper())\n"
                "print(pcall(setmetatable, {}, {__gc = print}))\n")
    rc, out, err = run(["--sandbox", "-e", "x = io ~= nil", script, "a1"])
    expect("--sandbox status", (rc, err), (0, ""))
    lines = out.splitlines()
    expect("--sandbox hides the unsafe parts", lines[:2],
           ["nil\tnil\tnil\tnil\tnil\tnil\tnil", "a1\ta1\ttrue\tnil\tAB"])
    expect_in("--sandbox refuses finalizers", out, "false\tbad argument #2 to")
    expect_in("--sandbox refuses finalizers", out, "('__gc' not allowed in the sandbox)")
    rc, out, err = run(["-e", "print(io ~= nil)", "--sandbox", "-"], stdin=b"print(io, os)\n")
    expect("--sandbox: -e runs outside, standard input inside", out, "true\nnil\tnil\n")
    rc, out, err = run(["--sandbox"], stdin=b"print(io, os)\n")
    expect("--sandbox: standard input as the script", out, "nil\tnil\n")
    rc, out, err = run([script, "a1"])
    expect("without --sandbox the script sees everything", out.splitlines()[0].startswith("table:"), True)
    binary = os.path.join(d, "bin.kiv")
    with open(binary, "wb") as f:
        f.write(b"\x1bKiv not really a chunk")
    rc, out, err = run(["--sandbox", binary])
    expect("--sandbox refuses binary chunks", rc, 1)
    expect_in("--sandbox binary message", err, "attempt to load a binary chunk (mode is 't')")
    rc, out, err = run(["--sandbox", "--max-instructions", "5000", "-"],
                       stdin=b"while true do pcall(load('while true do end')) end\n")
    expect_in("--sandbox with a budget", err, "instruction limit exceeded")

# SIGINT (Ctrl-C from a terminal) while a script runs: the script stops at
# its next instruction with "interrupted!"; a second SIGINT before that (the
# script is inside a C function, which runs no instruction) ends the
# program, killed by the signal.  Each script says on standard error that
# it has started; the pauses (a second: only a few instructions remain, but
# a loaded machine may not run them at once) let it get into its loop.
def interrupted(code, signals):
    p = subprocess.Popen([KIV, "-e", "io.stderr:write('started\\n') " + code],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stderr.readline()
    alive = []
    for _ in range(signals):
        time.sleep(1)
        p.send_signal(signal.SIGINT)
        time.sleep(0.3)
        alive.append(p.poll() is None)
    try:
        out, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return p.returncode, err.decode("latin-1"), alive


rc, err, alive = interrupted("while true do end", 1)
expect("SIGINT stops a script's loop", rc, 1)
expect_in("SIGINT message", err, "interrupted!")
rc, err, alive = interrupted("string.find(('a'):rep(40), ('a*'):rep(40) .. 'b')", 2)
expect("a first SIGINT waits for an instruction", alive[0], True)
expect("a second SIGINT ends the program", rc, -signal.SIGINT)

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("cli: all checks passed")
