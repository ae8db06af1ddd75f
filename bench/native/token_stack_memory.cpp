// What the token stack holds in memory, in bytes of block per entry, pushed one entry at a time on
// one thread up to a given depth (10^7 unless --entries says otherwise). The stand-in counts the
// bytes of its live global-memory blocks, which for one thread is the size of its one block.
//
// The block starts at 1024 bytes and doubles when full, so bytes per entry are highest right after
// a growth (about 8 for 4-byte entries) and fall towards 4 as the block fills again.
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "result_rows.h"
#include "thread_state/token_stack.h"
#include "winstub.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

namespace {

using velmarch_bench::format;

long peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string power_of_ten_name(long long n) {
    int exponent = 0;
    long long rest = n;
    while (rest >= 10 && rest % 10 == 0) {
        rest /= 10;
        ++exponent;
    }
    return rest == 1 && exponent > 1 ? format("10^%d", exponent) : format("%lld", n);
}

}  // namespace

int main(int argc, char **argv) {
    long long entries = 10000000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::atoll(argv[i + 1]);
    }
    const velmarch_bench::result_rows rows = velmarch_bench::result_rows::quieting_stdout();
    if (entries < 1 || !winstub_attach_module(DllMain)) {
        std::fprintf(stderr, "usage: token_stack_memory [--entries N>0]; or the library's attach failed\n");
        return 1;
    }

    const long long base_bytes = winstub_live_bytes();
    const long base_resident = peak_resident_kib();
    struct growth {
        long long entries;  // depth right after the push that grew the block
        long long bytes;
    };
    std::vector<growth> growths;
    std::vector<long long> checkpoints = {1, 1000, 1000000, entries};
    std::vector<std::pair<long long, long long>> at_checkpoints;  // depth, bytes
    long long bytes = 0;
    double worst_after_first_block = 0;
    long long worst_depth = 0;
    for (long long depth = 1; depth <= entries; ++depth) {
        velmarch::token_stack_push(static_cast<std::int32_t>(4 * (depth % 0x10000000)) + 4);
        const long long now = winstub_live_bytes() - base_bytes;
        if (now != bytes && depth > 1) growths.push_back({depth, now});
        bytes = now;
        if (depth > 254) {
            const double per_entry = static_cast<double>(bytes) / static_cast<double>(depth);
            if (per_entry > worst_after_first_block) {
                worst_after_first_block = per_entry;
                worst_depth = depth;
            }
        }
        for (long long c : checkpoints) {
            if (c == depth) at_checkpoints.emplace_back(depth, bytes);
        }
    }
    const long resident_kib = peak_resident_kib() - base_resident;

    for (const auto &[depth, block] : at_checkpoints) {
        const double per_entry = static_cast<double>(block) / static_cast<double>(depth);
        const bool first_block = depth <= 254;
        rows.add(format("token stack memory at %s entries%s", power_of_ten_name(depth).c_str(),
                        depth == entries ? " (peak)" : ""),
                 format("%.3f B/entry", per_entry), format("%lld B block", block), "<= 8 B/entry",
                 first_block ? "missed: first block is 1024 B" : velmarch_bench::verdict(per_entry <= 8.0));
    }
    if (!growths.empty()) {
        auto add_growth = [&](const char *which, const growth &g) {
            const double per_entry = static_cast<double>(g.bytes) / static_cast<double>(g.entries);
            rows.add(format("token stack memory just after %s growth (%lld entries)", which, g.entries),
                     format("%.6f B/entry", per_entry), format("%lld B block", g.bytes), "<= 8 B/entry",
                     velmarch_bench::verdict(per_entry <= 8.0));
        };
        add_growth("the first", growths.front());
        if (growths.size() > 1) add_growth("the last", growths.back());
        rows.add(format("token stack memory, worst depth past the first block (%lld entries)", worst_depth),
                 format("%.6f B/entry", worst_after_first_block), format("%zu growths", growths.size()), "<= 8 B/entry",
                 velmarch_bench::verdict(worst_after_first_block <= 8.0));
    }
    rows.add(format("process peak resident growth over %s entries", power_of_ten_name(entries).c_str()),
             format("%.3f B/entry", 1024.0 * static_cast<double>(resident_kib) / static_cast<double>(entries)),
             "old and new block both live while the stand-in grows one", "", "");
    velmarch::token_stack_release();
    return 0;
}
