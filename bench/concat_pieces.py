# Joining 1 million pieces with str.join, twenty times over with different
# separators.  The pieces are words of a vocabulary of 1000 (a text of 1
# million words), so the work is the joining.
def make(n):
    words = []
    for i in range(1, 1001):
        words.append("w" + str(i * 37))
    t = []
    for i in range(1, n + 1):
        t.append(words[i * 7919 % 1000])
    return t


def main():
    n = 1000000
    pieces = make(n)
    seps = [",", "", "; ", "--"]
    total = 0
    s = ""
    for rnd in range(1, 21):
        s = seps[rnd % len(seps)].join(pieces)
        total += len(s)
    print(total, s[-12:], sep="\t")


main()
