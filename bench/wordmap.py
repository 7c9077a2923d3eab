# A string-keyed map with computed keys: word counts of pseudo-random
# words "w<number>", then lookups of present and absent words.
def main():
    counts = {}
    x = 42
    for i in range(1, 1000001):
        x = x * 16807 % 2147483647
        key = "w" + str(x % 40000)
        counts[key] = counts.get(key, 0) + 1
    distinct, most = 0, 0
    for v in counts.values():
        distinct = distinct + 1
        if v > most:
            most = v
    hits, total = 0, 0
    for i in range(1, 1000001):
        v = counts.get("w" + str(i % 80000))
        if v:
            hits = hits + 1
            total = total + v
    print("distinct: " + str(distinct) + " most: " + str(most) + " hits: " + str(hits) +
          " sum: " + str(total))


main()
