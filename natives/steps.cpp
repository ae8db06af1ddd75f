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

// Puts `token` into effect after the revert (which `reverted` says worked or not):
// ImpersonateLoggedOnUser, and where that fails what finish_failed_put tries, its failure told as
// `direct` or `fallback`.
inline step_outcome put_in_effect(std::int32_t token, bool reverted, on_access_denied denied, failure_kind direct,
                                  failure_kind fallback) {
    const HANDLE handle = handle_of(token);
    if (ImpersonateLoggedOnUser(handle)) return succeeded;
    return finish_failed_put(reverted, handle, GetLastError(), denied, direct, fallback);
}

// put_back's step, which step_in takes too, inline as every set0 takes it: the revert, and the
// token put into effect over whatever it left.
inline step_outcome put_over(std::int32_t token) {
    const bool reverted = RevertToSelf() != FALSE;  // whatever a failure leaves, the token goes over it
    return put_in_effect(token, reverted, on_access_denied::try_set_thread_token, failure_kind::impersonation_failed,
                         failure_kind::set0_fallback_failed);
}

// put_in_effect as the steps back take it, after a revert. Out of line, so that restore0's way to
// the thread's own identity, the way of every outermost step back, saves no registers for it.
[[gnu::noinline]] step_outcome put_back_previous(std::int32_t previous, bool reverted) {
    return put_in_effect(previous, reverted, on_access_denied::fail, failure_kind::restore_failed,
                         failure_kind::restore0_fallback_failed);
}

// A step back whose history could not be read: nothing was dropped, so that a later step back
// still goes from the right entry, and the thread goes back to its own identity, as after any
// failed step back.
[[gnu::noinline]] step_outcome history_unreadable_failure(DWORD unreadable) {
    return failed(failure_kind::history_unreadable, unreadable, !revert_fully());
}

// A step back onto `previous` whose RevertToSelf failed with `revert_code`. Going back to the
// thread's own identity (`previous` 0) is then tried the other way before the step is reported as
// failed, and then the thread still acts under the token.
[[gnu::noinline]] step_outcome step_back_unreverted(std::int32_t previous, DWORD revert_code) {
    if (previous != 0) return put_back_previous(previous, false);
    if (SetThreadToken(nullptr, nullptr)) return succeeded;
    return failed(failure_kind::revert_failed, revert_code, true);
}

}  // namespace

bool revert_fully() { return RevertToSelf() || SetThreadToken(nullptr, nullptr); }

step_outcome put_back(std::int32_t token) { return put_over(token); }

step_outcome step_in(std::int32_t token) {
    // Put into effect as put_back does; then recorded, since the history does not name it yet.
    const step_outcome put = put_over(token);
    if (put.kind != failure_kind::none) return put;
    const result<std::int32_t> recorded = token_stack_push(token);
    if (recorded.ok()) return {failure_kind::none, ERROR_SUCCESS, false, recorded.value};
    // A token that cannot be recorded could not be stepped back from: do not act under it.
    return failed(failure_kind::not_recorded, recorded.code, !revert_fully());
}

step_outcome step_back_onto(std::int32_t previous, DWORD unreadable) {
    if (unreadable != ERROR_SUCCESS) return history_unreadable_failure(unreadable);
    if (RevertToSelf() == FALSE) return step_back_unreverted(previous, GetLastError());
    if (previous == 0) return succeeded;
    // Where every way back fails, the thread must not stay under the token it was stepping back from.
    return put_back_previous(previous, true);
}

step_outcome step_back_to(std::int32_t depth) {
    const result<std::int32_t> dropped = token_stack_drop_to(depth);
    return step_back_onto(dropped.value, dropped.code);
}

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
