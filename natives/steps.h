// The steps the natives take on the calling thread's identity and history, shared by set0 and
// restore0 and by the scope natives, which tell their outcome as a value instead of raising it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "velmarch_outcome.h"

namespace velmarch {

// Which of the library's messages a step's failure is told with; `none` for success. The kinds
// and their values are velmarch_outcome.h's.
enum class failure_kind : std::uint8_t {
    none = 0,
#define VELMARCH_FAILURE_KIND(name, value) name = (value),
    VELMARCH_FAILURE_KINDS(VELMARCH_FAILURE_KIND)
#undef VELMARCH_FAILURE_KIND
};

// What a step left behind. `code` is the failed call's last-error code; `value` a depth of the
// history where the step gives one. `still_under` says the thread could not be returned to its own
// identity by any way, and still acts under the token the step meant to leave.
struct step_outcome {
    failure_kind kind;
    DWORD code;
    bool still_under;
    std::int32_t value;
};

// A 32-bit handle value widens by sign extension, as Windows widens handles between 32-bit and
// 64-bit code, so that pseudo-handles such as -4 keep their meaning.
inline HANDLE handle_of(std::int32_t token) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(token)); }

// A handle's value as the Java side keeps it: handle values fit 32 bits on 64-bit Windows too, so
// that 32-bit and 64-bit code can hand them to each other.
inline std::int32_t value_of(HANDLE handle) { return static_cast<std::int32_t>(reinterpret_cast<LONG_PTR>(handle)); }

// Ends any impersonation of the calling thread: RevertToSelf, and when that fails SetThreadToken
// with no token, the other documented way. False when both failed.
bool revert_fully();

// set0's step once the token is known: ends the thread's impersonation, puts `token` (not 0) into
// effect and records it. On failure the thread acts under its own identity, or, with
// `still_under`, where no way back to it worked: under `token` itself, unrecorded, or under the
// token it had before, which the revert could not end. On success the outcome's value is the
// history's depth with the token on top.
step_outcome step_in(std::int32_t token);

// restore0's step after the history was read: `previous` is the entry now on top (0 for none), or
// `unreadable` the code of a history that could not be read, with nothing dropped.
step_outcome step_back_onto(std::int32_t previous, DWORD unreadable);

// Drops the history to `depth` entries and puts the one then on top back into effect, or the
// thread's own identity. Asked again it drops nothing more and puts the same token into effect.
step_outcome step_back_to(std::int32_t depth);

// Puts `token` (not 0) into effect again, without recording it: the history already names it.
step_outcome put_back(std::int32_t token);

// The library's text for each kind of failure, with a %d for the code where it names one.
const char *failure_text(failure_kind kind);

// The library's message for a failed step, formatted into `out`.
void format_failure(const step_outcome &outcome, char *out, std::size_t size);

}  // namespace velmarch
