# Sorting 200000 strings with list.sort(), then reading samples of the
# result.
def make(n, seed):
    t = []
    x = seed
    for _ in range(n):
        x = x * 16807 % 2147483647
        t.append("key" + str(x))
    return t


def main():
    n = 200000
    t = make(n, 7)
    t.sort()
    total = 0
    for i in range(0, n, 100):
        total += len(t[i])
    print(t[0], t[n // 2 - 1], t[n - 1], total, sep="\t")


main()
