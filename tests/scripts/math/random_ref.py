#!/usr/bin/env python3
"""Reference values for tests/scripts/math/random.kiv.

Computes, from the published definition of xoshiro256** (the usual
in-place form of its step, written independently of the library's code),
the results of a fixed series of math.random calls after
math.randomseed(seed1, seed2): the state starts as (seed1, 0xff, seed2, 0)
and 16 values are discarded.  Prints the expected lists as Kiv source;
random.kiv holds its output.  Run: python3 random_ref.py
"""
M = (1 << 64) - 1


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M


class Xoshiro:
    def __init__(self, seed1, seed2):
        self.s = [seed1 & M, 0xff, seed2 & M, 0]
        for _ in range(16):
            self.next()

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result


def signed(u):
    return u - (1 << 64) if u >> 63 else u


def interval(g, low, up):
    """random(low, up): draw, then bring the value into [0, up - low]."""
    r = g.next()
    n = (up - low) & M
    if n & (n + 1) & M == 0:
        r &= n
    else:
        lim = (1 << n.bit_length()) - 1
        r &= lim
        while r > n:
            r = g.next() & lim
    return signed((r + low) & M)


def kiv_int(v):
    # the most negative integer has no literal: write it as an expression
    return "math.mininteger" if v == -(1 << 63) else str(v)


def series(seed1, seed2):
    g = Xoshiro(seed1, seed2)
    out = []
    out.append(("random(0)", [signed(g.next()) for _ in range(3)]))
    out.append(("random()", [float((g.next() >> 11) * 2.0 ** -53) for _ in range(3)]))
    out.append(("random(1, 100)", [interval(g, 1, 100) for _ in range(8)]))
    out.append(("random(6)", [interval(g, 1, 6) for _ in range(8)]))
    out.append(("random(mininteger, maxinteger)",
                [interval(g, -(1 << 63), (1 << 63) - 1) for _ in range(2)]))
    out.append(("random(-3, 4)", [interval(g, -3, 4) for _ in range(4)]))
    out.append(("random(maxinteger - 2, maxinteger)",
                [interval(g, (1 << 63) - 3, (1 << 63) - 1) for _ in range(4)]))
    out.append(("random(0, 1 << 40)", [interval(g, 0, 1 << 40) for _ in range(4)]))
    out.append(("random(-10^15, 10^15)", [interval(g, -10 ** 15, 10 ** 15) for _ in range(4)]))
    return out


for seed1, seed2 in ((42, 0), (-1, 7)):
    print("-- randomseed(%d, %d)" % (seed1, seed2))
    for name, values in series(seed1, seed2):
        text = ", ".join(repr(v) if isinstance(v, float) else kiv_int(v) for v in values)
        print("  {%r, {%s}}," % (name, text))
