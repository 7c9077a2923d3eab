# A stack: list.append until the list holds 1 million elements, then
# list.pop until it is empty; five times.
def run(n):
    t = []
    for i in range(1, n + 1):
        t.append(i)
    s = 0
    for _ in range(n):
        s += t.pop()
    return s + len(t)


def main():
    total = 0
    for _ in range(5):
        total += run(1000000)
    print(total)


main()
