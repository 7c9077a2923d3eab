#!/usr/bin/env python3
"""Drives the kiv prompt through a pseudo-terminal, as a person would:
an expression, a function typed over several lines, an error, custom
prompts, Ctrl-C on a running loop, and end of input.

usage: pty_test.py path/to/kiv
"""
import os
import pty
import re
import select
import signal
import sys

KIV = sys.argv[1]
GUARD = 60  # seconds before a missing answer counts as a hang

pid, fd = pty.fork()
if pid == 0:
    env = dict(os.environ)
    env.pop("KIV_INIT", None)
    env.pop("KIV_INIT_5_4", None)
    env["TERM"] = "dumb"
    env["INPUTRC"] = "/dev/null"
    os.execve(KIV, [KIV], env)

transcript = b""


def read_until(pattern, what):
    """Reads the terminal until the regular expression matches what arrived
    since the last call; returns that text."""
    global transcript
    buf = b""
    rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
    while True:
        m = rx.search(buf)
        if m:
            transcript += buf
            return buf
        r, _, _ = select.select([fd], [], [], GUARD)
        if not r:
            fail(f"{what}: no {pattern!r} (got {buf!r})")
        try:
            data = os.read(fd, 4096)
        except OSError:
            data = b""
        if not data:
            fail(f"{what}: the program ended (got {buf!r})")
        buf += data


def send(line):
    os.write(fd, line.encode() + b"\r")


def fail(msg):
    print("FAIL:", msg)
    print("transcript:", transcript.decode("latin-1"))
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    sys.exit(1)


out = read_until(r"> $", "banner and first prompt")
if b"Kiv 5.4" not in out:
    fail(f"banner missing: {out!r}")

send("1 + 2")
read_until(r"\r\n3\r\n> $", "value of an expression")

send("'a', nil, 4.0")
read_until(r"a\tnil\t4\.0\r\n> $", "several values")

send("function twice(x)")
read_until(r">> $", "continuation prompt")
send("  return x * 2")
read_until(r">> $", "continuation prompt inside the body")
send("end")
read_until(r"\r\n> $", "back to the first prompt")
send("twice(21)")
read_until(r"\r\n42\r\n> $", "calling the multi-line function")

send("error('bad thing')")
read_until(r"stdin:1: bad thing\r\n(.|\r\n)*> $", "an error is reported")
send("undefined_fn()")
read_until(r"attempt to call a nil value(.|\r\n)*> $", "a runtime error")
send("x = = 1")
read_until(r"unexpected symbol near '='\r\n> $", "a syntax error")
send("print('still alive')")
read_until(r"still alive\r\n> $", "the prompt works after errors")

send("_PROMPT = 'kiv$ '")
read_until(r"kiv\$ $", "custom prompt")
send("_PROMPT = nil")
read_until(r"\r\n> $", "default prompt again")

send("while true do end")
import time
time.sleep(0.5)  # let the loop start
os.write(fd, b"\x03")  # Ctrl-C
read_until(r"interrupted!(.|\r\n)*> $", "Ctrl-C stops a running chunk")
send("print(1 + 1)")
read_until(r"\r\n2\r\n> $", "the prompt works after an interruption")

os.write(fd, b"\x04")  # end of input
_, status = os.waitpid(pid, 0)
if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
    fail(f"exit status {status}")
print("interactive: all checks passed")
