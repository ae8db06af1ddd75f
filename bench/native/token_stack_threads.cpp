// Push + pop pairs per second on each thread while 1, 2, 4, ... threads (up to the cores present)
// run them at once, each on its own stack. Nothing is shared between the threads' stacks, so the
// rate per thread should not fall as threads are added, except as far as the machine itself slows
// down when more of its cores are busy (a lower clock, neighbours on the same host): a control
// loop that shares nothing by construction, a few arithmetic steps in a call, is measured the same
// way to show how far that goes.
//
// Usage: token_stack_threads [--quick]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "result_rows.h"
#include "thread_state/token_stack.h"
#include "winstub.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

namespace {

using clock_type = std::chrono::steady_clock;
using velmarch_bench::format;

// The control's step: a call that does a few arithmetic steps on its argument, touching no memory.
[[gnu::noinline]] std::uint32_t control_step(std::uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Runs pairs (or control steps) on `threads` threads at once for `run_for`; returns the mean rate
// per thread.
double pairs_per_second_per_thread(int threads, std::chrono::milliseconds run_for, bool control = false) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> rates(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            velmarch::token_stack_push(0x100 + 4 * t);  // the pairs run at depth 1
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const std::int32_t token = 0x2000 + 4 * t;
            std::uint64_t pairs = 0;
            volatile std::int32_t sink = 0;
            const auto start = clock_type::now();
            const auto end = start + run_for;
            auto now = start;
            std::uint32_t x = static_cast<std::uint32_t>(token);
            while (now < end) {
                if (control) {
                    for (int i = 0; i < 4096; ++i) x = control_step(x);
                    sink = static_cast<std::int32_t>(x);
                } else {
                    for (int i = 0; i < 4096; ++i) {
                        velmarch::token_stack_push(token);
                        sink = velmarch::token_stack_pop_previous();
                    }
                }
                pairs += 4096;
                now = clock_type::now();
            }
            (void)sink;
            rates[static_cast<size_t>(t)] =
                static_cast<double>(pairs) / std::chrono::duration<double>(now - start).count();
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true);
    for (std::thread &w : workers) w.join();
    double sum = 0;
    for (double r : rates) sum += r;
    return sum / threads;
}

}  // namespace

int main(int argc, char **argv) {
    const bool quick = std::any_of(argv + 1, argv + argc, [](const char *a) { return std::strcmp(a, "--quick") == 0; });
    const velmarch_bench::result_rows rows = velmarch_bench::result_rows::quieting_stdout();
    if (!winstub_attach_module(DllMain)) {
        std::fprintf(stderr, "the library's process attach failed\n");
        return 1;
    }
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);
    if (quick) counts.resize(std::min<size_t>(counts.size(), 2));
    const std::chrono::milliseconds run_for(quick ? 20 : 300);
    const int rounds = quick ? 1 : 5;

    pairs_per_second_per_thread(1, run_for);  // warm-up
    // Rounds go through every thread count in turn, so that a slow spell of the machine does not
    // fall on one count only; each count keeps the median of its rounds.
    std::vector<std::vector<double>> samples(counts.size());
    std::vector<std::vector<double>> control_samples(counts.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < counts.size(); ++i) {
            samples[i].push_back(pairs_per_second_per_thread(counts[i], run_for));
            control_samples[i].push_back(pairs_per_second_per_thread(counts[i], run_for, true));
        }
    }
    auto median = [](std::vector<double> s) {
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    };
    const double single = median(samples[0]);
    const double control_single = median(control_samples[0]);
    for (size_t i = 0; i < counts.size(); ++i) {
        const double ratio = median(samples[i]) / single;
        const double control_ratio = median(control_samples[i]) / control_single;
        rows.add(format("token stack push + pop per thread, %d thread%s", counts[i], counts[i] == 1 ? "" : "s"),
                 format("%.1f M pairs/s", median(samples[i]) / 1e6),
                 format("%.2f x 1 thread (control %.2f x)", ratio, control_ratio), ">= 0.90 x 1 thread",
                 velmarch_bench::verdict(ratio >= 0.90));
    }
    return 0;
}
