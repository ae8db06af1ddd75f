// Shared state of the Windows stand-in: the per-thread record (last error, slot values, faults,
// impersonation) and the process-wide lock. Internal to winstub/src.
#pragma once

#include "winstub.h"

#include <mutex>

namespace winstub {

// Every function that tests can make fail, in the order of `function_names`.
enum class fn : int {
    TlsAlloc,
    TlsFree,
    TlsGetValue,
    TlsSetValue,
    GlobalAlloc,
    GlobalReAlloc,
    GlobalLock,
    GlobalUnlock,
    GlobalFree,
    CloseHandle,
    ImpersonateLoggedOnUser,
    SetThreadToken,
    RevertToSelf,
    OpenThreadToken,
    OpenProcessToken,
    GetTokenInformation,
    LookupAccountSidW,
    count
};

constexpr int function_count = static_cast<int>(fn::count);
extern const char *const function_names[function_count];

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

// Guards every process-wide table of the stand-in.
std::mutex &big_lock();

// Drops the thread's impersonation token (under big_lock); used when a thread ends.
void release_thread_token(thread_state &thread);

}  // namespace winstub
