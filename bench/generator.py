# Generators: a generator function yields ten million values one at a time
# to the for loop that consumes them.
def gen_range(n):
    for i in range(1, n + 1):
        yield i


def main():
    count, total = 0, 0
    for v in gen_range(10000000):
        count = count + 1
        total = total + v % 1000
    print("values: " + str(count) + " sum: " + str(total))


main()
