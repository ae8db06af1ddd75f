/*
 * The control surface of the Windows stand-in: what tests and the demo use to set up accounts and
 * tokens, to make calls fail on purpose, and to see what the library left behind.
 *
 * Faults and call counts are per thread, like the last-error code: a test arms a fault on the
 * thread that will make the call, and other threads are not affected.
 */
#ifndef WINSTUB_CONTROL_H
#define WINSTUB_CONTROL_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Faults ------------------------------------------------------------------------------- */

/*
 * Makes the stand-in function `function` (its Windows name, e.g. "GlobalReAlloc") fail on the
 * calling thread with last-error `code`: its `nth` call from now on fails (1 = the next call), and
 * when `sticky` is non-zero every call after that one fails too. Returns FALSE for a name that the
 * stand-in does not know. A failing call changes nothing but the last-error code.
 */
WINSTUB_API BOOL winstub_fail(const char *function, DWORD code, DWORD nth, BOOL sticky);
/* Disarms every fault of the calling thread. */
WINSTUB_API void winstub_clear_faults(void);
/* Number of calls the calling thread made to `function`, failed ones included; -1 for an unknown name. */
WINSTUB_API long winstub_calls(const char *function);

/* ---- Loader ------------------------------------------------------------------------------- */

typedef BOOL(WINAPI *winstub_entry)(HINSTANCE module, DWORD reason, LPVOID reserved);

/*
 * Plays the loader's process attach: calls `entry` with DLL_PROCESS_ATTACH and, when it returns
 * TRUE, remembers it so that every thread that used the stand-in gets DLL_THREAD_DETACH when it
 * ends, while its slot values can still be read. Returns what the entry returned.
 */
WINSTUB_API BOOL winstub_attach_module(winstub_entry entry);
/* A number for the calling thread, unique for the life of the process. */
WINSTUB_API uint64_t winstub_thread_id(void);
/* Waits until the thread numbered `id` has ended and its detach has run; FALSE on time-out. */
WINSTUB_API BOOL winstub_wait_detached(uint64_t id, DWORD timeout_ms);
/* Number of thread detaches delivered so far. */
WINSTUB_API uint64_t winstub_detach_count(void);

/* ---- Thread-local slots ------------------------------------------------------------------- */

/* Total number of slots, and the number still free. */
WINSTUB_API DWORD winstub_tls_capacity(void);
WINSTUB_API DWORD winstub_tls_free_slots(void);

/* ---- Global memory ------------------------------------------------------------------------ */

WINSTUB_API long winstub_live_blocks(void);
WINSTUB_API long long winstub_live_bytes(void);
/* Size of a live block, 0 when `memory` is not one. */
WINSTUB_API SIZE_T winstub_block_size(const void *memory);

/* ---- Accounts, tokens and handles --------------------------------------------------------- */

/* Account flags. */
/* A thread impersonating such an account may not open its own token, as at identification level:
 * OpenThreadToken fails with 5 unless open-as-self is TRUE. */
#define WINSTUB_ACCOUNT_NO_SELF_OPEN 0x1
/* The account's SID cannot be mapped to a name: LookupAccountSidW fails with 1332. */
#define WINSTUB_ACCOUNT_UNMAPPED 0x2

/* Adds an account; names are UTF-8, in which a lone surrogate may appear in the three-byte form of
 * its own value and becomes that one UTF-16 unit, as Windows names may hold one. Returns its
 * number (> 0). */
WINSTUB_API int winstub_account_add(const char *name, const char *domain, DWORD flags);
/* The account under which the process runs; it always exists. */
WINSTUB_API int winstub_process_account(void);
/* The account's name as UTF-8 into `out` (NUL-terminated); FALSE for an unknown account. */
WINSTUB_API BOOL winstub_account_name(int account, char *out, size_t out_size);

/*
 * Creates a token object for `account` of type `type` (TokenPrimary or TokenImpersonation) and
 * opens a handle to it with `access`. Returns the handle's value, or 0 for an unknown account.
 */
WINSTUB_API int32_t winstub_token_create(int account, TOKEN_TYPE type, DWORD access);
/* Opens another handle to the token object behind `handle`, with other access rights; 0 if invalid. */
WINSTUB_API int32_t winstub_handle_duplicate(int32_t handle, DWORD access);
/* The identity of the token object behind a handle, 0 for an unknown or closed handle. */
WINSTUB_API uint64_t winstub_token_id(int32_t handle);
/* The account of the token object behind a handle, 0 for an unknown or closed handle. */
WINSTUB_API int winstub_token_account(int32_t handle);
/* The token the calling thread acts under: its impersonation token, 0 when it has none. */
WINSTUB_API uint64_t winstub_thread_token(void);
/* The account the calling thread acts under: the impersonated one, or the process's. */
WINSTUB_API int winstub_thread_account(void);
/* Number of handles open now, pseudo-handles excepted. */
WINSTUB_API long winstub_open_handles(void);

#ifdef __cplusplus
}
#endif

#endif /* WINSTUB_CONTROL_H */
