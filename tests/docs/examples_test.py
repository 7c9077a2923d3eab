#!/usr/bin/env python3
"""Runs the examples of the manual and checks that each prints what the
manual shows, so that the manual cannot drift from the code.

In a chapter (docs/*.md) a fenced code block whose info string holds the
word "example" is an example; its first word says how it runs:

  kiv example   a script, run as `kiv example.kiv` in a fresh directory
  c example     a C host, compiled against the library and run
  sh example    shell commands, run by sh with the kiv programs on PATH

The block that follows it (only blank lines between) may be an "output"
block, the exact standard output, and then a "stderr" block, the exact
standard error; an absent block means that nothing is written there.  An
example must end with exit status 0 (a shell example shows other statuses
itself, for instance with `|| echo "status $?"`).

A block whose info string is "<language> excerpt <path>" quotes a file of
the source tree: it must appear in that file, line for line.

The links of the prose to other files of the manual (and to their
headings, as #anchor) must lead somewhere.

With --coverage, the chapters together must describe every function and
macro that the public headers declare (named in a heading or in bold at
the start of its entry), and every function and constant of the standard
libraries as the kiv program has them (each in a heading of its library's
chapter).

A manual page (NAME.1) must format without warnings (when groff is
installed) and mention every option that `NAME --help` lists (on standard
output, or on standard error for a program that has no --help), NAME
being a program beside kiv.

usage: examples_test.py --kiv KIV --root SRCDIR [--cc CC --include DIR
                        --lib LIBKIV [--cflags FLAGS]] [--coverage] chapter.md...
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(`{3,})(.*)$")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
TIMEOUT = 120


def anchor(heading):
    """The anchor that a Markdown renderer gives a heading: lower case,
    punctuation dropped, blanks as hyphens."""
    text = CODE_SPAN.sub(lambda m: m.group(0).strip("`"), heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    out = set()
    for _, info, text in blocks(path):
        if info is None and text.startswith("#"):
            out.add(anchor(text.lstrip("#")))
    return out


def check_links(path):
    """The local links of a chapter's prose that lead nowhere."""
    bad = []
    base = os.path.dirname(path)
    for line, info, text in blocks(path):
        if info is not None:
            continue
        for target in LINK.findall(CODE_SPAN.sub("", text)):
            if re.match(r"^[a-z]+:", target):
                continue  # another site
            name, _, frag = target.partition("#")
            dest = os.path.join(base, name) if name else path
            if not os.path.exists(dest):
                bad.append(f"{os.path.basename(path)}:{line}: link to a missing file {target}")
            elif frag and dest.endswith(".md") and frag not in anchors(dest):
                bad.append(f"{os.path.basename(path)}:{line}: link to a missing heading {target}")
    return bad


def blocks(path):
    """The fenced blocks of a Markdown file: (line number, info, text)."""
    out = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            out.append((i + 1, None, lines[i]))  # a line of prose
            i += 1
            continue
        fence, info = m.group(1), m.group(2).strip()
        start = i + 1
        i += 1
        body = []
        while i < len(lines) and lines[i].strip() != fence:
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}:{start}: unclosed code block")
        i += 1
        out.append((start, info, "\n".join(body) + "\n" if body else ""))
    return out


def examples(path):
    """The examples of a chapter with their expected outputs, and the
    excerpts: (line, kind, words, text, stdout, stderr)."""
    items = blocks(path)
    found = []
    i = 0
    while i < len(items):
        line, info, text = items[i]
        i += 1
        if info is None:
            continue
        words = info.split()
        if "example" in words[1:2]:
            expect = {"output": "", "stderr": ""}
            for name in ("output", "stderr"):
                j = i
                while j < len(items) and items[j][1] is None and items[j][2].strip() == "":
                    j += 1
                if j < len(items) and items[j][1] == name:
                    expect[name] = items[j][2]
                    i = j + 1
            found.append((line, words[0], words, text, expect["output"], expect["stderr"]))
        elif "excerpt" in words[1:2]:
            found.append((line, "excerpt", words, text, None, None))
        elif words and words[0] in ("output", "stderr"):
            raise SystemExit(f"{path}:{line}: an '{words[0]}' block without an example before it")
    return found


def run(cmd, cwd, env=None, stdin=None):
    p = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, timeout=TIMEOUT,
                       stdin=subprocess.DEVNULL if stdin is None else None, input=stdin)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def check_manpage(path, bindir, env):
    """The problems of a manual page: groff's warnings, and the options of
    the program's usage that the page does not mention."""
    bad = []
    name = os.path.basename(path)
    prog = os.path.join(bindir, os.path.splitext(name)[0])
    if not os.path.exists(prog):
        return [f"{name}: no program {prog} to compare the options with"]
    rc, usage, err = run([prog, "--help"], bindir, env)
    if rc != 0:
        usage = err  # a program without --help shows its usage on standard error
    if "usage:" not in usage:
        return [f"{name}: {prog} --help shows no usage: {usage}{err}"]
    options = set()
    for line in usage.splitlines():
        m = re.match(r"^\s+(-[^\s,]*)(?:, (--\S+))?", line)
        if m:
            options.update(o for o in m.groups() if o)
    if not options:
        return [f"{name}: no options found in the usage of {prog}"]
    with open(path, encoding="utf-8") as f:
        page = f.read()
    text = re.sub(r"\\f[BIRP]", "", page).replace("\\-", "-")
    for opt in sorted(options):
        if not re.search(r"(^|[\s\"])" + re.escape(opt) + r"($|[\s,=\"])", text, re.M):
            bad.append(f"{name}: the option {opt} of {prog} --help is not described")
    try:
        p = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", path],
                           capture_output=True, timeout=TIMEOUT)
        if p.returncode != 0 or p.stderr:
            bad.append(f"{name}: groff: {p.stderr.decode('utf-8', 'replace')}")
    except FileNotFoundError:
        pass  # no groff here: only the options are checked
    return bad


# The libraries as the chapters name them: (table, chapter, prefix).
LIBRARIES = (("_G", "lib-base.md", ""), ("string", "lib-string.md", "string."),
             ("table", "lib-table.md", "table."), ("math", "lib-math.md", "math."),
             ("io", "lib-io.md", "io."), ("os", "lib-os.md", "os."),
             ("coroutine", "lib-coroutine.md", "coroutine."), ("utf8", "lib-utf8.md", "utf8."),
             ("package", "lib-package.md", "package."), ("debug", "lib-debug.md", "debug."))

# Lists the fields of the standard library tables (functions and
# constants; the modules themselves are left out of _G), and the methods of
# file handles.
LIST_LIBRARIES = """
for _, name in ipairs({...}) do
  local t = _G[name]
  if type(t) == "table" then
    for k, v in pairs(t) do
      if type(k) == "string" and (name ~= "_G" or type(v) ~= "table" or k == "_G") then
        print(name, k)
      end
    end
  end
end
for k in pairs(getmetatable(io.stdout).__index) do print("file", k) end
"""


def check_coverage(chapters, include, kiv, env):
    """What the chapters fail to describe."""
    bad = []
    text = {}
    for c in chapters:
        with open(c, encoding="utf-8") as f:
            text[os.path.basename(c)] = f.read()
    everything = "\n".join(text.values())
    # The public API: functions and function-like macros of the headers.
    names = {}
    for h in sorted(os.listdir(include)):
        if not h.endswith(".h"):
            continue
        with open(os.path.join(include, h), encoding="utf-8") as f:
            src = f.read()
        for n in re.findall(r"KIV(?:LIB)?_API[^;(]*?\b(kiv\w*)\s*\(", src):
            names[n] = "function"
        for n in re.findall(r"^#define\s+(kiv\w*)\(", src, re.M):
            names.setdefault(n, "macro")
    for n, kind in sorted(names.items()):
        word = re.escape(n) + r"\b"
        if not re.search(r"`[^`\n]*\b" + word, everything):
            bad.append(f"the API {kind} {n} is described nowhere")
        elif kind == "function" and not re.search(
                r"(\*\*`[^`\n]*\b" + word + r"|^#+ [^\n]*\b" + word + r"|^\| `" + word + r")",
                everything, re.M):
            # a function has an entry of its own: a bold signature, a
            # heading or the first column of a table
            bad.append(f"the API function {n} has no entry (bold, heading or table row) of its own")
    # The libraries.
    with tempfile.TemporaryDirectory(prefix="kiv_doc_") as tmp:
        with open(os.path.join(tmp, "list.kiv"), "w") as f:
            f.write(LIST_LIBRARIES)
        rc, out, err = run([kiv, "list.kiv"] + [lib for lib, _, _ in LIBRARIES], tmp, env)
    if rc != 0:
        return bad + [f"listing the libraries failed: {err}"]
    chapter_of = {lib: (ch, prefix) for lib, ch, prefix in LIBRARIES}
    chapter_of["file"] = ("lib-io.md", "file:")
    for line in out.splitlines():
        lib, name = line.split("\t")
        ch, prefix = chapter_of[lib]
        headings = "\n".join(l for l in text.get(ch, "").splitlines() if l.startswith("#"))
        if not re.search(r"`" + re.escape(prefix + name) + r"\b", headings):
            bad.append(f"{prefix}{name} has no heading in {ch}")
    return bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kiv", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--cc")
    ap.add_argument("--include")
    ap.add_argument("--lib")
    ap.add_argument("--cflags", default="")
    ap.add_argument("--coverage", action="store_true")
    ap.add_argument("chapters", nargs="+")
    args = ap.parse_args()
    kiv = os.path.abspath(args.kiv)
    bindir = os.path.dirname(kiv)
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("KIV_"):
            del env[k]  # examples run as in a clean environment
    env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C"

    failures = []
    count = 0
    if args.coverage:
        failures = check_coverage(args.chapters, args.include, kiv, env)
        for f in failures:
            print("FAIL", f)
        print(f"coverage of the API and the libraries: {len(failures)} gaps")
        return 1 if failures else 0
    for chapter in args.chapters:
        name = os.path.basename(chapter)
        if chapter.endswith(".1"):
            failures += check_manpage(chapter, bindir, env)
            count += 1
            continue
        failures += check_links(chapter)
        for line, kind, words, text, want_out, want_err in examples(chapter):
            where = f"{name}:{line}"
            count += 1
            if kind == "excerpt":
                if len(words) < 3:
                    failures.append(f"{where}: an excerpt names no file")
                    continue
                src = os.path.join(args.root, words[2])
                try:
                    with open(src, encoding="utf-8") as f:
                        whole = f.read()
                except OSError as e:
                    failures.append(f"{where}: {e}")
                    continue
                if text not in whole:
                    failures.append(f"{where}: the excerpt is not in {words[2]}")
                continue
            with tempfile.TemporaryDirectory(prefix="kiv_doc_") as tmp:
                if kind == "kiv":
                    with open(os.path.join(tmp, "example.kiv"), "w") as f:
                        f.write(text)
                    rc, out, err = run([kiv, "example.kiv"], tmp, env)
                elif kind == "c":
                    if not (args.cc and args.include and args.lib):
                        failures.append(f"{where}: a C example, but no compiler was given")
                        continue
                    with open(os.path.join(tmp, "example.c"), "w") as f:
                        f.write(text)
                    libdir = os.path.dirname(os.path.abspath(args.lib))
                    cc = [args.cc] + shlex.split(args.cflags) + [
                        "-std=c99", "-Wall", "-Wextra", "-Werror", "-I", os.path.abspath(args.include),
                        "example.c", "-o", "example", "-L", libdir, "-lkiv", "-lm",
                        "-Wl,-rpath," + libdir]
                    rc, out, err = run(cc, tmp, env)
                    if rc != 0:
                        failures.append(f"{where}: does not compile:\n{err}")
                        continue
                    rc, out, err = run([os.path.join(tmp, "example")], tmp, env)
                elif kind == "sh":
                    with open(os.path.join(tmp, "example.sh"), "w") as f:
                        f.write(text)
                    rc, out, err = run(["sh", "example.sh"], tmp, env)
                else:
                    failures.append(f"{where}: unknown kind of example '{kind}'")
                    continue
            if rc != 0:
                failures.append(f"{where}: exit status {rc}\n--- stdout\n{out}--- stderr\n{err}")
            elif out != want_out:
                failures.append(f"{where}: output differs\n--- got\n{out}--- manual shows\n{want_out}")
            elif err != want_err:
                failures.append(f"{where}: standard error differs\n--- got\n{err}--- manual shows\n{want_err}")
    for f in failures:
        print("FAIL", f)
    print(f"{count} examples and excerpts run, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
