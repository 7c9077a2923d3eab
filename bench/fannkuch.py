# Fannkuch: for every permutation of 1..n (generated in the usual rotating
# order), count the prefix reversals needed until 1 comes first; report a
# checksum and the largest count.  Arrays read, written and copied.
def fannkuch(n):
    perm = [0] * (n + 1)
    perm1 = [0] * (n + 1)
    count = [0] * (n + 1)
    for i in range(1, n + 1):
        perm1[i] = i - 1
    maxflips, checksum, permcount = 0, 0, 0
    r = n
    while True:
        while r != 1:
            count[r] = r
            r = r - 1
        for i in range(1, n + 1):
            perm[i] = perm1[i]
        flips = 0
        k = perm[1]
        while k != 0:
            i, j = 1, k + 1
            while i < j:
                perm[i], perm[j] = perm[j], perm[i]
                i = i + 1
                j = j - 1
            flips = flips + 1
            k = perm[1]
        if flips > maxflips:
            maxflips = flips
        if permcount % 2 == 0:
            checksum = checksum + flips
        else:
            checksum = checksum - flips
        while True:
            if r == n:
                return checksum, maxflips
            perm0 = perm1[1]
            for i in range(1, r + 1):
                perm1[i] = perm1[i + 1]
            perm1[r + 1] = perm0
            count[r + 1] = count[r + 1] - 1
            if count[r + 1] > 0:
                break
            r = r + 1
        permcount = permcount + 1


def main():
    n = 9
    checksum, maxflips = fannkuch(n)
    print(checksum)
    print("Pfannkuchen(" + str(n) + ") = " + str(maxflips))


main()
