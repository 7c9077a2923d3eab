# N queens: counts the placements of n queens on an n x n board by
# backtracking over arrays of used columns and diagonals.
def place(n, row, cols, diag1, diag2):
    if row > n:
        return 1
    count = 0
    for c in range(1, n + 1):
        d1, d2 = row + c, row - c + n
        if not cols[c] and not diag1[d1] and not diag2[d2]:
            cols[c], diag1[d1], diag2[d2] = True, True, True
            count = count + place(n, row + 1, cols, diag1, diag2)
            cols[c], diag1[d1], diag2[d2] = False, False, False
    return count


def queens(n):
    cols = [False] * (n + 1)
    diag1 = [False] * (2 * n + 1)
    diag2 = [False] * (2 * n + 1)
    return place(n, 1, cols, diag1, diag2)


def main():
    for n in range(6, 13):
        print(str(n) + " queens: " + str(queens(n)) + " solutions")


main()
