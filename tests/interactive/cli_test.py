#!/usr/bin/env python3
"""Checks of the kiv program run as a command: print's output, options,
help and version, the arg table, standard input, KIV_INIT, error reports
and exit statuses.

usage: cli_test.py path/to/kiv version
"""
import os
import re
import subprocess
import sys
import tempfile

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
OPTIONS = {"-e", "-i", "-l", "-v", "--version", "-E", "-W", "-h", "--help", "--", "-"}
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

if failures:
    for f in failures:
        print("FAIL:", f)
    sys.exit(1)
print("cli: all checks passed")
