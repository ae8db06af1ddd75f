#include "scenarios.h"

#include <cstdio>
#include <functional>
#include <memory>

#include "check.h"
#include "fake_jni.h"
#include "tokens.h"
#include "velmarch_library.h"
#include "velmarch_messages.h"

namespace wine_test {
namespace {

// The library's lines as they reach standard output.
const std::string growth_line = std::string(velmarch::messages::growth_line) + "\n";
const std::string set0_failure_line = std::string(velmarch::messages::set0_failure_line) + "\n";
const std::string restore0_failure_line = std::string(velmarch::messages::restore0_failure_line) + "\n";

const std::string uoe = std::string(unsupported_operation) + ": ";
const std::string npe = std::string(null_pointer) + ": ";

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

// ---- The tokens of the scenarios ------------------------------------------------------------------
// Duplicates of the process's token, told apart by TokenId: an impersonation token put into effect
// is itself the thread's token afterwards, while a primary one is copied into a new impersonation
// token. A, B and C are of the three levels a thread can act at, so that each is put into effect.

// Far past any handle this process holds: wine answers ERROR_INVALID_HANDLE (6).
constexpr jint not_a_handle = 0x3FFFFFF0;
// GetCurrentProcessToken(): a negative value, which stays this pseudo-handle in 64-bit code only
// when it is widened with its sign.
constexpr jint process_token_pseudo_handle = -4;

class token_set {
  public:
    token_set() {
        add("A", duplicate_process_token(TokenImpersonation, SecurityImpersonation));
        add("B", duplicate_process_token(TokenImpersonation, SecurityIdentification));
        add("C", duplicate_process_token(TokenImpersonation, SecurityDelegation));
        add("P", duplicate_process_token(TokenPrimary, SecurityImpersonation));
        add("D", duplicate_process_token(TokenImpersonation, SecurityImpersonation));
        add("E", duplicate_process_token(TokenImpersonation, SecurityImpersonation));
        // Handles to D that may not be duplicated, so that ImpersonateLoggedOnUser fails with
        // ERROR_ACCESS_DENIED (5): one that SetThreadToken may still set, one it may not.
        add_reopened("D/impersonate", "D", TOKEN_IMPERSONATE);
        add_reopened("D/query", "D", TOKEN_QUERY);
    }

    jint value(const std::string &label) const {
        if (label == "zero") return 0;
        if (label == "unknown") return not_a_handle;
        if (label == "pseudo") return process_token_pseudo_handle;
        return handle_value(find(label).handle.get());
    }

    HANDLE handle(const std::string &label) const { return find(label).handle.get(); }

    void close(const std::string &label) { find(label).handle.reset(); }

    // `expected` is "self" (no thread token), the label of a token, or "copy" (a new impersonation
    // token, none of ours: what impersonating a primary token, P or the process's, makes).
    bool matches(const std::string &expected, const acting_as &seen) const {
        if (expected == "self") return !seen.has_thread_token && seen.open_error == ERROR_NO_TOKEN;
        if (!seen.has_thread_token) return false;
        if (expected == "copy") return seen.type == TokenImpersonation && name_of(seen.id).empty();
        return seen.id == find(expected).id;
    }

    std::string describe(const acting_as &seen) const {
        if (!seen.has_thread_token) return "its own identity (OpenThreadToken: " + error_text(seen.open_error) + ")";
        const std::string name = name_of(seen.id);
        const std::string id = "TokenId " + std::to_string(seen.id.low);
        if (!name.empty()) return "token " + name + " (" + id + ")";
        return std::string("an unnamed ") + (seen.type == TokenPrimary ? "primary" : "impersonation") + " token (" +
               id + ")";
    }

  private:
    struct entry {
        std::string label;
        unique_handle handle;
        token_id id;  // of the token object, which reduced handles share with their source
    };

    void add(const char *label, unique_handle handle) {
        const token_id id = id_of(handle.get());
        entries_.push_back(std::make_unique<entry>(entry{label, std::move(handle), id}));
    }

    void add_reopened(const char *label, const char *source, DWORD access) {
        const entry &origin = find(source);
        entries_.push_back(
            std::make_unique<entry>(entry{label, reopen_with_access(origin.handle.get(), access), origin.id}));
    }

    entry &find(const std::string &label) const {
        for (const std::unique_ptr<entry> &e : entries_) {
            if (e->label == label) return *e;
        }
        fail("token_set", "a token named " + label, "none");
        ExitProcess(1);
    }

    std::string name_of(const token_id &id) const {
        for (const std::unique_ptr<entry> &e : entries_) {
            if (e->id == id && e->label.find('/') == std::string::npos) return e->label;
        }
        return {};
    }

    std::vector<std::unique_ptr<entry>> entries_;
};

// ---- Steps: one native call, what it raises, prints and leaves the thread acting under ----------

enum class action {
    set0,
    set0_null_holder,
    set0_holder_without_field,
    set0_holder_with_long_field,
    restore0,
    whoaminow0,
    close_token,  // the Java side closes a token it handed in earlier
};

enum class line { none, set0_failure, restore0_failure, account_name };

struct step {
    action what;
    std::string token;   // set0 and close_token
    std::string raised;  // "class: message", or empty when nothing is raised
    std::string acting;  // afterwards; see token_set::matches. Not checked after close_token.
    line printed = line::none;
};

std::string describe(const step &s) {
    switch (s.what) {
    case action::set0:
        return "set0 " + s.token;
    case action::set0_null_holder:
        return "set0 with a null holder";
    case action::set0_holder_without_field:
        return "set0 with a holder without the field";
    case action::set0_holder_with_long_field:
        return "set0 with a holder whose field is a long";
    case action::restore0:
        return "restore0";
    case action::whoaminow0:
        return "whoaminow0";
    case action::close_token:
        return "CloseHandle " + s.token;
    }
    return "?";
}

// What one thread needs to call the natives.
struct caller {
    const velmarch_library &library;
    token_set &tokens;
    fake_jni jni;  // a JNIEnv belongs to one thread
};

call_result call_native(caller &c, const step &s) {
    const velmarch_library &lib = c.library;
    fake_jni &jni = c.jni;
    switch (s.what) {
    case action::set0:
    case action::set0_holder_without_field:
    case action::set0_holder_with_long_field: {
        const fake_class &type = s.what == action::set0                        ? token_holder_class
                                 : s.what == action::set0_holder_without_field ? holder_without_field
                                                                               : holder_with_long_field;
        const fake_object holder{&type, c.tokens.value(s.token)};
        return jni.call([&](JNIEnv *env) { lib.set0(env, jni.local_ref(velmarch_class), jni.local_ref(holder)); });
    }
    case action::set0_null_holder:
        return jni.call([&](JNIEnv *env) { lib.set0(env, jni.local_ref(velmarch_class), nullptr); });
    case action::restore0:
        return jni.call([&](JNIEnv *env) { lib.restore0(env, jni.local_ref(velmarch_class)); });
    case action::whoaminow0:
        return jni.call([&](JNIEnv *env) { lib.whoaminow0(env, jni.local_ref(velmarch_class)); });
    case action::close_token:
        c.tokens.close(s.token);
        return {};
    }
    return {};
}

// Makes the call and checks it; `observe` false leaves out what the thread acts under afterwards.
void run_step(const std::string &where, caller &c, const step &s, bool observe = true) {
    const call_result result = call_native(c, s);
    for (const std::string &misuse : result.misuse) fail(where + ": JNI", "no misuse", misuse);
    const std::string seen =
        result.thrown ? result.thrown->class_name + ": " + result.thrown->message : std::string("nothing raised");
    expect_equal(where + ": exception", s.raised.empty() ? std::string("nothing raised") : s.raised, seen);
    if (s.what == action::close_token || !observe) return;
    const acting_as now = current_thread_token();
    if (!c.tokens.matches(s.acting, now)) fail(where + ": the thread acts under", s.acting, c.tokens.describe(now));
}

std::string where(const char *scenario, std::size_t index, const step &s) {
    return std::string(scenario) + ", step " + std::to_string(index + 1) + " (" + describe(s) + ")";
}

std::string printed_line(line printed) {
    switch (printed) {
    case line::none:
        return {};
    case line::set0_failure:
        return set0_failure_line;
    case line::restore0_failure:
        return restore0_failure_line;
    case line::account_name:
        return process_account_name() + "\n";
    }
    return {};
}

std::string expected_output(const std::vector<step> &script) {
    std::string out;
    for (const step &s : script) out += printed_line(s.printed);
    return out;
}

velmarch_library load_or_end() {
    const velmarch_library library = load_velmarch();
    if (library.module == nullptr) ExitProcess(1);
    return library;
}

// Runs a script on the process's main thread, which has not impersonated before.
void run_script(const char *scenario, const std::vector<step> &script, bool hide_raised_classes) {
    const velmarch_library library = load_or_end();
    token_set tokens;
    caller c{library, tokens, {}};
    if (hide_raised_classes) c.jni.hide_raised_classes();
    for (std::size_t i = 0; i < script.size(); ++i) run_step(where(scenario, i, script[i]), c, script[i]);
}

// ---- The scripts ----------------------------------------------------------------------------------

const std::vector<step> nesting = {
    {action::restore0, "", "", "self"},  // on a thread that never called set0
    {action::set0, "A", "", "A"},       {action::set0, "B", "", "B"},
    {action::set0, "P", "", "copy"},    {action::set0, "C", "", "C"},
    {action::restore0, "", "", "copy"}, {action::restore0, "", "", "B"},
    {action::restore0, "", "", "A"},    {action::restore0, "", "", "self"},
    {action::restore0, "", "", "self"},                                // on an empty history
    {action::set0, "B", "", "B"},       {action::set0, "B", "", "B"},  // the same token twice makes two entries
    {action::restore0, "", "", "B"},    {action::restore0, "", "", "self"},
};

// The process token's pseudo-handle reaches ImpersonateLoggedOnUser as the same handle, in set0
// and when restore0 puts it back.
const std::vector<step> pseudo_handle = {
    {action::set0, "A", "", "A"},       {action::set0, "pseudo", "", "copy"}, {action::restore0, "", "", "A"},
    {action::restore0, "", "", "self"}, {action::set0, "pseudo", "", "copy"}, {action::set0, "B", "", "B"},
    {action::restore0, "", "", "copy"}, {action::restore0, "", "", "self"},
};

const std::vector<step> zero_token = {
    {action::set0, "zero", "", "self"},
    {action::set0, "A", "", "A"},
    {action::set0, "zero", "", "A"},     // nothing reverted, nothing recorded
    {action::restore0, "", "", "self"},  // A was the only entry
};

const std::vector<step> holder_faults = {
    {action::set0, "A", "", "A"},
    {action::set0_null_holder, "", npe + "the token holder passed to set0 is null", "A"},
    {action::set0_holder_without_field, "B", uoe + "invalid field: impersonationToken", "A"},
    {action::set0_holder_with_long_field, "B", uoe + "invalid field: impersonationToken", "A"},
    {action::restore0, "", "", "self"},  // none of them recorded anything
};

const std::vector<step> set0_unknown_handle = {
    {action::set0, "A", "", "A"},
    {action::set0, "B", "", "B"},
    {action::set0, "unknown", uoe + "Couldn't impersonate the user 6", "self"},
    {action::restore0, "", "", "A"},  // B dropped: the failed step recorded nothing
    {action::restore0, "", "", "self"},
};

const std::vector<step> access_denied_fallback = {
    {action::set0, "A", "", "A"},
    // ImpersonateLoggedOnUser: 5; SetThreadToken succeeds, and the token is recorded.
    {action::set0, "D/impersonate", "", "D"},
    {action::set0, "B", "", "B"},
    // Putting it back again: 5, for which restore0 has no second way.
    {action::restore0, "", uoe + "Couldn't restore user impersonation 5", "self"},
    {action::restore0, "", "", "A"},
    {action::restore0, "", "", "self"},
};

const std::vector<step> access_denied_fallback_fails = {
    {action::set0, "B", "", "B"},
    {action::set0, "A", "", "A"},
    {action::set0, "D/query", uoe + "Couldnt SetThreadToken or ImpersonateLoggedOnUser 5", "self"},
    {action::restore0, "", "", "B"},  // A dropped
    {action::restore0, "", "", "self"},
};

const std::vector<step> restore0_unknown_handle = {
    {action::set0, "E", "", "E"},       {action::set0, "A", "", "A"},
    {action::close_token, "E", "", ""}, {action::restore0, "", uoe + "Couldn't restore user impersonation 6", "self"},
    {action::restore0, "", "", "self"},  // E dropped: nothing left
    {action::set0, "B", "", "B"},       {action::restore0, "", "", "self"},
};

// FindClass finds no exception class: each failure prints its native's line and raises nothing.
const std::vector<step> missing_exception_class = {
    {action::set0, "A", "", "A"},
    {action::set0_null_holder, "", "", "A", line::set0_failure},
    {action::set0_holder_without_field, "B", "", "A", line::set0_failure},
    {action::set0, "unknown", "", "self", line::set0_failure},
    {action::set0, "A", "", "A"},
    {action::set0, "D/query", "", "self", line::set0_failure},
    {action::set0, "A", "", "A"},
    {action::set0, "D/impersonate", "", "D"},
    {action::set0, "B", "", "B"},
    {action::restore0, "", "", "self", line::restore0_failure},  // D/impersonate: 5
    {action::restore0, "", "", "A"},
    {action::restore0, "", "", "A"},
    {action::restore0, "", "", "A"},
    {action::restore0, "", "", "self"},
    {action::set0, "E", "", "E"},
    {action::set0, "B", "", "B"},
    {action::close_token, "E", "", ""},
    {action::restore0, "", "", "self", line::restore0_failure},  // E: 6
    {action::restore0, "", "", "self"},
};

// whoaminow0 prints the user the thread acts under and changes nothing. Every token here is a
// duplicate of the process's, so each line is the process user's name, which is wine's Unix user.
const std::vector<step> identity = {
    {action::whoaminow0, "", "", "self", line::account_name},
    {action::set0, "A", "", "A"},
    {action::whoaminow0, "", "", "A", line::account_name},
    {action::set0, "B", "", "B"},  // identification level
    {action::whoaminow0, "", "", "B", line::account_name},
    {action::set0, "D/impersonate", "", "D"},  // set through SetThreadToken
    {action::whoaminow0, "", "", "D", line::account_name},
    {action::set0, "P", "", "copy"},
    {action::whoaminow0, "", "", "copy", line::account_name},
    {action::restore0, "", uoe + "Couldn't restore user impersonation 5", "self"},  // back to D/impersonate
    {action::whoaminow0, "", "", "self", line::account_name},
    {action::restore0, "", "", "B"},
    {action::whoaminow0, "", "", "B", line::account_name},
    {action::restore0, "", "", "A"},
    {action::restore0, "", "", "self"},
    {action::whoaminow0, "", "", "self", line::account_name},
};

// ---- Threads ----------------------------------------------------------------------------------

// Runs `body` on a new thread and returns the thread's handle; the body gets a caller of its own.
struct thread_work {
    const velmarch_library *library;
    token_set *tokens;
    std::function<void(caller &)> body;
};

DWORD WINAPI thread_main(LPVOID parameter) {
    std::unique_ptr<thread_work> work(static_cast<thread_work *>(parameter));
    caller c{*work->library, *work->tokens, {}};
    work->body(c);
    return 0;
}

HANDLE start_thread(const velmarch_library &library, token_set &tokens, std::function<void(caller &)> body) {
    auto *work = new thread_work{&library, &tokens, std::move(body)};
    HANDLE thread = CreateThread(nullptr, 0, thread_main, work, 0, nullptr);
    if (thread == nullptr) {
        fail("CreateThread", "a thread", error_text(GetLastError()));
        delete work;
        ExitProcess(1);
    }
    return thread;
}

// Waits for the threads, which includes their detach notifications, and closes their handles.
void join(std::vector<HANDLE> &threads) {
    for (HANDLE thread : threads) {
        if (WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) fail("a thread's end", "within 60 s", "not ended");
        CloseHandle(thread);
    }
    threads.clear();
}

// ---- Growth -------------------------------------------------------------------------------------

// Each count on a thread of its own, which starts with no history: the first block holds 254
// entries, the second 510, the third 1022. The process then ends by TerminateProcess, so each line
// is seen only if the library flushed it when it printed it.
const int growth_push_counts[] = {254, 255, 510, 511, 1022, 1023};

int growth_lines_for(int pushes) { return pushes > 1022 ? 3 : pushes > 510 ? 2 : pushes > 254 ? 1 : 0; }

std::string growth_marker(int pushes) { return std::to_string(pushes) + " pushes on a new thread:\n"; }

void run_growth_lines() {
    const velmarch_library library = load_or_end();
    token_set tokens;
    for (const int pushes : growth_push_counts) {
        write_marker(growth_marker(pushes));
        std::vector<HANDLE> threads{start_thread(library, tokens, [pushes](caller &c) {
            const std::string scenario = "growth_lines, " + std::to_string(pushes) + " pushes";
            for (int i = 0; i < pushes; ++i) {
                run_step(scenario + ", push " + std::to_string(i + 1), c, {action::set0, "A", "", "A"},
                         i == 0 || i + 1 == pushes);
            }
        })};
        join(threads);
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

// Deep enough for two growths; each step back must find the entries in order, across both moves.
void run_deep_nesting() {
    const velmarch_library library = load_or_end();
    token_set tokens;
    caller c{library, tokens, {}};
    const char *const cycle[] = {"A", "B", "C"};
    constexpr int depth = 700;
    for (int i = 0; i < depth; ++i) {
        const step s{action::set0, cycle[i % 3], "", cycle[i % 3]};
        run_step("deep_nesting, push " + std::to_string(i + 1), c, s);
    }
    for (int i = depth - 1; i >= 0; --i) {
        const step s{action::restore0, "", "", i == 0 ? "self" : cycle[(i - 1) % 3]};
        run_step("deep_nesting, step back to depth " + std::to_string(i), c, s);
    }
}

std::string two_growth_lines() { return growth_line + growth_line; }

// ---- Two threads ----------------------------------------------------------------------------------

// First in lockstep, so that each step sees the other thread's latest state, then free-running.
struct thread_step {
    int thread;
    step s;
};

const std::vector<thread_step> lockstep = {
    {0, {action::set0, "A", "", "A"}},       {1, {action::set0, "B", "", "B"}},
    {0, {action::set0, "C", "", "C"}},       {1, {action::restore0, "", "", "self"}},
    {0, {action::restore0, "", "", "A"}},    {1, {action::set0, "A", "", "A"}},
    {1, {action::set0, "P", "", "copy"}},    {0, {action::restore0, "", "", "self"}},
    {1, {action::restore0, "", "", "A"}},    {0, {action::restore0, "", "", "self"}},
    {1, {action::restore0, "", "", "self"}},
};

void run_two_threads() {
    const velmarch_library library = load_or_end();
    token_set tokens;
    HANDLE turn[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::size_t next = 0;  // the lockstep index; only the thread whose turn it is touches it
    std::vector<HANDLE> threads;
    threads.reserve(2);
    for (int me = 0; me < 2; ++me) {
        threads.push_back(start_thread(library, tokens, [&, me](caller &c) {
            for (bool done = false; !done;) {
                WaitForSingleObject(turn[me], INFINITE);
                while (next < lockstep.size() && lockstep[next].thread == me) {
                    run_step("two_threads, lockstep " + std::to_string(next + 1) + " on thread " + std::to_string(me) +
                                 " (" + describe(lockstep[next].s) + ")",
                             c, lockstep[next].s);
                    ++next;
                }
                done = next == lockstep.size();  // read before the other thread may go on
                SetEvent(turn[1 - me]);
            }
            const char *const mine[2][2] = {{"A", "B"}, {"C", "D"}};
            for (int round = 0; round < 300; ++round) {
                const std::string scenario =
                    "two_threads, thread " + std::to_string(me) + " free-running, round " + std::to_string(round);
                run_step(scenario, c, {action::set0, mine[me][0], "", mine[me][0]});
                run_step(scenario, c, {action::set0, mine[me][1], "", mine[me][1]});
                run_step(scenario, c, {action::restore0, "", "", mine[me][0]});
                run_step(scenario, c, {action::restore0, "", "", "self"});
            }
        }));
    }
    SetEvent(turn[lockstep.front().thread]);
    join(threads);
    CloseHandle(turn[0]);
    CloseHandle(turn[1]);
    const acting_as main_thread = current_thread_token();
    if (!tokens.matches("self", main_thread)) {
        fail("two_threads: the main thread acts under", "self", tokens.describe(main_thread));
    }
}

// ---- Threads that end ---------------------------------------------------------------------------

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

enum class ending { untouched, restore0_only, emptied, one_entry, grown_twice };

struct ending_case {
    const char *name;
    ending how;
    int threads;
};

// Every way a thread can leave the library behind; the thread's detach notification runs for each.
const ending_case endings[] = {
    {"never called the library", ending::untouched, 8},
    {"only called restore0", ending::restore0_only, 8},
    {"emptied its history", ending::emptied, 8},
    {"ended impersonating, one entry", ending::one_entry, 8},
    {"ended with a block grown twice", ending::grown_twice, 2},
};

void end_a_thread(caller &c, const ending_case &e, int index) {
    const std::string scenario = std::string("thread_ends, ") + e.name + ", thread " + std::to_string(index);
    switch (e.how) {
    case ending::untouched:
        break;
    case ending::restore0_only:
        run_step(scenario, c, {action::restore0, "", "", "self"});
        break;
    case ending::emptied:
        run_step(scenario, c, {action::set0, "A", "", "A"});
        run_step(scenario, c, {action::restore0, "", "", "self"});
        break;
    case ending::one_entry:
        run_step(scenario, c, {action::set0, "A", "", "A"});
        break;
    case ending::grown_twice:
        for (int i = 0; i < 511; ++i) run_step(scenario, c, {action::set0, "A", "", "A"}, false);
        run_step(scenario, c, {action::set0, "B", "", "B"});
        break;
    }
}

// Ends `count` threads as `e` says, a batch at a time.
void end_threads(const velmarch_library &library, token_set &tokens, const ending_case &e, int count) {
    constexpr int batch = 16;
    std::vector<HANDLE> threads;
    for (int i = 0; i < count; ++i) {
        threads.push_back(start_thread(library, tokens, [&e, i](caller &c) { end_a_thread(c, e, i); }));
        if (threads.size() == batch) join(threads);
    }
    join(threads);
}

void run_thread_ends() {
    const velmarch_library library = load_or_end();
    token_set tokens;
    for (const ending_case &e : endings) end_threads(library, tokens, e, e.threads);

    // A thread that ends with a block must have it freed by its detach: 2000 such threads would
    // otherwise keep 2000 blocks of 1 KiB.
    constexpr int many = 2000;
    constexpr long long leaked_if_kept = many * 1024LL;
    const ending_case &one_entry = endings[3];
    end_threads(library, tokens, one_entry, 64);  // so that the heap has grown to its working size
    const long long before = process_heap_bytes_in_use();
    end_threads(library, tokens, one_entry, many);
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

    // The tokens belong to the Java side: no detach closed one.
    for (const char *label : {"A", "B"}) {
        TOKEN_STATISTICS statistics{};
        DWORD length = 0;
        if (!GetTokenInformation(tokens.handle(label), TokenStatistics, &statistics, sizeof statistics, &length)) {
            fail(std::string("thread_ends: token ") + label + " after the threads ended", "still open",
                 error_text(GetLastError()));
        }
    }
    const acting_as main_thread = current_thread_token();
    if (!tokens.matches("self", main_thread)) {
        fail("thread_ends: the main thread acts under", "self", tokens.describe(main_thread));
    }
}

std::string thread_ends_output() {
    std::string out;
    for (int i = 0; i < endings[4].threads; ++i) out += two_growth_lines();
    return out;
}

// ---- Loading ------------------------------------------------------------------------------------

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

    TlsFree(last);
    const velmarch_library library = load_or_end();
    token_set tokens;
    caller c{library, tokens, {}};
    run_step("no_tls_slot, after freeing one slot", c, {action::set0, "A", "", "A"});
    run_step("no_tls_slot, after freeing one slot", c, {action::restore0, "", "", "self"});
}

// Unloading keeps the slot and the blocks of live threads; a second load takes a new slot and the
// natives work as on the first.
void run_reload() {
    token_set tokens;
    {
        const velmarch_library first = load_or_end();
        caller c{first, tokens, {}};
        run_step("reload, first load", c, {action::set0, "A", "", "A"});
        if (!FreeLibrary(first.module)) fail("reload: FreeLibrary", "success", error_text(GetLastError()));
        if (GetModuleHandleW(library_path().c_str()) != nullptr)
            fail("reload: after FreeLibrary", "unloaded", "loaded");
        const acting_as still = current_thread_token();
        if (!tokens.matches("A", still))
            fail("reload: after FreeLibrary the thread acts under", "A", tokens.describe(still));
        RevertToSelf();
    }
    const velmarch_library second = load_or_end();
    caller c{second, tokens, {}};
    run_step("reload, second load", c, {action::set0, "B", "", "B"});
    run_step("reload, second load", c, {action::set0, "C", "", "C"});
    run_step("reload, second load", c, {action::restore0, "", "", "B"});
    run_step("reload, second load", c, {action::restore0, "", "", "self"});
}

std::string nothing() { return {}; }

}  // namespace

const std::vector<scenario> &all_scenarios() {
    static const std::vector<scenario> table = {
        {"nesting", [] { run_script("nesting", nesting, false); }, [] { return expected_output(nesting); }, 0},
        {"pseudo_handle", [] { run_script("pseudo_handle", pseudo_handle, false); },
         [] { return expected_output(pseudo_handle); }, 0},
        {"zero_token", [] { run_script("zero_token", zero_token, false); }, [] { return expected_output(zero_token); },
         0},
        {"holder_faults", [] { run_script("holder_faults", holder_faults, false); },
         [] { return expected_output(holder_faults); }, 0},
        {"set0_unknown_handle", [] { run_script("set0_unknown_handle", set0_unknown_handle, false); },
         [] { return expected_output(set0_unknown_handle); }, 0},
        {"access_denied_fallback", [] { run_script("access_denied_fallback", access_denied_fallback, false); },
         [] { return expected_output(access_denied_fallback); }, 0},
        {"access_denied_fallback_fails",
         [] { run_script("access_denied_fallback_fails", access_denied_fallback_fails, false); },
         [] { return expected_output(access_denied_fallback_fails); }, 0},
        {"restore0_unknown_handle", [] { run_script("restore0_unknown_handle", restore0_unknown_handle, false); },
         [] { return expected_output(restore0_unknown_handle); }, 0},
        {"missing_exception_class", [] { run_script("missing_exception_class", missing_exception_class, true); },
         [] { return expected_output(missing_exception_class); }, 0},
        {"growth_lines", run_growth_lines, growth_lines_output, terminated_exit_code},
        {"unflushed_line_is_lost", run_unflushed_line_is_lost, nothing, terminated_exit_code},
        {"deep_nesting", run_deep_nesting, two_growth_lines, 0},
        {"two_threads", run_two_threads, nothing, 0},
        {"thread_ends", run_thread_ends, thread_ends_output, 0},
        {"no_tls_slot", run_no_tls_slot, nothing, 0},
        {"reload", run_reload, nothing, 0},
        {"identity", [] { run_script("identity", identity, false); }, [] { return expected_output(identity); }, 0},
    };
    return table;
}

}  // namespace wine_test
