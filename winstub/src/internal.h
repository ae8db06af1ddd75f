// Shared state of the Windows stand-in: the per-thread record (last error, slot values, faults,
// impersonation) and the process-wide lock. Internal to winstub/src.
#pragma once

#include "winstub.h"

#include <atomic>
#include <iterator>
#include <mutex>

namespace winstub {

// Every function that tests can make fail, written once: the identifiers of `fn` and the names in
// `function_names` both come from this list, so that a function cannot be added to one and not the
// other.
#define WINSTUB_FUNCTIONS(X)   \
    X(TlsAlloc)                \
    X(TlsFree)                 \
    X(TlsGetValue)             \
    X(TlsSetValue)             \
    X(GlobalAlloc)             \
    X(GlobalReAlloc)           \
    X(GlobalLock)              \
    X(GlobalUnlock)            \
    X(GlobalFree)              \
    X(CloseHandle)             \
    X(DuplicateHandle)         \
    X(ImpersonateLoggedOnUser) \
    X(SetThreadToken)          \
    X(RevertToSelf)            \
    X(OpenThreadToken)         \
    X(OpenProcessToken)        \
    X(DuplicateTokenEx)        \
    X(GetTokenInformation)     \
    X(LookupAccountSidW)

enum class fn : int {
#define WINSTUB_FUNCTION_ID(name) name,
    WINSTUB_FUNCTIONS(WINSTUB_FUNCTION_ID)
#undef WINSTUB_FUNCTION_ID
};

inline constexpr const char *function_names[] = {
#define WINSTUB_FUNCTION_NAME(name) #name,
    WINSTUB_FUNCTIONS(WINSTUB_FUNCTION_NAME)
#undef WINSTUB_FUNCTION_NAME
};
constexpr int function_count = static_cast<int>(std::size(function_names));

// 64 slots of every process plus the 1024 of the expansion table, as on Windows.
constexpr DWORD tls_slot_count = 1088;

struct fault {
    bool armed;
    bool sticky;
    DWORD code;
    DWORD countdown;  // the call that fails when this reaches 1
};

struct token_object;

// One per thread, trivially destructible so that it stays readable until the thread is gone,
// after every C++ thread_local destructor has run and while the detach notification runs.
struct thread_state {
    bool registered;
    bool ended;
    bool any_fault;
    // Taken by this thread while it reads the handle table without big_lock, and by a thread that
    // changes the table, for every live thread; see handle_table_reader and handle_table_writer.
    std::atomic<bool> handle_table_held;
    uint64_t id;
    DWORD last_error;
    token_object *token;  // impersonation token, null when the thread acts as itself
    fault faults[function_count];
    long calls[function_count];
    void *slots[tls_slot_count];
};

// The calling thread's record, registered on first use so that the thread gets its detach.
thread_state &me();

// Counts the call and tells whether an armed fault makes it fail; if so, sets the last error.
bool fails(fn function);
// The same, for the record of the calling thread that the caller has at hand.
bool fails(thread_state &thread, fn function);

// Guards every process-wide table of the stand-in. The calls that put a token into effect or end
// it do not take it, so that threads impersonating at once do not wait for each other, as on
// Windows: they read the handle table under their own thread's hold instead (below).
std::mutex &big_lock();

// Lets the calling thread read the handle table without big_lock: it takes only its own record's
// hold, which no other thread takes except to change the table.
class handle_table_reader {
  public:
    explicit handle_table_reader(thread_state &thread);
    ~handle_table_reader();
    handle_table_reader(const handle_table_reader &) = delete;
    handle_table_reader &operator=(const handle_table_reader &) = delete;
    handle_table_reader(handle_table_reader &&) = delete;
    handle_table_reader &operator=(handle_table_reader &&) = delete;

  private:
    thread_state &thread_;
};

// Lets the calling thread change the handle table: with big_lock held, it takes every live
// thread's hold, so that no thread is reading the table meanwhile.
class handle_table_writer {
  public:
    handle_table_writer();
    ~handle_table_writer();
    handle_table_writer(const handle_table_writer &) = delete;
    handle_table_writer &operator=(const handle_table_writer &) = delete;
    handle_table_writer(handle_table_writer &&) = delete;
    handle_table_writer &operator=(handle_table_writer &&) = delete;
};

// Drops the thread's impersonation token; used when a thread ends.
void release_thread_token(thread_state &thread);

}  // namespace winstub
