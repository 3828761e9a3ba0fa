#include "formats/decimal.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace korvane {

void appendShortestDecimal(std::string& out, double value, const ShortestLayout& layout) {
    // std::to_chars's shortest scientific form gives the digits and the exponent; its fixed form
    // is not the shortest one for large values (2^64 comes out as 18446744073709551616, not
    // 18446744073709552000), so the fixed form is laid out here from the scientific digits.
    char buffer[40];  // at most "-d.dddddddddddddddde-308"
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const size_t e = text.find('e');
    char digits[20];
    size_t count = 0;
    for (const char c : text.substr(0, e))
        if (c != '.') digits[count++] = c;
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

    if (exponent < layout.lowestFixedExponent || exponent > layout.highestFixedExponent) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        char magnitude[8];
        const auto written = std::to_chars(magnitude, magnitude + sizeof magnitude, std::abs(exponent));
        const auto length = static_cast<int>(written.ptr - magnitude);
        if (length < layout.exponentDigits) out.append(static_cast<size_t>(layout.exponentDigits - length), '0');
        out.append(magnitude, written.ptr);
        return;
    }
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits, count);
    } else if (static_cast<size_t>(point) >= count) {
        out.append(digits, count);
        out.append(static_cast<size_t>(point) - count, '0');
    } else {
        out.append(digits, static_cast<size_t>(point));
        out += '.';
        out.append(digits + point, count - static_cast<size_t>(point));
    }
}

}  // namespace korvane
