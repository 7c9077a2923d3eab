# Rewriting a log with re.sub: a synthetic log (repetition, re.sub and
# %-formatting) is anonymised (groups in the replacement string), stripped
# of query strings, its methods abbreviated through a dictionary and its
# dates reordered by a function, per line and over the whole text; counts
# of lines and changes show the work was done.
import re


def makelog(n):
    methods = ["GET", "POST", "PUT", "DELETE", "GET", "GET", "HEAD"]
    paths = ["/index.html", "/api/users", "/api/orders", "/static/app.js", "/login", "/search"]
    seed = 11

    def line(m):
        nonlocal seed
        seed = (seed * 1103515245 + 12345) % 2147483648
        r = seed // 16
        return '%d.%d.%d.%d [%02d/Mar/2024:%02d:%02d] "%s %s?id=%d&page=%d" %d' % (
            10 + r % 200, r // 7 % 256, r // 11 % 256, r // 13 % 256, 1 + r % 28, r % 24, r // 3 % 60,
            methods[r % 7], paths[r // 17 % 6], r % 100000, r % 7, 200 + r % 3)

    return re.sub("L", line, "L\n" * n)


SHORT = {"GET": "G", "POST": "P", "PUT": "U", "DELETE": "D"}
IP = re.compile(r"(\d+)\.(\d+)\.\d+\.\d+")
QUERY = re.compile(r'\?[^"]*')
METHOD = re.compile(r'"([A-Z]+) ')
DATE = re.compile(r"\[(\d+)/([A-Za-z]+)/(\d+):")
SPACE = re.compile(" ")
NEWLINE = re.compile("\n")


def method(m):
    s = SHORT.get(m.group(1))
    return m.group(0) if s is None else s


def date(m):
    d, mon, y = m.groups()
    return "[" + y + "-" + mon + "-" + d + " "


def rewrite(text):
    t, n1 = IP.subn(r"\1.\2.0.0", text)
    n2 = n3 = n4 = 0
    total = pieces = 0
    for line in t.split("\n"):
        if not line:
            continue
        l, k = QUERY.subn("", line)
        n2 += k
        l, k = METHOD.subn(method, l)
        n3 += k
        l, k = DATE.subn(date, l)
        n4 += k
        total += len(l)
        pieces += 1
    spaced, n5 = SPACE.subn("  ", t)
    _, lines = NEWLINE.subn("\n", t)
    print("ips", n1, "queries", n2, "methods", n3, "dates", n4, "length", total, "lines", pieces, lines, sep="\t")
    print("spaces", n5, len(spaced), sep="\t")


def main():
    rewrite(makelog(150000))


main()
