#include "steps.h"

#include "failure.h"
#include "thread_state/token_stack.h"
#include "velmarch_error_codes.h"
#include "velmarch_messages.h"

namespace velmarch {

// The codes the Java side names are the platform's own: checked by the compiler, not by
// clang-tidy, which takes the lower-case suffix mingw's headers paste onto each code for ours.
#ifndef __clang_analyzer__
#define VELMARCH_CODE_IS_THE_PLATFORMS(name, value) \
    static_assert((name) == (value), #name " differs from the platform's");
VELMARCH_ERROR_CODES(VELMARCH_CODE_IS_THE_PLATFORMS)
#undef VELMARCH_CODE_IS_THE_PLATFORMS
#endif

namespace {

struct effect {
    bool in_effect;
    bool fell_back;  // SetThreadToken was tried after ImpersonateLoggedOnUser failed
    DWORD code;      // the failed call's last-error code
};

// What ImpersonateLoggedOnUser's ERROR_ACCESS_DENIED leads to: set0 tries SetThreadToken, which
// needs fewer rights on the handle; restore0 gives up.
enum class on_access_denied { try_set_thread_token, fail };

// What is left of putting `token` into effect once ImpersonateLoggedOnUser failed with `code`: a
// token of the wrong type, and as `denied` says one it may not duplicate, is set as the thread's
// token instead.
effect after_impersonation_failed(HANDLE handle, DWORD code, on_access_denied denied) {
    const bool falls_back = code == ERROR_BAD_TOKEN_TYPE ||
                            (code == ERROR_ACCESS_DENIED && denied == on_access_denied::try_set_thread_token);
    if (!falls_back) return {false, false, code};
    if (SetThreadToken(nullptr, handle)) return {true, true, ERROR_SUCCESS};
    return {false, true, GetLastError()};
}

constexpr step_outcome succeeded{failure_kind::none, ERROR_SUCCESS, false, 0};

step_outcome failed(failure_kind kind, DWORD code, bool still_under = false) { return {kind, code, still_under, 0}; }

// The end of a step whose ImpersonateLoggedOnUser on `handle` failed with `code`: the other way
// is tried as `denied` says, and a failure is told as `direct`, or as `fallback` where
// SetThreadToken was tried. After a failed put the thread acts under its own identity: a revert
// before it that failed (`reverted` false) would leave it under the token it had before, so the
// other way back is tried.
[[gnu::noinline]] step_outcome finish_failed_put(bool reverted, HANDLE handle, DWORD code, on_access_denied denied,
                                                 failure_kind direct, failure_kind fallback) {
    const effect put = after_impersonation_failed(handle, code, denied);
    if (put.in_effect) return succeeded;
    const bool still_under = !reverted && SetThreadToken(nullptr, nullptr) == FALSE;
    return failed(put.fell_back ? fallback : direct, put.code, still_under);
}

// Puts `token` into effect over whatever the thread acts under: RevertToSelf, then
// ImpersonateLoggedOnUser, and where that fails what finish_failed_put tries, its failure told as
// `direct` or `fallback`. Inline in the steps that take it, as every set0 and restore0 does.
inline step_outcome put_over(std::int32_t token, on_access_denied denied, failure_kind direct, failure_kind fallback) {
    const bool reverted = RevertToSelf() != FALSE;  // whatever a failure leaves, the token goes over it
    const HANDLE handle = handle_of(token);
    if (ImpersonateLoggedOnUser(handle)) return succeeded;
    return finish_failed_put(reverted, handle, GetLastError(), denied, direct, fallback);
}

// put_over as set0 and the scopes' steps in take it.
inline step_outcome put_over_for_set0(std::int32_t token) {
    return put_over(token, on_access_denied::try_set_thread_token, failure_kind::impersonation_failed,
                    failure_kind::set0_fallback_failed);
}

}  // namespace

bool revert_fully() { return RevertToSelf() || SetThreadToken(nullptr, nullptr); }

step_outcome step_in(std::int32_t token) {
    // Put into effect as put_back does; then recorded, since the history does not name it yet.
    const step_outcome put = put_over_for_set0(token);
    if (put.kind != failure_kind::none) return put;
    const result<std::int32_t> recorded = token_stack_push(token);
    if (recorded.ok()) return {failure_kind::none, ERROR_SUCCESS, false, recorded.value};
    // A token that cannot be recorded could not be stepped back from: do not act under it.
    return failed(failure_kind::not_recorded, recorded.code, !revert_fully());
}

step_outcome step_back_onto(std::int32_t previous, DWORD unreadable) {
    if (unreadable != ERROR_SUCCESS) {
        // Nothing was dropped, so that a later step back still goes from the right entry; the
        // thread goes back to its own identity, as after any failed step back.
        return failed(failure_kind::history_unreadable, unreadable, !revert_fully());
    }
    // Where every way back fails, the thread must not stay under the token it was stepping back from.
    if (previous != 0) {
        return put_over(previous, on_access_denied::fail, failure_kind::restore_failed,
                        failure_kind::restore0_fallback_failed);
    }
    // Going back to the thread's own identity is all this step does: another way to it is tried
    // before it is reported as failed, and then the thread still acts under the token.
    if (RevertToSelf()) return succeeded;
    const DWORD revert_code = GetLastError();
    if (SetThreadToken(nullptr, nullptr)) return succeeded;
    return failed(failure_kind::revert_failed, revert_code, true);
}

step_outcome step_back_to(std::int32_t depth) {
    const result<std::int32_t> dropped = token_stack_drop_to(depth);
    return step_back_onto(dropped.value, dropped.code);
}

step_outcome put_back(std::int32_t token) { return put_over_for_set0(token); }

const char *failure_text(failure_kind kind) {
    switch (kind) {
    case failure_kind::none:
        break;
#define VELMARCH_FAILURE_TEXT(name, value) \
    case failure_kind::name:               \
        return messages::name;
        VELMARCH_FAILURE_KINDS(VELMARCH_FAILURE_TEXT)
#undef VELMARCH_FAILURE_TEXT
    }
    return "";
}

void format_failure(const step_outcome &outcome, char *out, std::size_t size) {
    // The texts are the header's constants; those without a %d ignore the code they are given.
    format_with_code(out, size, failure_text(outcome.kind), outcome.code);
}

}  // namespace velmarch
