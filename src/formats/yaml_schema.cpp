// The YAML 1.2 core schema, shared by the YAML reader and writer (formats/yaml_schema.hpp).
#include "formats/yaml_schema.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace korvane::yaml {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool allOf(std::string_view s, bool (*pred)(char)) {
    // all_of is true for an empty range, so the emptiness test is what keeps a lone "-" from
    // passing as an integer.
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::string_view withoutSign(std::string_view s) {
    // Strips one sign at most: "--1" becomes "-1", which then fails the digit test.
    return (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
}

bool isDecimalInt(std::string_view s) { return allOf(withoutSign(s), isAsciiDigit); }
// Octal and hexadecimal take no sign, so "-0o7" stays text.
bool isOctalInt(std::string_view s) { return s.size() > 2 && s.substr(0, 2) == "0o" && allOf(s.substr(2), isOctal); }
bool isHexInt(std::string_view s) { return s.size() > 2 && s.substr(0, 2) == "0x" && allOf(s.substr(2), isHex); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isCoreFloatNumber(std::string_view s) {
    s = withoutSign(s);
    size_t i = 0;
    size_t intDigits = 0, fracDigits = 0;
    while (i < s.size() && isAsciiDigit(s[i])) ++i, ++intDigits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isAsciiDigit(s[i])) ++i, ++fracDigits;
    }
    // Refuses "." and ".e5", while "1." and ".5" pass.
    if (intDigits == 0 && fracDigits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        size_t expDigits = 0;
        while (i < s.size() && isAsciiDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    // Anything left over makes it text: "1.2.3" stops at its second point.
    return i == s.size();
}

bool isCoreInfinity(std::string_view s) {
    s = withoutSign(s);
    return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool isCoreNan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

// An unsigned magnitude as the narrowest tree integer, or a double when it does not fit.
Json integerValue(std::string_view digits, int base, bool negative) {
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
        constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        if (!negative && magnitude <= kMaxPositive) return static_cast<int64_t>(magnitude);
        if (!negative) return magnitude;
        // The magnitude of -9223372036854775808 is one above the int64 maximum. Subtracting from 0
        // while still unsigned wraps to the right bit pattern, where negating an int64 would
        // overflow.
        if (magnitude <= kMaxPositive + 1) return static_cast<int64_t>(0 - magnitude);
    }
    double value = 0;
    // Reached when the magnitude exceeds uint64 or a negative one exceeds int64's range; the
    // result is rounded to double precision. Setting bit 0x20 lowers a hex letter, so 'F' gives
    // 15.
    for (char c : digits) value = value * base + (isAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    return negative ? -value : value;
}

}  // namespace

bool isCoreNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool isCoreTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool isCoreFalse(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

double parseDouble(std::string_view s) {
    const bool negative = !s.empty() && s[0] == '-';
    // from_chars refuses a leading '+', so the sign is taken off here and applied at the end,
    // which also keeps the sign of -0.0.
    std::string_view digits = withoutSign(s);
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // On a range error from_chars leaves value untouched, so strtod supplies the limit. It needs a
    // terminated string, hence the copy.
    if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size())
        value = std::strtod(std::string(digits).c_str(), nullptr);  // overflow to inf, underflow to 0
    return negative ? -value : value;
}

std::optional<Json> coreNumber(std::string_view s) {
    // Integers come first because the float pattern matches them too: "12" would otherwise become
    // 12.0. A leading zero does not mean octal, so "010" is 10.
    if (isDecimalInt(s)) return integerValue(withoutSign(s), 10, s[0] == '-');
    if (isOctalInt(s)) return integerValue(s.substr(2), 8, false);
    if (isHexInt(s)) return integerValue(s.substr(2), 16, false);
    if (isCoreFloatNumber(s)) return parseDouble(s);
    if (isCoreInfinity(s)) return s[0] == '-' ? -std::numeric_limits<double>::infinity()
                                              : std::numeric_limits<double>::infinity();
    if (isCoreNan(s)) return std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
}

Json plainScalar(const std::string& s) {
    // The empty scalar is null and leaves here, before the number tests.
    if (isCoreNull(s)) return nullptr;
    if (isCoreTrue(s)) return true;
    if (isCoreFalse(s)) return false;
    if (auto number = coreNumber(s)) return *number;
    return s;
}

}  // namespace korvane::yaml
