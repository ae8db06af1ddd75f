// UTF-8 from UTF-16, written once for the natives and the Windows test program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmarch {

// What becomes of a UTF-16 surrogate without its partner, which UTF-8 has no form for.
enum class lone_surrogate {
    replace,  // U+FFFD, so that the output is always valid UTF-8
    keep,     // the three-byte form of its own value, which a reader that knows it turns back into the unit
};

// No UTF-16 unit takes more than three bytes of UTF-8 (a pair of them takes four).
constexpr std::size_t utf8_bytes_per_unit = 3;

// Writes the UTF-8 form of code point `c` (below 0x110000) into `out`, which holds at least four
// bytes, and returns the bytes written. A surrogate's value takes the three-byte form.
inline std::size_t utf8_of_code_point(std::uint32_t c, char *out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Writes the UTF-8 form of the `units` UTF-16 code units at `text` into `out`, which holds at least
// `utf8_bytes_per_unit` * `units` bytes, and returns the bytes written (no NUL is added). A
// surrogate pair becomes its code point; a surrogate without its partner is treated as `lone`
// says. `Unit` is any 16-bit code unit type: WCHAR, jchar, char16_t.
template <typename Unit>
std::size_t utf8_from_utf16(const Unit *text, std::size_t units, lone_surrogate lone, char *out) {
    static_assert(sizeof(Unit) == 2, "UTF-16 code units are 16 bits wide");
    std::size_t written = 0;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF && lone == lone_surrogate::replace) c = 0xFFFD;
        written += utf8_of_code_point(c, out + written);
    }
    return written;
}

}  // namespace velmarch
