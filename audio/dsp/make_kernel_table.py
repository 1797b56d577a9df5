#!/usr/bin/env python3
"""Writes kernel_table.inc, the 128 x 4 weights of the converter's 4-tap kernel.

The table is one even kernel K sampled at the tap distances from the centre of each
of the 128 intervals: with f = (k + 1/2) / 128, row k is
(K(1 + f), K(f), K(1 - f), K(2 - f)), weights in fixed point (32768 = 1.0), applied
to the four history samples oldest first.

Six rows are fixed (ROWS below); they give 24 samples of K over [1/256, 511/256].
K is a Kaiser-windowed sinc fitted to those samples by least squares, plus a natural
cubic spline through what the fit leaves over, so the kernel passes through every
fixed sample. Rows 0 to 63 are rounded from K; rows 64 to 127 mirror them.

Pure Python (no third-party modules), so the table can be made again anywhere:
    python3 audio/dsp/make_kernel_table.py > audio/dsp/kernel_table.inc
With --check it compares the committed table with a fresh one and checks the
properties the converter relies on; the exit status tells the result.
"""

import math
import os
import sys

ROWS = {
    0: (3855, 25256, 3999, -343),
    16: (1897, 24591, 6630, -498),
    32: (561, 22783, 9805, -640),
    48: (-234, 20050, 13332, -706),
    64: (-613, 16706, 16926, -599),
    96: (-633, 9594, 22926, 627),
}
PHASES = 128


def tap_distances(k):
    f = (k + 0.5) / PHASES
    return (1.0 + f, f, 1.0 - f, 2.0 - f)


def samples():
    pts = {}
    for k, row in ROWS.items():
        for x, v in zip(tap_distances(k), row):
            pts[round(x * 256)] = (x, float(v))
    return [pts[key] for key in sorted(pts)]


def bessel_i0(x):
    total, term, k = 1.0, 1.0, 1
    while True:
        term *= (x / (2.0 * k)) ** 2
        total += term
        if term < total * 1e-17:
            return total
        k += 1


def shape(x, cutoff, half_width, beta):
    """Unit-height windowed sinc at distance x."""
    if abs(x) >= half_width:
        return 0.0
    t = math.pi * cutoff * x
    s = 1.0 if t == 0.0 else math.sin(t) / t
    r = x / half_width
    return s * bessel_i0(beta * math.sqrt(1.0 - r * r)) / bessel_i0(beta)


def best_amplitude(pts, params):
    num = sum(v * shape(x, *params) for x, v in pts)
    den = sum(shape(x, *params) ** 2 for x, v in pts)
    return num / den


def cost(pts, params):
    if params[0] <= 0 or params[1] <= 2.0 or params[2] <= 0:
        return float("inf")
    a = best_amplitude(pts, params)
    return sum((v - a * shape(x, *params)) ** 2 for x, v in pts)


def nelder_mead(fn, start, steps, rounds=2000):
    simplex = [list(start)]
    for i, s in enumerate(steps):
        p = list(start)
        p[i] += s
        simplex.append(p)
    values = [fn(p) for p in simplex]
    n = len(start)
    for _ in range(rounds):
        order = sorted(range(n + 1), key=lambda i: values[i])
        simplex = [simplex[i] for i in order]
        values = [values[i] for i in order]
        if values[-1] - values[0] <= 1e-12 * (1.0 + values[0]):
            break
        centre = [sum(p[j] for p in simplex[:-1]) / n for j in range(n)]
        worst = simplex[-1]
        refl = [centre[j] + (centre[j] - worst[j]) for j in range(n)]
        fr = fn(refl)
        if fr < values[0]:
            exp = [centre[j] + 2.0 * (centre[j] - worst[j]) for j in range(n)]
            fe = fn(exp)
            simplex[-1], values[-1] = (exp, fe) if fe < fr else (refl, fr)
        elif fr < values[-2]:
            simplex[-1], values[-1] = refl, fr
        else:
            con = [centre[j] + 0.5 * (worst[j] - centre[j]) for j in range(n)]
            fc = fn(con)
            if fc < values[-1]:
                simplex[-1], values[-1] = con, fc
            else:
                best = simplex[0]
                simplex = [best] + [[best[j] + 0.5 * (p[j] - best[j]) for j in range(n)] for p in simplex[1:]]
                values = [values[0]] + [fn(p) for p in simplex[1:]]
    i = min(range(n + 1), key=lambda i: values[i])
    return simplex[i]


def natural_spline(xs, ys):
    """Second derivatives of the natural cubic spline through (xs, ys)."""
    n = len(xs)
    m = [0.0] * n
    if n < 3:
        return m
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    # Tridiagonal system for m[1..n-2] (Thomas algorithm).
    a = [0.0] * n
    b = [0.0] * n
    c = [0.0] * n
    d = [0.0] * n
    for i in range(1, n - 1):
        a[i] = h[i - 1]
        b[i] = 2.0 * (h[i - 1] + h[i])
        c[i] = h[i]
        d[i] = 6.0 * ((ys[i + 1] - ys[i]) / h[i] - (ys[i] - ys[i - 1]) / h[i - 1])
    for i in range(2, n - 1):
        w = a[i] / b[i - 1]
        b[i] -= w * c[i - 1]
        d[i] -= w * d[i - 1]
    for i in range(n - 2, 0, -1):
        nxt = m[i + 1] if i + 1 < n - 1 else 0.0
        m[i] = (d[i] - c[i] * nxt) / b[i]
    return m


def spline_at(xs, ys, m, x):
    lo = 0
    while lo < len(xs) - 2 and x > xs[lo + 1]:
        lo += 1
    h = xs[lo + 1] - xs[lo]
    t1 = (xs[lo + 1] - x) / h
    t2 = (x - xs[lo]) / h
    return (t1 * ys[lo] + t2 * ys[lo + 1]
            + ((t1 ** 3 - t1) * m[lo] + (t2 ** 3 - t2) * m[lo + 1]) * h * h / 6.0)


def build():
    pts = samples()
    params = nelder_mead(lambda p: cost(pts, p), (0.75, 4.4, 25.7), (0.02, 0.2, 1.0))
    amp = best_amplitude(pts, params)
    xs = [x for x, _ in pts]
    res = [v - amp * shape(x, *params) for x, v in pts]
    m = natural_spline(xs, res)

    def kernel(x):
        return amp * shape(x, *params) + spline_at(xs, res, m, x)

    table = []
    for k in range(PHASES // 2):
        table.append(tuple(int(math.floor(kernel(x) + 0.5)) for x in tap_distances(k)))
    for k in range(PHASES // 2, PHASES):
        table.append(tuple(reversed(table[PHASES - 1 - k])))
    info = {"amplitude": amp, "cutoff": params[0], "half_width": params[1], "beta": params[2],
            "max_fit_residual": max(abs(r) for r in res)}
    return table, info


def render(table, info):
    out = ["// Made by make_kernel_table.py; do not edit. Row k: weights of the four history",
           "// samples, oldest first, for fractions in [k/128, (k+1)/128); 32768 = 1.0.",
           "// Fit: amplitude %.3f, cutoff %.5f, half-width %.5f, beta %.4f, largest residual %.2f."
           % (info["amplitude"], info["cutoff"], info["half_width"], info["beta"], info["max_fit_residual"])]
    for row in table:
        out.append("{%s}," % ", ".join("%d" % v for v in row))
    return "\n".join(out) + "\n"


def problems(table):
    found = []
    for k, row in ROWS.items():
        if table[k] != row:
            found.append("row %d is %s, not %s" % (k, table[k], row))
    for k in range(PHASES):
        if table[PHASES - 1 - k] != tuple(reversed(table[k])):
            found.append("row %d does not mirror row %d" % (PHASES - 1 - k, k))
        s = sum(table[k])
        if not 32420 <= s <= 32767:
            found.append("row %d sums to %d" % (k, s))
        if sum(abs(v) for v in table[k]) > 34844:
            found.append("row %d has absolute sum %d" % (k, sum(abs(v) for v in table[k])))
        if k and table[k][1] >= table[k - 1][1]:
            found.append("second weight of row %d does not fall" % k)
    for k in (0, 127):
        if sum(table[k]) != 32767:
            found.append("row %d sums to %d, not 32767" % (k, sum(table[k])))
    for k in (62, 63, 64, 65):
        if sum(table[k]) != 32420:
            found.append("row %d sums to %d, not 32420" % (k, sum(table[k])))
    return found


def main():
    table, info = build()
    text = render(table, info)
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        path = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "kernel_table.inc")
        with open(path) as f:
            committed = f.read()
        found = problems(table)
        if committed != text:
            found.append("%s differs from the generated table" % path)
        for p in found:
            print(p)
        return 1 if found else 0
    for p in problems(table):
        print("warning: " + p, file=sys.stderr)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
