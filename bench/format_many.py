# %-formatting over many numbers and strings: integers with widths and
# bases, floats in fixed, exponent and shortest form, padded strings and
# quoted literals (written by hand, as repr quotes differently), as a
# report or a serialiser would produce them.


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\\n").replace("\t", "\\009") + '"'


def report(n):
    total = sum_ = 0
    for i in range(1, n + 1):
        s = "%6d %8.2f %-10s|%08x %g %s" % (i, i / 7, "item" + str(i % 100), i * 2654435761 % 4294967296,
                                           i * 0.25, "ok")
        total += len(s)
    for i in range(1, n // 2 + 1):
        s = "%s=%d (%5.1f%%) [%e]" % ("key" + str(i % 10), i, i % 1000 / 10, i * 1.5e-3)
        total += len(s)
    for i in range(1, n // 4 + 1):
        s = "{%s, %d, %s}" % (quote("name\t" + str(i)), -i, quote("x\"y"))
        sum_ += len(s)
    print("total", total, "quoted", sum_, sep="\t")
    print("%6d %8.2f %-10s|%08x %g %s" % (n, n / 7, "item" + str(n % 100), n * 2654435761 % 4294967296, n * 0.25, "ok"))


def main():
    report(600000)


main()
