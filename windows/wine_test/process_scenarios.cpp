#include "process_scenarios.h"

#include <cstdio>
#include <memory>

#include "check.h"
#include "identity_scenario.h"
#include "step_runner.h"
#include "thread_token_natives.h"
#include "token_fixture.h"
#include "velmarch_library.h"
#include "velmarch_messages.h"
#include "worker_thread.h"

namespace wine_test {
namespace {

const std::string growth_line = std::string(velmarch::messages::growth_line) + "\n";

// The exit code of a scenario that ends its process with TerminateProcess, as a crash or a kill
// would, so that only what reached the pipe before survives.
constexpr DWORD terminated_exit_code = 42;

[[noreturn]] void terminate_now() {
    // A fault seen so far must not pass as the expected termination.
    TerminateProcess(GetCurrentProcess(), fault_count() == 0 ? terminated_exit_code : 1);
    ExitProcess(1);
}

// Writes straight to the pipe, past the C runtime's buffer, so that the text is in the pipe at once
// and in order with the library's flushed lines.
void write_marker(const std::string &text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

velmarch_library load_or_end() {
    const velmarch_library library = load_velmarch();
    if (library.module == nullptr) ExitProcess(1);
    return library;
}

// Impersonation tokens A, B, ... of the process's user, with every right.
std::vector<table::token_declaration> impersonation_tokens(std::initializer_list<const char *> names) {
    std::vector<table::token_declaration> declarations;
    for (const char *name : names) {
        table::token_declaration declared;
        declared.name = name;
        declared.user = table::process;
        declarations.push_back(declared);
    }
    return declarations;
}

std::string nothing() { return {}; }

// ---- Growth lines at an abrupt end ------------------------------------------------------------

// Each count on a thread of its own, which starts with no history: the first block holds 254
// entries, the second 510, the third 1022. The process then ends by TerminateProcess, so each line
// is seen only if the library flushed it when it printed it.
const int growth_push_counts[] = {254, 255, 510, 511, 1022, 1023};

int growth_lines_for(int pushes) { return pushes > 1022 ? 3 : pushes > 510 ? 2 : pushes > 254 ? 1 : 0; }

std::string growth_marker(int pushes) { return std::to_string(pushes) + " pushes on a new thread:\n"; }

void run_growth_lines() {
    const velmarch_library library = load_or_end();
    token_fixture tokens(impersonation_tokens({"A"}));
    for (const int pushes : growth_push_counts) {
        write_marker(growth_marker(pushes));
        worker_thread t(std::to_string(pushes) + " pushes", library, tokens);
        t.run([&](step_runner &runner) {
            for (int i = 0; i < pushes; ++i) {
                take_and_check(runner, set0_step("A"), tokens,
                               "growth_lines, " + std::to_string(pushes) + " pushes, push " + std::to_string(i + 1));
            }
        });
        t.end();
    }
    terminate_now();
}

std::string growth_lines_output() {
    std::string out;
    for (const int pushes : growth_push_counts) {
        out += growth_marker(pushes);
        for (int i = 0; i < growth_lines_for(pushes); ++i) out += growth_line;
    }
    return out;
}

// What growth_lines relies on: output left in the C runtime's buffer is lost when the process is
// terminated. fputs leaves its line there; printf would not show it, since under wine the C runtime
// flushes at each newline that printf's formatter writes.
void run_unflushed_line_is_lost() {
    std::fputs("an unflushed line of the test program\n", stdout);
    terminate_now();
}

// ---- Threads that end with a history: the heap they leave ------------------------------------

// Bytes in use in the process heap, where GlobalAlloc takes its blocks.
long long process_heap_bytes_in_use() {
    HANDLE heap = GetProcessHeap();
    long long total = 0;
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += static_cast<long long>(entry.cbData);
    }
    HeapUnlock(heap);
    return total;
}

// `count` threads, a batch at a time, each ending with one entry in its history.
void end_threads_with_an_entry(const velmarch_library &library, token_fixture &tokens, int count) {
    constexpr int batch = 16;
    for (int first = 0; first < count; first += batch) {
        std::vector<std::unique_ptr<worker_thread>> threads;
        for (int i = first; i < count && i < first + batch; ++i) {
            threads.push_back(std::make_unique<worker_thread>("thread " + std::to_string(i), library, tokens));
            threads.back()->start([&tokens, i](step_runner &runner) {
                take_and_check(runner, set0_step("A"), tokens, "thread_ends, thread " + std::to_string(i));
            });
        }
        for (const std::unique_ptr<worker_thread> &t : threads) {
            t->wait();
            t->end();
        }
    }
}

// A thread that ends with a block must have it freed by its detach: 2000 such threads would
// otherwise keep 2000 blocks of 1 KiB.
void run_thread_ends() {
    const velmarch_library library = load_or_end();
    token_fixture tokens(impersonation_tokens({"A"}));
    constexpr int many = 2000;
    constexpr long long leaked_if_kept = many * 1024LL;
    end_threads_with_an_entry(library, tokens, 64);  // so that the heap has grown to its working size
    const long long before = process_heap_bytes_in_use();
    end_threads_with_an_entry(library, tokens, many);
    const long long grown = process_heap_bytes_in_use() - before;
    if (grown > leaked_if_kept / 8) {
        fail("thread_ends: process heap growth over " + std::to_string(many) + " threads that ended with a block",
             "under " + std::to_string(leaked_if_kept / 8) + " bytes", std::to_string(grown) + " bytes");
    }

    // The measure itself: the same number of blocks kept does show.
    std::vector<HGLOBAL> kept;
    kept.reserve(many);
    const long long without = process_heap_bytes_in_use();
    for (int i = 0; i < many; ++i) kept.push_back(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 1024));
    const long long with_kept = process_heap_bytes_in_use() - without;
    for (HGLOBAL block : kept) GlobalFree(block);
    note("thread_ends: the process heap grew by " + std::to_string(grown) + " bytes over " + std::to_string(many) +
         " threads that ended with a block, and by " + std::to_string(with_kept) + " bytes with as many blocks kept");
    if (with_kept < leaked_if_kept) {
        fail("thread_ends: the heap measure of " + std::to_string(many) + " kept blocks of 1 KiB",
             "at least " + std::to_string(leaked_if_kept) + " bytes", std::to_string(with_kept) + " bytes");
    }
    // The token belongs to the Java side: no detach closed it.
    for (const std::string &name : tokens.closed_by_someone_else()) {
        fail("thread_ends: token " + name + " after the threads ended", "still open", "closed");
    }
}

// ---- Loading ----------------------------------------------------------------------------------

// With no thread-local slot left, the library's process attach fails, and so does the load
// (ERROR_DLL_INIT_FAILED, 1114); with one slot free again it loads and works.
void run_no_tls_slot() {
    DWORD last = TLS_OUT_OF_INDEXES;
    int taken = 0;
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc(), ++taken) last = index;
    if (last == TLS_OUT_OF_INDEXES) fail("no_tls_slot: TlsAlloc", "some slots free at first", "none");
    note("no_tls_slot: " + std::to_string(taken) + " slots taken before loading");

    SetLastError(0);
    HMODULE refused = LoadLibraryW(library_path().c_str());
    const DWORD code = GetLastError();
    if (refused != nullptr) fail("no_tls_slot: LoadLibraryW with no slot left", "NULL", "the module");
    expect_equal("no_tls_slot: LoadLibraryW's last-error code", static_cast<long long>(ERROR_DLL_INIT_FAILED),
                 static_cast<long long>(code));
    if (GetModuleHandleW(library_path().c_str()) != nullptr) {
        fail("no_tls_slot: the module after the failed load", "not loaded", "loaded");
    }

    // On this thread: a new one might want a slot of its own, from the runtime, and none is left.
    TlsFree(last);
    const velmarch_library library = load_or_end();
    token_fixture tokens(impersonation_tokens({"A"}));
    step_runner runner(library, tokens);
    take_and_check(runner, set0_step("A"), tokens, "no_tls_slot, after freeing one slot");
    take_and_check(runner, restore0_step("self"), tokens, "no_tls_slot, after freeing one slot");
}

// Unloading keeps the slot and the blocks of live threads; a second load takes a new slot and the
// natives work as on the first.
void run_reload() {
    token_fixture tokens(impersonation_tokens({"A", "B", "C"}));
    {
        const velmarch_library first = load_or_end();
        step_runner runner(first, tokens);
        take_and_check(runner, set0_step("A"), tokens, "reload, first load");
        if (!FreeLibrary(first.module)) fail("reload: FreeLibrary", "success", error_text(GetLastError()));
        if (GetModuleHandleW(library_path().c_str()) != nullptr)
            fail("reload: after FreeLibrary", "unloaded", "loaded");
        const thread_token still = current_thread_token();
        if (!tokens.matches({table::acting_kind::token, "A"}, still)) {
            fail("reload: after FreeLibrary the thread acts under", "A", tokens.describe(still));
        }
        RevertToSelf();
    }
    const velmarch_library second = load_or_end();
    step_runner runner(second, tokens);
    take_and_check(runner, set0_step("B"), tokens, "reload, second load");
    take_and_check(runner, set0_step("C"), tokens, "reload, second load");
    take_and_check(runner, restore0_step("B"), tokens, "reload, second load");
    take_and_check(runner, restore0_step("self"), tokens, "reload, second load");
}

}  // namespace

const std::vector<process_scenario> &process_scenarios() {
    static const std::vector<process_scenario> all = {
        {"growth_lines", run_growth_lines, growth_lines_output, terminated_exit_code},
        {"unflushed_line_is_lost", run_unflushed_line_is_lost, nothing, terminated_exit_code},
        {"thread_ends", run_thread_ends, nothing, 0},
        {"no_tls_slot", run_no_tls_slot, nothing, 0},
        {"reload", run_reload, nothing, 0},
        {"identity", run_identity, nothing, 0},
        {"thread_token_natives", run_thread_token_natives, nothing, 0},
    };
    return all;
}

}  // namespace wine_test
