# Sorting: a quicksort written in the language over a list of integers,
# then the library's sort on records ordered by an attribute through a key
# function, and on strings in their natural order.
class Rec:
    def __init__(self, key, id):
        self.key = key
        self.id = id


def quicksort(a, lo, hi):
    while lo < hi:
        p = a[(lo + hi) // 2]
        i, j = lo, hi
        while i <= j:
            while a[i] < p:
                i = i + 1
            while a[j] > p:
                j = j - 1
            if i <= j:
                a[i], a[j] = a[j], a[i]
                i = i + 1
                j = j - 1
        if j - lo < hi - i:
            quicksort(a, lo, j)
            lo = i
        else:
            quicksort(a, i, hi)
            hi = j


def main():
    n = 200000
    x = 1
    a, recs, words = [0] * (n + 1), [], []
    for i in range(1, n + 1):
        x = x * 16807 % 2147483647
        a[i] = x % 1000000
        recs.append(Rec(x, i))
        words.append("w" + str(x))
    quicksort(a, 1, n)
    ok = True
    for i in range(2, n + 1):
        if a[i - 1] > a[i]:
            ok = False
    print("quicksort: " + str(ok).lower() + " " + str(a[1]) + " " + str(a[n // 2]) + " " + str(a[n]))
    recs.sort(key=lambda r: r.key)
    total = 0
    for i in range(0, n, 1000):
        total = total + recs[i].id
    print("records: " + str(recs[0].id) + " " + str(recs[n - 1].id) + " " + str(total))
    words.sort()
    print("words: " + words[0] + " " + words[n // 2 - 1] + " " + words[n - 1])


main()
