// Exact fractions for the converter's read position: two 64-bit integers, never
// reduced, so a position built by adding one step per output frame stays exact over
// any length of stream.
#pragma once

#include <cstdint>

struct rational {
    int64_t num = 0;
    int64_t den = 1;

    rational() = default;
    rational(int64_t n, int64_t d) : num(n), den(d) {}

    rational &operator=(int64_t x) {
        num = x;
        den = 1;
        return *this;
    }
    // Divides the value by x by growing the denominator.
    rational &operator/=(int64_t x) {
        den *= x;
        return *this;
    }
    rational &operator+=(const rational &o) {
        if (den == o.den) {
            num += o.num;
        } else {
            num = num * o.den + o.num * den;
            den *= o.den;
        }
        return *this;
    }
    rational &operator-=(int64_t x) {
        if (den == 1) num -= x;
        else num -= x * den;
        return *this;
    }
    int64_t quotient() const { return num / den; }
    double toDouble() const { return static_cast<double>(num) / static_cast<double>(den); }
    float toFloat() const { return static_cast<float>(num) / static_cast<float>(den); }
};
