# Recursive calls: the naive Fibonacci function.
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def main():
    for n in range(27, 33):
        print("fib(" + str(n) + ") = " + str(fib(n)))


main()
