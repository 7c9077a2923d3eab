#!/usr/bin/env python3
"""Drives the kiv prompt through a pseudo-terminal, as a person would:
an expression, a function typed over several lines, an error, custom
prompts, Ctrl-C on a running loop and at the prompt, and end of input
(Ctrl-D), also in the middle of a statement.

usage: pty_test.py path/to/kiv version
"""
import os
import pty
import re
import select
import signal
import sys
import time

KIV = sys.argv[1]
MAJOR, MINOR = sys.argv[2].split(".")[:2]
GUARD = 60  # seconds before a missing answer counts as a hang
CTRL_C = b"\x03"
CTRL_D = b"\x04"


class Session:
    """One run of the prompt on its own pseudo-terminal."""

    def __init__(self, name):
        self.name = name
        self.transcript = b""
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            env = dict(os.environ)
            env.pop("KIV_INIT", None)
            env.pop(f"KIV_INIT_{MAJOR}_{MINOR}", None)
            env["TERM"] = "dumb"
            env["INPUTRC"] = "/dev/null"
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

print("interactive: all checks passed")
