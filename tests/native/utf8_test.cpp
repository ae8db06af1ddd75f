// The one UTF-16 to UTF-8 encoder, on the edges of each length of UTF-8 form and on surrogates
// with and without their partner, in both of its treatments of a lone one.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/utf8.h"

namespace {

using velmarch::lone_surrogate;

struct encoding_case {
    const char *name;
    std::u16string units;
    std::string replaced;  // with lone_surrogate::replace
    std::string kept;      // with lone_surrogate::keep
};

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += digits[u >> 4];
        out += digits[u & 0xF];
        out += ' ';
    }
    return out;
}

// Encodes into a buffer of exactly the size the encoder asks for, followed by guard bytes that
// must stay untouched.
std::string encoded(const std::u16string &units, std::size_t count, lone_surrogate lone) {
    constexpr char guard = '\x5A';
    constexpr std::size_t guard_bytes = 8;
    std::vector<char> out(velmarch::utf8_bytes_per_unit * count + guard_bytes, guard);
    const std::size_t written = velmarch::utf8_from_utf16(units.data(), count, lone, out.data());
    for (std::size_t i = velmarch::utf8_bytes_per_unit * count; i < out.size(); ++i) {
        EXPECT_EQ(guard, out[i]) << "byte " << i << " past the room asked for was written";
    }
    return {out.data(), written};
}

TEST(Utf8, EncodesEveryLengthAndEverySurrogateCase) {
    const std::vector<encoding_case> cases = {
        {"ASCII", u"A~", "A~", "A~"},
        {"a NUL is a unit like any other", std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
        {"the last one-byte and the first two-byte", u"\u007F\u0080", "\x7F\xC2\x80", "\x7F\xC2\x80"},
        {"the last two-byte and the first three-byte", u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80", "\xDF\xBF\xE0\xA0\x80"},
        {"the last unit outside the surrogates", u"\uFFFF", "\xEF\xBF\xBF", "\xEF\xBF\xBF"},
        {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"the highest pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a lone high surrogate at the end", {0xD83D}, "\xEF\xBF\xBD", "\xED\xA0\xBD"},
        {"a lone high surrogate before ASCII",
         {0xD83D, u'a'},
         "\xEF\xBF\xBD"
         "a",
         "\xED\xA0\xBD"
         "a"},
        {"two high surrogates, then a low one",
         {0xD83D, 0xD83D, 0xDE00},
         "\xEF\xBF\xBD\xF0\x9F\x98\x80",
         "\xED\xA0\xBD\xF0\x9F\x98\x80"},
        {"a lone low surrogate", {0xDE00}, "\xEF\xBF\xBD", "\xED\xB8\x80"},
        {"a low surrogate before a high one", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD", "\xED\xB8\x80\xED\xA0\xBD"},
    };
    for (const encoding_case &c : cases) {
        EXPECT_EQ(hex(c.replaced), hex(encoded(c.units, c.units.size(), lone_surrogate::replace)))
            << c.name << ", a lone surrogate replaced";
        EXPECT_EQ(hex(c.kept), hex(encoded(c.units, c.units.size(), lone_surrogate::keep)))
            << c.name << ", a lone surrogate kept";
    }
}

TEST(Utf8, ReadsNoUnitPastTheCountGiven) {
    // The pair's low half lies past the count: the high half is lone, and nothing else is read.
    const std::u16string units = u"\U0001F600";
    EXPECT_EQ(hex("\xEF\xBF\xBD"), hex(encoded(units, 1, lone_surrogate::replace)));
    EXPECT_EQ(hex("\xED\xA0\xBD"), hex(encoded(units, 1, lone_surrogate::keep)));
    EXPECT_EQ("", encoded(units, 0, lone_surrogate::keep));
}

}  // namespace
