# Table access: lists (a sieve, then reads and writes by index) and
# string-keyed fields of records (dictionaries).
def main():
    N = 2000000
    sieve = [None] * (N + 1)
    for i in range(1, N + 1):
        sieve[i] = True
    sieve[1] = False
    i = 2
    while i * i <= N:
        if sieve[i]:
            for j in range(i * i, N + 1, i):
                sieve[j] = False
        i = i + 1
    count = 0
    for k in range(1, N + 1):
        if sieve[k]:
            count = count + 1
    print("primes below " + str(N) + ": " + str(count))

    arr = []
    for k in range(1, 1000001):
        arr.append(k * 3)
    total = 0
    for k in range(len(arr)):
        total = total + arr[k]
    for k in range(len(arr) - 1):
        arr[k] = arr[k + 1] - arr[k]
    print("array: " + str(len(arr)) + " " + str(total) + " " + str(arr[0]))

    rec = {"alpha": 1, "beta": 2, "gamma": 3, "delta": 4}
    for k in range(1, 2000001):
        rec["alpha"] = rec["beta"] + rec["gamma"]
        rec["beta"] = rec["gamma"] + k % 5
        rec["gamma"] = rec["delta"] - rec["alpha"] % 7
        rec["delta"] = rec["delta"] + 1
    print("fields: " + str(rec["alpha"]) + " " + str(rec["beta"]) + " " + str(rec["gamma"]) + " " +
          str(rec["delta"]))


main()
