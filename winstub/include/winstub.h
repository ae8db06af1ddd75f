/*
 * The control surface of the Windows stand-in: what tests and the demo use to set up accounts and
 * tokens, to make calls fail on purpose, and to see what the library left behind.
 *
 * Faults and call counts are per thread, like the last-error code: a test arms a fault on the
 * thread that will make the call, and other threads are not affected.
 *
 * Where the stand-in still differs from Windows:
 * - Its only objects are tokens; the process and the thread exist as their pseudo-handles alone,
 *   and SetThreadToken and OpenThreadToken take no other thread. Values start at 0x100, in one
 *   table whose freed values are reused strictly last-freed-first.
 * - No access lists: a handle gets whatever rights are asked for, and MAXIMUM_ALLOWED every right,
 *   save WINSTUB_ACCOUNT_NO_SELF_OPEN.
 *   Tokens have no groups, privileges, integrity levels or restrictions; GetTokenInformation
 *   answers TokenUser, TokenType and TokenImpersonationLevel only (87 otherwise, and for the level
 *   of a primary token), and DuplicateTokenEx ignores security attributes and maps no generic rights.
 * - The impersonate privilege is all or nothing: Windows' exceptions (a token of the process's own
 *   user, or from a logon by the process) are not made, and SetThreadToken does not look at it.
 * - DuplicateHandle duplicates token handles within the process only (ERROR_INVALID_HANDLE for
 *   another process and for the token pseudo-handles), grants what is asked for without an access
 *   check, and fails with ERROR_INVALID_PARAMETER for a null target, where Windows makes a
 *   duplicate whose value it does not return.
 * - Calls the library never makes: CloseHandle on -3 fails with 6, where Windows succeeds;
 *   LookupAccountSidW given a system name that is not this machine gives 1332, where Windows
 *   fails with an RPC error.
 * - Not documented, so chosen here. Each choice the natives or a lane can observe has a row of the
 *   scenario table that the real-Windows lane runs too ("also on windows"), where a red row
 *   refutes the choice and says what Windows did:
 *   - A token pseudo-handle (-4, -5, -6) used outside a query (ImpersonateLoggedOnUser,
 *     SetThreadToken, DuplicateTokenEx) fails with 5. The one hint from Windows, a pseudo-token
 *     handed to a call that needs a real handle, is 6, and before Windows 8 these pseudo-handles
 *     do not exist (6). It decides set0's branch: on 5 it tries SetThreadToken, on 6 it does
 *     not. Row token_pseudo_handles_are_for_queries_only.
 *   - -5 on a thread without a token gives 1008. The same row.
 *   - The pseudo-handles can be queried at any level: the lanes see an anonymous token through -5.
 *     Row a_token_at_anonymous_level_cannot_be_opened_at_all.
 *   - An anonymous token gives 1347 to OpenThreadToken whether or not as self. The same row:
 *     whoaminow0 opens it not as self, and the wine and real-Windows lanes, looking at the
 *     thread, as self.
 *   - Closing a pseudo-handle succeeds. No row: neither the natives nor a lane close one.
 * - Accounts of every domain are looked up, all of them users. Global memory is fixed blocks only, and
 *   GlobalReAlloc always moves a block. The loader sends no thread attach, a process detach only
 *   when the library is unloaded with its class loader (none at exit), and a thread detach only to
 *   threads that used the stand-in, without a loader lock.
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
 * ends, while its slot values can still be read, until the module is detached. Returns what the
 * entry returned.
 */
WINSTUB_API BOOL winstub_attach_module(winstub_entry entry);
/*
 * Plays the loader's process detach of a module about to be unloaded: when `entry` is the attached
 * one, no thread gets DLL_THREAD_DETACH from it any more, those that were running it have returned,
 * and `entry` is then called with DLL_PROCESS_DETACH. Does nothing for another entry.
 */
WINSTUB_API void winstub_detach_module(winstub_entry entry);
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

/*
 * Tokens and handles follow Windows' documented rules:
 * - ImpersonateLoggedOnUser with a primary token puts a new impersonation token of the same user on
 *   the thread; with an impersonation token, that very token. A process without the impersonate
 *   privilege (winstub_set_impersonate_privilege) gets a copy at identification level instead of
 *   any token above it.
 * - Impersonation tokens carry a level. OpenThreadToken on a thread under an identification-level
 *   token fails with ERROR_BAD_IMPERSONATION_LEVEL unless open-as-self is TRUE, and under an
 *   anonymous one with ERROR_CANT_OPEN_ANONYMOUS either way.
 * - -4, -5 and -6 are the pseudo-handles of the process's token, the calling thread's token and
 *   the token in effect on it; they carry TOKEN_QUERY and TOKEN_QUERY_SOURCE only, so they can be
 *   queried but not impersonated or duplicated (with which code is chosen here: see the top). -5 on
 *   a thread without a token gives ERROR_NO_TOKEN.
 * - A new handle takes the value of the most recently closed one first, and the two low bits of a
 *   handle value are ignored (0x104 to 0x107 are one handle).
 */

/* Account flags. */
/* The token's access list does not let its own user query it: a thread impersonating such an
 * account gets 5 from OpenThreadToken unless open-as-self is TRUE. */
#define WINSTUB_ACCOUNT_NO_SELF_OPEN 0x1
/* The account's SID cannot be mapped to a name: LookupAccountSidW fails with 1332. */
#define WINSTUB_ACCOUNT_UNMAPPED 0x2

/* Adds an account; names are UTF-8, in which a lone surrogate may appear in the three-byte form of
 * its own value and becomes that one UTF-16 unit, as Windows names may hold one. Returns its
 * number (> 0). */
WINSTUB_API int winstub_account_add(const char *name, const char *domain, DWORD flags);
/* Each account gets a SID: S-1-5-21-1111-2222-3333-<rid> in the machine's domain, VELMARCH-HOST,
 * and S-1-5-21-1111-2222-<3334, 3335, ...>-<rid> in each other domain, by the order domains are
 * first named (without regard to the case of ASCII letters); rids count from 1001 across domains,
 * so that two accounts of one name in two domains have two SIDs. LookupAccountSidW gives the
 * account's name and domain. The process's account is S-1-5-21-1111-2222-3333-1000. */
/* Adds an account with the SID of the string form `sid` (S-1-<authority>-<sub>..., the authority
 * in decimal or in hex after "0x", at most 15 sub-authorities), as winstub_account_add does
 * otherwise. Returns 0 for a malformed SID or one that an account has already. */
WINSTUB_API int winstub_account_add_sid(const char *name, const char *domain, const char *sid, DWORD flags);
/* The account's SID in its string form into `out` (NUL-terminated), as given or made; FALSE for
 * an unknown account. */
WINSTUB_API BOOL winstub_account_sid(int account, char *out, size_t out_size);
/* The account under which the process runs; it always exists. */
WINSTUB_API int winstub_process_account(void);
/* The account's name as UTF-8 into `out` (NUL-terminated); FALSE for an unknown account. */
WINSTUB_API BOOL winstub_account_name(int account, char *out, size_t out_size);

/*
 * Creates a token object for `account` of type `type` (TokenPrimary or TokenImpersonation, the
 * latter at SecurityImpersonation level) and opens a handle to it with `access`. Returns the
 * handle's value, or 0 for an unknown account. Other levels come from DuplicateTokenEx.
 */
WINSTUB_API int32_t winstub_token_create(int account, TOKEN_TYPE type, DWORD access);
/* Opens another handle to the token object behind `handle`, with other access rights; 0 if invalid. */
WINSTUB_API int32_t winstub_handle_duplicate(int32_t handle, DWORD access);
/* The identity of the token object behind a handle, 0 for an unknown or closed handle. Pseudo-handles
 * name the calling thread's tokens here too. */
WINSTUB_API uint64_t winstub_token_id(int32_t handle);
/* The account of the token object behind a handle, 0 for an unknown or closed handle. */
WINSTUB_API int winstub_token_account(int32_t handle);
/* The type of the token object behind a handle (TokenPrimary, TokenImpersonation), 0 if none. */
WINSTUB_API int winstub_token_type(int32_t handle);
/* The impersonation level of the token behind a handle; -1 for a primary token or no token. */
WINSTUB_API int winstub_token_level(int32_t handle);
/* The token the calling thread acts under: its impersonation token, 0 when it has none. */
WINSTUB_API uint64_t winstub_thread_token(void);
/* The account the calling thread acts under: the impersonated one, or the process's. */
WINSTUB_API int winstub_thread_account(void);
/* The type of the calling thread's token (always TokenImpersonation), 0 when it has none. */
WINSTUB_API int winstub_thread_token_type(void);
/* The impersonation level of the calling thread's token, -1 when it has none. */
WINSTUB_API int winstub_thread_token_level(void);
/* Number of handles open now, pseudo-handles excepted. */
WINSTUB_API long winstub_open_handles(void);

/* Whether the process holds the impersonate privilege (SeImpersonatePrivilege); it does at first.
 * Without it, ImpersonateLoggedOnUser lets a thread only identify the token's user. */
WINSTUB_API void winstub_set_impersonate_privilege(BOOL held);
WINSTUB_API BOOL winstub_impersonate_privilege(void);

#ifdef __cplusplus
}
#endif

#endif /* WINSTUB_CONTROL_H */
