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

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace wine_test
