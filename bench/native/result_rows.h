// Rows for the one table that run_benchmarks.sh prints. A row is a line of five tab-separated
// fields after the tag "row": what was measured, the result, its ratio to the comparison, the
// target, and whether the target is met. Everything else a program prints goes to its log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "spread.h"

namespace velmarch_bench {

// Formats like printf into a std::string.
inline std::string format(const char *pattern, ...) {
    char text[256];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

class result_rows {
  public:
    // Keeps the process's standard output for the rows and points file descriptor 1 at /dev/null,
    // so that the growth line the token stack prints (through printf, as it must) stays out of the
    // table. The line is still written, so its cost is still measured.
    static result_rows quieting_stdout() {
        std::fflush(stdout);
        const int kept = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
        return result_rows(kept >= 0 ? fdopen(kept, "w") : stderr);
    }

    void add(const std::string &measure, const std::string &result, const std::string &ratio, const std::string &target,
             const std::string &verdict) const {
        std::fprintf(out_, "row\t%s\t%s\t%s\t%s\t%s\n", measure.c_str(), result.c_str(), ratio.c_str(), target.c_str(),
                     verdict.c_str());
        std::fflush(out_);
    }

  private:
    explicit result_rows(FILE *out) : out_(out) {}
    FILE *out_;
};

// For what is counted, not timed, and so has no spread.
inline const char *verdict(bool met) { return met ? "met" : "missed"; }

}  // namespace velmarch_bench
