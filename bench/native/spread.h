// The spread of one quantity over a benchmark's rounds, as every row of the table gives it: the
// median with the quartiles in brackets, "16.58 [16.41, 16.70]", and a verdict that says so when
// the quartiles lie on both sides of the target. Shared by the host's programs and the wine one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace velmarch_bench {

struct spread {
    double q1 = 0;
    double median = 0;
    double q3 = 0;

    // Quantiles interpolated between the sorted values, as the Java harness takes them.
    static spread of(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        auto quantile = [&](double p) {
            if (values.empty()) return 0.0;
            const double at = p * static_cast<double>(values.size() - 1);
            const auto below = static_cast<std::size_t>(std::floor(at));
            const std::size_t above = std::min(values.size() - 1, below + 1);
            return values[below] + (at - static_cast<double>(below)) * (values[above] - values[below]);
        };
        return {quantile(0.25), quantile(0.5), quantile(0.75)};
    }

    // The median, then the quartiles in brackets, each printed with `pattern` (one %f-like field).
    std::string text(const char *pattern) const {
        auto one = [pattern](double value) {
            char printed[64];
            std::snprintf(printed, sizeof printed, pattern, value);
            return std::string(printed);
        };
        return one(median) + " [" + one(q1) + ", " + one(q3) + "]";
    }

    // "met" when the middle half of the rounds meets the target, "missed" when it misses it, and
    // undecided, with what the median alone says, when the quartiles lie on both sides of it.
    template <typename Meets>
    std::string verdict(Meets meets) const {
        const bool low = meets(q1);
        const bool high = meets(q3);
        if (low && high) return "met";
        if (!low && !high) return "missed";
        return std::string("undecided: spread straddles the target (median ") + (meets(median) ? "met" : "missed") +
               ")";
    }
};

// The seed of `--seed N` among the arguments, or one of the clock's; printed on standard error
// either way, so that a run's order of ways can be replayed.
inline std::uint64_t seed_of(int argc, char **argv, std::uint64_t clock_value) {
    std::uint64_t seed = clock_value % 1000000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    std::fprintf(stderr, "seed %llu\n", static_cast<unsigned long long>(seed));
    return seed;
}

}  // namespace velmarch_bench
