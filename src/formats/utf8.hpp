// UTF-8 as the JSON and YAML readers and writers check it. Both carry only well-formed UTF-8:
// a byte that is not part of it reads, or is written, as U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence that starts at p (before end): 1 for ASCII, 2 to
// 4 for a longer one, 0 when the byte at p starts none. Overlong forms, encoded surrogates,
// code points above U+10FFFF, truncated sequences and stray continuation bytes are ill-formed,
// and then only the first byte is bad. Inline: the readers call it for every byte from 0x80 up.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return p + i < end && p[i] >= lo && p[i] <= hi;
    };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// The same for the sequence at text[i] (i < text.size()).
inline size_t utf8SequenceLength(std::string_view text, size_t i) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    return utf8SequenceLength(begin + i, begin + text.size());
}

}  // namespace korvane
