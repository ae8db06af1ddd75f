// Many threads at once push, pop, impersonate and end, with faults armed at random on each: every
// thread's history stays its own and whole, no block outlives its thread, and nothing races (this
// test is meant for the thread sanitizer as much as for the plain build).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "thread_state/token_stack.h"
#include "winstub.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

namespace {

using velmarch::token_slot_index;
using velmarch::token_stack_pop_previous;
using velmarch::token_stack_push;

constexpr int thread_count = 32;
constexpr int steps_per_thread = 20000;

const char *const stack_functions[] = {"TlsGetValue", "TlsSetValue", "GlobalAlloc", "GlobalReAlloc", "GlobalLock"};

HANDLE handle_of(std::int32_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

// One thread's run; returns an empty string or what went wrong.
std::string run_thread(unsigned seed, const std::vector<std::int32_t> &tokens, uint64_t *id) {
    *id = winstub_thread_id();
    std::mt19937 random(seed);
    std::vector<std::int32_t> model;
    char where[128];
    for (int step = 1; step <= steps_per_thread; ++step) {
        std::snprintf(where, sizeof where, "seed %u step %d at depth %zu: ", seed, step, model.size());
        // Lean towards pushing in stretches, so that blocks grow past several doublings.
        const bool deep = (step / 2000) % 2 == 1;
        const bool push = random() % 100 < (deep ? 70u : 45u);
        if (random() % 100 < 8) {
            const char *function = stack_functions[random() % 5];
            winstub_fail(function, random() % 2 ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER, 1 + random() % 2,
                         random() % 4 == 0);
        }
        if (push) {
            const std::int32_t token = tokens[random() % tokens.size()];
            const DWORD result = token_stack_push(token);
            winstub_clear_faults();
            if (result == ERROR_SUCCESS) {
                model.push_back(token);
            } else if (TlsGetValue(token_slot_index) == nullptr) {
                model.clear();  // a block being grown that could not be reached was released
            }
        } else {
            DWORD error = ERROR_SUCCESS;
            const std::int32_t previous = token_stack_pop_previous(&error);
            winstub_clear_faults();
            if (error == ERROR_SUCCESS) {
                if (!model.empty()) model.pop_back();
                const std::int32_t expected = model.empty() ? 0 : model.back();
                if (previous != expected) {
                    return std::string(where) + "pop returned " + std::to_string(previous) + ", expected " +
                           std::to_string(expected);
                }
            } else if (previous != 0) {
                return std::string(where) + "a failed pop returned " + std::to_string(previous);
            }
        }
        // The thread acts under its own tokens only; other threads' impersonation never shows here.
        if (!model.empty() && ImpersonateLoggedOnUser(handle_of(model.back()))) {
            if (winstub_thread_token() != winstub_token_id(model.back())) {
                return std::string(where) + "the thread acts under a token that it did not put into effect";
            }
            RevertToSelf();
        }
        const auto *block = static_cast<const std::int32_t *>(TlsGetValue(token_slot_index));
        const std::int32_t used = block == nullptr ? 0 : block[velmarch::used_word];
        if (used != static_cast<std::int32_t>(4 * model.size())) {
            return std::string(where) + "the block holds " + std::to_string(used / 4) + " entries, the model " +
                   std::to_string(model.size());
        }
        if (step % 1000 == 0) {
            for (size_t i = 0; i < model.size(); ++i) {
                if (block[velmarch::first_entry_word + i] != model[i]) {
                    return std::string(where) + "entry " + std::to_string(i) + " differs from the model";
                }
            }
        }
    }
    return {};
}

TEST(TokenStackStress, ThreadsAtOnceUnderFaultsKeepTheirOwnHistoriesAndReleaseTheirBlocks) {
    ASSERT_TRUE(winstub_attach_module(DllMain));
    const long blocks = winstub_live_blocks();
    std::vector<std::vector<std::int32_t>> tokens(thread_count);
    for (int t = 0; t < thread_count; ++t) {
        const int account = winstub_account_add(("stress" + std::to_string(t)).c_str(), "VELMARCH-HOST", 0);
        for (int k = 0; k < 3; ++k)
            tokens[t].push_back(winstub_token_create(account, TokenImpersonation, TOKEN_ALL_ACCESS));
    }
    const unsigned base_seed = std::random_device{}();
    std::printf("TokenStackStress: seed %u\n", base_seed);
    std::vector<std::string> failures(thread_count);
    std::vector<uint64_t> ids(thread_count);
    ::testing::internal::CaptureStdout();  // the growth lines
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] { failures[t] = run_thread(base_seed + t, tokens[t], &ids[t]); });
    }
    for (std::thread &thread : threads) thread.join();
    ::testing::internal::GetCapturedStdout();
    for (int t = 0; t < thread_count; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_TRUE(winstub_wait_detached(ids[t], 10000)) << "thread " << t << " got its detach";
    }
    EXPECT_EQ(winstub_live_blocks(), blocks) << "live blocks before the threads and after their detaches";
    for (const auto &own : tokens) {
        for (std::int32_t token : own) CloseHandle(handle_of(token));
    }
}

}  // namespace
