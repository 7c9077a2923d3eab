# Nested numeric loops with integer and float arithmetic.
def main():
    isum, fsum = 0, 0.0
    for i in range(1, 3001):
        for j in range(1, 2001):
            isum = isum + (i * j) % 7 + (i ^ j) % 3
            fsum = fsum + (j / i)
    print("integer sum: " + str(isum))
    print("float sum (truncated): " + str(int(fsum // 1)))


main()
