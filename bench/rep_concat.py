# Building strings with repetition and concatenation: many short strings
# made of repeated pieces, a long string grown by appending, and large
# documents made by repeating lines and pages (with separators).


def build(n):
    total = 0
    for i in range(1, n + 1):
        s = "ab" * (i % 40) + "|" + "-" * (i % 16) + str(i) + "." * (i % 3)
        total += len(s)
    grown = ""
    for i in range(1, 2001):
        grown = grown + "x" * (i % 50) + str(i) + ";"
    line = "=-" * 40
    page = (line + "\n") * 600
    doc = "\f".join([page] * 40)
    table_ = "| cell " * 12 + "|\n"
    grid = table_ * 20000
    csv = "\n".join(["1,2,3,4,5"] * 30000)
    print("short", total, "grown", len(grown), "doc", len(doc), "grid", len(grid), "csv", len(csv), sep="\t")
    print(doc[0:20], grid[-10:-1], csv[-9:], sep="\t")


def main():
    build(1000000)


main()
