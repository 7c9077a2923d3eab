# Nested numeric loops with integer and float arithmetic.
isum, fsum = 0, 0.0
for i in range(1, 2001):
    for j in range(1, 1501):
        isum = isum + (i * j) % 7 + (i ^ j) % 3
        fsum = fsum + (j / i)
print("integer sum: " + str(isum))
print("float sum (truncated): " + str(int(fsum // 1)))
