# A numeric kernel: random points in the unit square, their distance to
# the origin with math.sqrt, a histogram of the distances by math.floor,
# and the estimate of pi from the share of points inside the circle.
import math
from math import floor, sqrt
from random import random


def estimate(n):
    inside = 0
    hist = [0] * 16
    for _ in range(n):
        x, y = random(), random()
        d = sqrt(x * x + y * y)
        if d <= 1.0:
            inside += 1
        b = floor(d * 10) + 1
        hist[b] += 1
    # the first bucket holds about pi / 400 of the points
    expect = n * math.pi / 400
    return floor(40 * inside / n), abs(hist[1] - expect) < expect / 20


def main():
    est, ok = estimate(4000000)
    print(est, "true" if ok else "false", sep="\t")


main()
