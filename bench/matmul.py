# Matrix multiplication: two n x n float matrices stored as lists of rows,
# multiplied with the naive triple loop (row of the result and row of the
# left operand kept in locals), and a checksum of the product.
def matrix(n, seed):
    m = []
    for i in range(1, n + 1):
        row = []
        for j in range(1, n + 1):
            row.append(((i * seed + j * 7) % 23 - 11) / 8)
        m.append(row)
    return m


def mul(a, b, n):
    c = []
    for i in range(n):
        ci, ai = [0.0] * n, a[i]
        for k in range(n):
            aik, bk = ai[k], b[k]
            for j in range(n):
                ci[j] = ci[j] + aik * bk[j]
        c.append(ci)
    return c


def main():
    n = 200
    a, b = matrix(n, 3), matrix(n, 5)
    c = mul(mul(a, b, n), a, n)
    total = 0.0
    for i in range(1, n + 1):
        ci = c[i - 1]
        for j in range(1, n + 1):
            total = total + ci[j - 1] * ((i + j) % 3 - 1)
    print("checksum: %.6f" % total)
    print("corner: %.6f %.6f" % (c[0][0], c[n - 1][n - 1]))


main()
