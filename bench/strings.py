# String building: concatenation of short pieces, numbers converted to
# text, strings as dictionary keys, and a longer string grown in steps.
def main():
    total = 0
    for i in range(1, 1000001):
        s = "item" + str(i) + ":" + str(i * 2) + ";"
        total = total + len(s)
    print("pieces: " + str(total))

    counts = {}
    for i in range(1, 1000001):
        key = "k" + str(i % 1000)
        counts[key] = counts.get(key, 0) + 1
    distinct = 0
    for v in counts.values():
        distinct = distinct + v
    print("keys: " + str(distinct) + " " + str(counts["k7"]))

    lines = 0
    for r in range(1, 2001):
        line = ""
        for c in range(1, 51):
            line = line + str(c) + ","
        lines = lines + len(line)
    print("lines: " + str(lines))


main()
