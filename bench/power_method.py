# Spectral norm: the largest singular value of an infinite matrix by the
# power method, with matrix-vector products over float arrays.
import math


def A(i, j):
    ij = i + j - 1
    return 1.0 / (ij * (ij - 1) * 0.5 + i)


def Av(x, y, n):
    for i in range(1, n + 1):
        a = 0.0
        for j in range(1, n + 1):
            a = a + x[j] * A(i, j)
        y[i] = a


def Atv(x, y, n):
    for i in range(1, n + 1):
        a = 0.0
        for j in range(1, n + 1):
            a = a + x[j] * A(j, i)
        y[i] = a


def AtAv(x, y, t, n):
    Av(x, t, n)
    Atv(t, y, n)


def main():
    n = 400
    u = [1.0] * (n + 1)
    v = [0.0] * (n + 1)
    t = [0.0] * (n + 1)
    for _ in range(10):
        AtAv(u, v, t, n)
        AtAv(v, u, t, n)
    vBv, vv = 0.0, 0.0
    for i in range(1, n + 1):
        ui, vi = u[i], v[i]
        vBv = vBv + ui * vi
        vv = vv + vi * vi
    print("%.9f" % math.sqrt(vBv / vv))


main()
