#!/usr/bin/env python3
"""Drives the kiv prompt through a pseudo-terminal, as a person would:
an expression, a function typed over several lines, an error, custom
prompts, Ctrl-C on a running loop and at the prompt, end of input (Ctrl-D),
also in the middle of a statement, and the display of tables; with GNU
readline also the history file and tab completion.

usage: pty_test.py path/to/kiv version readline|plain
"""
import os
import pty
import re
import select
import signal
import sys
import tempfile
import time

KIV = sys.argv[1]
MAJOR, MINOR = sys.argv[2].split(".")[:2]
READLINE = sys.argv[3] == "readline"
GUARD = 60  # seconds before a missing answer counts as a hang
CTRL_C = b"\x03"
CTRL_D = b"\x04"


class Session:
    """One run of the prompt on its own pseudo-terminal."""

    def __init__(self, name, env_extra=None, drop_env=()):
        """env_extra: variables to set (by default KIV_HISTORY is empty,
        so that no session touches the history of whoever runs the test);
        drop_env: variables to remove."""
        self.name = name
        self.transcript = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            env = dict(os.environ)
            env.pop("KIV_INIT", None)
            env.pop(f"KIV_INIT_{MAJOR}_{MINOR}", None)
            env["TERM"] = "dumb"
            env["INPUTRC"] = "/dev/null"
            env["KIV_HISTORY"] = ""
            env.update(env_extra or {})
            for k in drop_env:
                env.pop(k, None)
            os.execve(KIV, [KIV], env)

    def fail(self, msg):
        print(f"FAIL ({self.name}): {msg}")
        print("transcript:", self.transcript.decode("latin-1"))
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        sys.exit(1)

    def read_until(self, pattern, what):
        """Reads the terminal until the regular expression matches what
        arrived since the last call; returns that text."""
        buf = b""
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        while True:
            if rx.search(buf):
                self.transcript += buf
                return buf
            r, _, _ = select.select([self.fd], [], [], GUARD)
            if not r:
                self.fail(f"{what}: no {pattern!r} (got {buf!r})")
            try:
                data = os.read(self.fd, 4096)
            except OSError:
                data = b""
            if not data:
                self.fail(f"{what}: the program ended (got {buf!r})")
            buf += data

    def send(self, line):
        os.write(self.fd, line.encode() + b"\r")

    def key(self, byte):
        os.write(self.fd, byte)

    def expect_exit(self, what):
        """Waits for the program to end with status 0; returns everything it
        wrote after the last read_until."""
        rest = b""
        deadline = time.time() + GUARD
        while time.time() < deadline:
            r, _, _ = select.select([self.fd], [], [], 1)
            if r:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    break
                rest += data
        self.transcript += rest
        # The terminal closes while the program exits: wait for its status.
        done, status = os.waitpid(self.pid, os.WNOHANG)
        while done == 0 and time.time() < deadline:
            time.sleep(0.05)
            done, status = os.waitpid(self.pid, os.WNOHANG)
        if done == 0:
            self.fail(f"{what}: the program is still running")
        if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            self.fail(f"{what}: exit status {status}")
        os.close(self.fd)
        return rest


s = Session("main")
out = s.read_until(r"> $", "banner and first prompt")
if f"Kiv {MAJOR}.{MINOR}".encode() not in out:
    s.fail(f"banner missing: {out!r}")

s.send("1 + 2")
s.read_until(r"\r\n3\r\n> $", "value of an expression")

s.send("'a', nil, 4.0")
s.read_until(r"a\tnil\t4\.0\r\n> $", "several values")

s.send("function twice(x)")
s.read_until(r">> $", "continuation prompt")
s.send("  return x * 2")
s.read_until(r">> $", "continuation prompt inside the body")
s.send("end")
s.read_until(r"\r\n> $", "back to the first prompt")
s.send("twice(21)")
s.read_until(r"\r\n42\r\n> $", "calling the multi-line function")

s.send("error('bad thing')")
s.read_until(r"stdin:1: bad thing\r\n(.|\r\n)*> $", "an error is reported")
s.send("undefined_fn()")
s.read_until(r"attempt to call a nil value(.|\r\n)*> $", "a runtime error")
s.send("x = = 1")
s.read_until(r"unexpected symbol near '='\r\n> $", "a syntax error")
s.send("print('still alive')")
s.read_until(r"still alive\r\n> $", "the prompt works after errors")

s.send("_PROMPT = 'kiv$ '")
s.read_until(r"kiv\$ $", "custom prompt")
s.send("_PROMPT = nil")
s.read_until(r"\r\n> $", "default prompt again")

s.send("while true do end")
time.sleep(0.5)  # let the loop start
s.key(CTRL_C)
s.read_until(r"interrupted!(.|\r\n)*> $", "Ctrl-C stops a running chunk")
s.send("print(1 + 1)")
s.read_until(r"\r\n2\r\n> $", "the prompt works after an interruption")

# Ctrl-C while a line is being typed discards it, shows a fresh prompt and
# leaves nothing behind: not the text, not the unfinished statement of a
# continuation line, no editing state (a history search: Ctrl-R with
# readline, a reprint of the line without; a numeric argument, Esc 5, which
# readline would apply to the next key).  Each case: a statement begun
# before (or None), the keys, what the terminal shows once they are taken,
# and a line whose output shows that nothing stayed.
CASES = (
    (None, b"print(", r"print\($", "typed text", "print(5)", "5"),
    ("function h()", b"return 1", r"return 1$", "a continuation line", "print(h)", "nil"),
    (None, b"\x12pri", r"i': |pri$", "a history search", "print(7)", "7"),
    (None, b"\x1b5", r"\(arg: 5\) $|\^\[5$", "a numeric argument", "print(7)", "7"),
)
for begun, keys, shown, what, probe, result in CASES:
    if begun:
        s.send(begun)
        s.read_until(r">> $", f"the continuation prompt before {what}")
    s.key(keys)
    s.read_until(shown, f"the keys of {what} are taken")
    s.key(CTRL_C)
    s.read_until(r"\r\n> $", f"Ctrl-C during {what} gives a fresh prompt")
    s.send(probe)
    s.read_until(rf"\r\n{result}\r\n> $", f"nothing stays after Ctrl-C during {what}")
# Ctrl-C at an empty prompt, twice, keeps the program running.
for n in (1, 2):
    s.key(CTRL_C)
    s.read_until(r"\r\n> $", f"Ctrl-C number {n} at an empty prompt")
s.send("print('alive')")
s.read_until(r"\r\nalive\r\n> $", "the prompt works after Ctrl-C at the prompt")

s.key(CTRL_D)
s.expect_exit("Ctrl-D at the first prompt")

# Ctrl-D in the middle of a statement ends the input just the same: the
# unfinished lines are dropped without a message.
s = Session("Ctrl-D on a continuation line")
s.read_until(r"> $", "first prompt")
s.send("function g()")
s.read_until(r">> $", "continuation prompt")
s.key(CTRL_D)
rest = s.expect_exit("Ctrl-D on a continuation line")
if rest.strip() != b"":
    s.fail(f"output after Ctrl-D on a continuation line: {rest!r}")

# A result that is a table shows its contents (the sequence, then the other
# keys sorted), bounded in depth and length, cycles marked, "__tostring"
# and "__name" honoured, "__index" and "__pairs" not run; print and
# tostring are unchanged, and _PRETTY = false turns the display off.  Each
# case: the lines typed, and a regular expression for the last one's output.
ADDR = r"0x[0-9a-f]+"
# 20 tables of 20 numbers: a result shows 200 entries in all (each table
# shown counts as one entry of the table holding it), so the tenth table is
# cut after 11 numbers and the rest of the outer table after it
ROW = "{" + ", ".join(str(j) for j in range(1, 21)) + "}"
CUT_ROW = "{" + ", ".join(str(j) for j in range(1, 12)) + ", ...}"
DISPLAY = (
    (["{1, 2, 3, x = 'y'}"], re.escape('{1, 2, 3, x = "y"}')),
    (["{[1.5] = true, ['a b'] = 1, ['end'] = 2, [false] = 0, [-3] = 4, z = 5}"],
     re.escape('{[-3] = 4, [1.5] = true, ["a b"] = 1, ["end"] = 2, z = 5, [false] = 0}')),
    (["{1, nil, 3}"], re.escape("{1, [3] = 3}")),
    (["c = {n = {1, {2}}, s = 'a\\tb\\0001'}", "c.me = c", "c"],
     re.escape(r'{me = <cycle>, n = {1, {2}}, s = "a\tb\0001"}')),
    (["{{{{{1}}}}, {}, {{}}}"], re.escape("{{{{...}}}, {}, {{}}}")),
    (["{(' '):rep(30):byte(1, -1)}"], re.escape("{" + "32, " * 25 + "...}")),
    (["{('x'):rep(100)}"], re.escape('{"' + "x" * 80 + '"...}')),
    (["t = {} for i = 1, 20 do t[i] = {} for j = 1, 20 do t[i][j] = j end end", "t"],
     re.escape("{" + ", ".join([ROW] * 9 + [CUT_ROW]) + ", ...}")),
    (["{setmetatable({}, {__tostring = function() return 'obj' end}), "
      "setmetatable({}, {__name = 'Point'})}"], r"\{obj, Point: " + ADDR + r"\}"),
    # a "__name" that is not a string is no name, for tostring as here
    (["setmetatable({1}, {__name = 42})"], re.escape("{1}")),
    (["setmetatable({}, {__tostring = function() return 'top' end})"], "top"),
    (["setmetatable({a = 1}, {__index = error, __pairs = error})"], re.escape("{a = 1}")),
    (["1, {2}, 'three'"], re.escape("1\t{2}\tthree")),
    (["print({})"], "table: " + ADDR),
    (["tostring({1}):sub(1, 6)"], "table:"),
    (["_PRETTY = false", "{1}"], "table: " + ADDR),
    (["_PRETTY = nil", "{1}"], re.escape("{1}")),
)
s = Session("display of results")
s.read_until(r"> $", "first prompt")
for lines, shown in DISPLAY:
    for line in lines[:-1]:
        s.send(line)
        s.read_until(r"\r\n> $", f"the line {line!r}")
    s.send(lines[-1])
    s.read_until(rf"\r\n{shown}\r\n> $", f"the display of {lines[-1]!r}")
s.key(CTRL_D)
s.expect_exit("Ctrl-D after the displays")

if READLINE:
    tmp = tempfile.mkdtemp(prefix="kiv_pty_")
    hist = os.path.join(tmp, "history")

    def entries(path):
        """The entries of a history file: in a file that begins with a time
        stamp line (#digits) each entry follows one and may span several
        lines; otherwise each line is an entry."""
        with open(path) as f:
            lines = f.read().splitlines()
        if not lines or not re.fullmatch(r"#\d+", lines[0]):
            return lines
        out = []
        for line in lines:
            if re.fullmatch(r"#\d+", line):
                out.append(None)
            elif out[-1] is None:
                out[-1] = line
            else:
                out[-1] += "\n" + line
        return out

    # History: written at exit, read back by the next session, a statement
    # of several lines kept as one entry.
    s = Session("history, first session", {"KIV_HISTORY": hist})
    s.read_until(r"> $", "first prompt")
    s.send("hist_a = 11")
    s.read_until(r"\r\n> $", "an assignment")
    for line, prompt in (("function hf()", ">> "), ("  return 5", ">> "), ("end", "> ")):
        s.send(line)
        s.read_until(rf"\r\n{prompt}$", f"the line {line!r}")
    s.key(CTRL_D)
    s.expect_exit("Ctrl-D ending the first session")
    got = entries(hist)
    if got != ["hist_a = 11", "function hf()\n  return 5\nend"]:
        s.fail(f"history file after the first session: {got!r}")

    s = Session("history, second session", {"KIV_HISTORY": hist})
    s.read_until(r"> $", "first prompt")
    s.key(b"\x10\r")  # Ctrl-P: the last entry, the function of three lines
    s.read_until(r"> $", "the function taken from the history")
    s.send("hf()")
    s.read_until(r"\r\n5\r\n> $", "the function from the history is defined")
    s.key(b"\x10\x10\x10\r")  # three entries back: hist_a = 11
    s.read_until(r"> $", "the assignment taken from the history")
    s.send("hist_a")
    s.read_until(r"\r\n11\r\n> $", "the assignment from the history ran")
    s.key(CTRL_D)
    s.expect_exit("Ctrl-D ending the second session")
    got = entries(hist)
    want = ["hist_a = 11", "function hf()\n  return 5\nend", "hf()", "hist_a = 11", "hist_a"]
    if got != want:
        s.fail(f"history file after the second session: {got!r}, want {want!r}")

    def one_line(name, line, env, drop=()):
        """A session that runs one line and leaves with Ctrl-D."""
        s = Session(name, env, drop)
        s.read_until(r"> $", "first prompt")
        s.send(line)
        s.read_until(r"\r\n> $", f"the line {line!r}")
        s.key(CTRL_D)
        s.expect_exit(f"Ctrl-D ending the session ({name})")
        return s

    # The file keeps the last 1000 entries.
    with open(hist, "w") as f:
        f.write("".join(f"v{i} = {i}\n" for i in range(1100)))
    s = one_line("history size", "size_probe = 1", {"KIV_HISTORY": hist})
    got = entries(hist)
    if len(got) != 1000 or got[0] != "v101 = 101" or got[-1] != "size_probe = 1":
        s.fail(f"long history: {len(got)} entries, {got[:1]} ... {got[-1:]}")

    # ~/.kiv_history by default; an empty KIV_HISTORY keeps no file.
    for env, drop, written in (({"HOME": tmp, "KIV_HISTORY": ""}, (), False),
                               ({"HOME": tmp}, ("KIV_HISTORY",), True)):
        s = one_line(f"history file with {env}", "home_probe = 1", env, drop)
        path = os.path.join(tmp, ".kiv_history")
        if os.path.exists(path) != written:
            s.fail(f"~/.kiv_history {'missing' if written else 'written'}")
        if written and entries(path) != ["home_probe = 1"]:
            s.fail(f"~/.kiv_history holds {entries(path)!r}")

    # Tab completion: a global, a field path, methods (of a table through
    # its __index table, of a string, and only the functions among the
    # fields after ':'), a keyword; Tab on a blank line indents.  An __index function met on the way is not called.
    s = Session("completion")
    s.read_until(r"> $", "first prompt")
    SETUP = ("completion_target_value = 42", "cfg = {alpha = {beta = 7}}",
             "obj = setmetatable({}, {__index = {greet = function(self) return 'hi' end}})",
             "str = 'abc'",
             "mixed = {gravity = 9.8, greet = function(self) return 'hey' end}",
             "trap = setmetatable({}, {__index = function(t, k) print('RAN', k) return {} end})")
    for line in SETUP:
        s.send(line)
        s.read_until(r"\r\n> $", f"the line {line!r}")
    COMPLETIONS = (
        (b"completion_tar\t", "", "42", "a global"),
        (b"cfg.alpha.be\t", "", "7", "a field of a field"),
        (b"obj:gr\t", ")", "hi", "a method from the __index table"),
        (b"mixed:gr\t", ")", "hey", "a method beside a field that is no function"),
        (b"str:upp\t", ")", "ABC", "a string method"),
        (b"whi\t", "false do end print('kw')", "kw", "a keyword"),
        (b"\t", "1 + 1", "2", "Tab at the start of a line"),
        (b"trap.zz.yy\t\x15", "print('no call')", "no call", "a path through an __index function"),
    )
    for keys, rest, result, what in COMPLETIONS:
        s.key(keys)
        s.send(rest)
        out = s.read_until(rf"\r\n{result}\r\n> $", f"completion of {what}")
        if b"RAN" in out:
            s.fail(f"completion of {what} ran an __index function")
    s.key(CTRL_D)
    s.expect_exit("Ctrl-D after completions")

print("interactive: all checks passed")
