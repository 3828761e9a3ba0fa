// What the fuzz targets share: a property check that crashes (so libFuzzer keeps the input),
// and the checks on value trees that several readers need.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json.hpp"

namespace korvane::fuzz {

[[noreturn]] inline void violated(const char* property, std::string_view detail = {}) {
    std::fprintf(stderr, "property violated: %s\n", property);
    // The detail may be a whole document, so at most 4000 bytes are printed; %.*s also stops at
    // the first zero byte.
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(std::min<size_t>(detail.size(), 4000)),
                                      detail.data());
    std::abort();
}

// Callers build the detail before the check runs, even when the property holds. A temporary string
// passed here lives until the call returns, which is long enough for the view.
inline void require(bool holds, const char* property, std::string_view detail = {}) {
    if (!holds) violated(property, detail);
}

// Well-formed UTF-8 by RFC 3629, written apart from the readers so it checks them.
inline bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        // The lead byte gives the sequence length n and the top bits of the code point; a stray
        // continuation byte such as 0x80 matches none of the patterns and is refused.
        if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
        else return false;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800 and is
        // refused as a surrogate.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Visits every node of a tree without recursion, keys included as (key, nullptr).
template <class Visit>
void forEachNode(const Json& root, Visit visit) {
    std::vector<const Json*> work{&root};
    while (!work.empty()) {
        const Json* node = work.back();
        work.pop_back();
        visit(*node);
        if (node->is_object()) {
            for (const auto& [key, value] : *node->get_ptr<const Json::object_t*>()) {
                // A key reaches the visitor as a temporary string node that looks like any string
                // value, so the visitor must not keep its address.
                visit(Json(key));
                work.push_back(&value);
            }
        } else if (node->is_array()) {
            for (const Json& item : *node->get_ptr<const Json::array_t*>()) work.push_back(&item);
        }
    }
}

inline bool allTextIsUtf8(const Json& root) {
    bool valid = true;
    forEachNode(root, [&](const Json& node) {
        if (node.is_string() && !isValidUtf8(*node.get_ptr<const Json::string_t*>())) valid = false;
    });
    return valid;
}

// Same kinds and same values all through: an integer never equals a double here, NaN equals NaN
// and -0.0 differs from 0.0.
inline bool sameTree(const Json& a, const Json& b) {
    std::vector<std::pair<const Json*, const Json*>> work{{&a, &b}};
    while (!work.empty()) {
        auto [x, y] = work.back();
        work.pop_back();
        // Signed and unsigned integers are separate types too, so equal numbers stored differently
        // do not match.
        if (x->type() != y->type()) return false;
        switch (x->type()) {
            case Json::value_t::object: {
                const auto& xo = *x->get_ptr<const Json::object_t*>();
                const auto& yo = *y->get_ptr<const Json::object_t*>();
                // Equal sizes let the loop below advance both iterators while testing only one for
                // the end.
                if (xo.size() != yo.size()) return false;
                for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
                    if (xi->first != yi->first) return false;
                    work.emplace_back(&xi->second, &yi->second);
                }
                break;
            }
            case Json::value_t::array: {
                const auto& xa = *x->get_ptr<const Json::array_t*>();
                const auto& ya = *y->get_ptr<const Json::array_t*>();
                if (xa.size() != ya.size()) return false;
                for (size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
                break;
            }
            case Json::value_t::number_float: {
                const double p = x->get<double>(), q = y->get<double>();
                // NaN compares unequal to itself and 0.0 compares equal to -0.0, so != alone would
                // get both cases wrong; the sign and payload of a NaN are ignored.
                if (std::isnan(p) != std::isnan(q)) return false;
                if (!std::isnan(p) && (p != q || std::signbit(p) != std::signbit(q))) return false;
                break;
            }
            default:
                if (*x != *y) return false;
        }
    }
    return true;
}

// What a writer that must stay within UTF-8 makes of a text: one U+FFFD for each byte that is
// not part of a well-formed sequence.
inline std::string repairUtf8(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        size_t n = 1;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            n = 0;
            // Lengths are tried from the shortest, so the first that passes is exactly one
            // character: for C3 A9 41 it stops at two bytes and leaves the 41 for the next round.
            for (size_t len = 2; len <= 4 && i + len <= s.size(); ++len)
                if (isValidUtf8(s.substr(i, len))) {
                    n = len;
                    break;
                }
        }
        // Only one byte is skipped, so the next is judged afresh: E2 82 41 becomes two U+FFFD
        // followed by the letter A.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The tree with every text, keys included, repaired as above.
inline Json repairedTree(const Json& root) {
    Json result;
    // Each entry pairs a source node with the slot in result that receives its copy, so slots must
    // stay where they are while they are queued.
    std::vector<std::pair<const Json*, Json*>> work{{&root, &result}};
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        if (from->is_object()) {
            *to = Json::object();
            auto& object = *to->get_ptr<Json::object_t*>();
            // Different keys can repair to the same text, as the bytes 80 and 81 both do. emplace
            // then returns the existing slot, and both values are queued for it. The stack
            // finishes the later value with all its children before the earlier one overwrites it,
            // so the first key's value stays and no queued pointer outlives its slot.
            for (const auto& [key, value] : *from->get_ptr<const Json::object_t*>())
                work.emplace_back(&value, &object.emplace(repairUtf8(key), Json()).first->second);
        } else if (from->is_array()) {
            const auto& items = *from->get_ptr<const Json::array_t*>();
            *to = Json::array();
            auto& array = *to->get_ptr<Json::array_t*>();
            // The array gets its full size before addresses are taken, since growing it later
            // would move the elements.
            array.resize(items.size());
            for (size_t i = 0; i < items.size(); ++i) work.emplace_back(&items[i], &array[i]);
        } else if (from->is_string()) {
            *to = repairUtf8(*from->get_ptr<const Json::string_t*>());
        } else {
            *to = *from;
        }
    }
    return result;
}

}  // namespace korvane::fuzz
