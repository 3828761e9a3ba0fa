// Doubles as decimal text in their shortest form: the fewest significant digits that read back
// to the same double. JSON and YAML lay those digits out by different rules (where the exponent
// form starts, how many digits its exponent has), which ShortestLayout names.
#pragma once

#include <string>

namespace korvane {

struct ShortestLayout {
    // Decimal exponents (of the first significant digit) written without the exponent form.
    int lowestFixedExponent;
    int highestFixedExponent;
    // The exponent form's exponent has at least this many digits after its sign (e+06, not e+6).
    int exponentDigits;
};

// JSON text: plain digits from 1e-6 to below 1e21 (0.000001, 100000000000000000000), else 1e-7,
// 1.5e+21.
inline constexpr ShortestLayout kJsonNumberLayout{-6, 20, 1};
// The general form of C's printf with the shortest digits: plain digits from 1e-4 to below 1e6
// (0.0001, 8080), else 1e-05, 1e+06.
inline constexpr ShortestLayout kGeneralNumberLayout{-4, 5, 2};

// Appends value, which must be finite, in its shortest form laid out by layout. Zero has no
// exponent form, and negative zero keeps its sign ("-0").
void appendShortestDecimal(std::string& out, double value, const ShortestLayout& layout);

}  // namespace korvane
