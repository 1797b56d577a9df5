#!/usr/bin/env python3
"""Writes gain_filters.inc, the equal-loudness filter coefficients of the loudness analysis.

Input: the coefficient table file, one line per sample rate and table, tab-separated:
row, sample rate, table name (yule_b, yule_a, butter_b, butter_a), then the
coefficients in order; lines starting with '#' are comments.
    python3 sources/make_gain_filters.py COEFFICIENTS.tsv > sources/gain_filters.inc
The coefficients are written exactly as the file gives them, with an f suffix, so the
compiler rounds each to the nearest 32-bit float.
"""

import sys

WIDTH = {"yule_b": 11, "yule_a": 10, "butter_b": 3, "butter_a": 2}


def main():
    rows = {}
    with open(sys.argv[1]) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            row, rate, table = int(cols[0]), int(cols[1]), cols[2]
            coeffs = cols[3:]
            if len(coeffs) != WIDTH[table]:
                sys.exit("row %d %s: %d coefficients" % (row, table, len(coeffs)))
            entry = rows.setdefault(row, {"rate": rate})
            if entry["rate"] != rate:
                sys.exit("row %d: two sample rates" % row)
            entry[table] = coeffs
    out = ["// Made by make_gain_filters.py; do not edit. One row per sample rate:",
           "// {rate, {Yule-Walker b0..b10}, {a1..a10}, {Butterworth b0..b2}, {a1, a2}}."]
    for row in sorted(rows):
        e = rows[row]
        parts = []
        for table in ("yule_b", "yule_a", "butter_b", "butter_a"):
            parts.append("{" + ", ".join(c + "f" for c in e[table]) + "}")
        out.append("{%d,\n  %s}," % (e["rate"], ",\n  ".join(parts)))
    print("\n".join(out))


if __name__ == "__main__":
    main()
