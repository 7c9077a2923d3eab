# Sorting 1 million integers with list.sort() (no key), then reading
# samples of the result.
def make(n, seed):
    t = []
    x = seed
    for _ in range(n):
        x = x * 16807 % 2147483647
        t.append(x)
    return t


def checksum(t):
    s = 0
    for i in range(0, len(t), 1000):
        s = (s * 31 + t[i]) % 1000000007
    return s


def main():
    n = 1000000
    t = make(n, 42)
    t.sort()
    print(t[0], t[n // 2 - 1], t[n - 1], checksum(t), sep="\t")


main()
