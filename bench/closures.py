# Closures: creation, calls through upvalues, shared mutable upvalues.
def make_adder(k):
    return lambda x: x + k


def make_counter():
    count = 0

    def inc(by):
        nonlocal count
        count = count + by
        return count

    def get():
        return count

    return inc, get


def compose(f, g):
    return lambda x: f(g(x))


def main():
    total = 0
    for i in range(1, 1000001):
        add = make_adder(i % 100)
        total = total + add(i)
    print("adders: " + str(total))

    inc, get = make_counter()
    for i in range(1, 3000001):
        inc(i % 3)
    print("counter: " + str(get()))

    double = lambda x: x * 2
    succ = lambda x: x + 1
    h = compose(double, compose(succ, double))
    acc = 0
    for i in range(1, 1000001):
        acc = acc + h(i) % 1000
    print("composed: " + str(acc))


main()
