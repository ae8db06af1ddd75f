#include "check.h"

#include <atomic>
#include <cstdio>

namespace wine_test {
namespace {

std::atomic<int> faults{0};

}  // namespace

void fail(const std::string &where, const std::string &expected, const std::string &seen) {
    ++faults;
    // One call per fault, so that lines of concurrent threads do not mix.
    std::fprintf(stderr, "FAIL %s: expected %s, seen %s\n", where.c_str(), expected.c_str(), seen.c_str());
    std::fflush(stderr);
}

int fault_count() { return faults.load(); }

void note(const std::string &text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void expect_equal(const std::string &where, const std::string &expected, const std::string &seen) {
    if (expected != seen) fail(where, expected, seen);
}

void expect_equal(const std::string &where, long long expected, long long seen) {
    if (expected != seen) fail(where, std::to_string(expected), std::to_string(seen));
}

std::string quoted(const std::string &bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '"' || u == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7F && u != ';' && u != '[' && u != ']') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            out += escaped;
        }
    }
    return out + "\"";
}

}  // namespace wine_test
