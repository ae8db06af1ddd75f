// The calling thread's history of the access tokens put into effect through the library, oldest
// first, kept in one heap block reached through a process-wide thread-local slot.
#pragma once

#include <windows.h>

#include <cstdint>

#include "internal/result.h"

namespace velmarch {

// The process-wide thread-local slot that holds each thread's block address; written once, at
// process attach.
extern DWORD token_slot_index;

// A thread's block is an array of 32-bit words: `capacity` (bytes available for entries, the block
// size minus the 8-byte header), `used` (bytes of entries in use, a multiple of 4), then the
// entries, oldest first.
constexpr int capacity_word = 0;
constexpr int used_word = 1;
constexpr int first_entry_word = 2;
constexpr std::int32_t block_header_bytes = 8;
constexpr std::int32_t first_block_bytes = 1024;

// Each operation's code is the platform's when the calling thread's slot could not be read; nothing
// is then changed and the value is 0.

// Appends `token` to the calling thread's history, creating or growing its block as needed, and
// gives the number of entries after it. A failure to create or grow the block gives the platform's
// code, and the history is then exactly as it was. The one exception: when a block that is being
// grown can be neither addressed (GlobalLock) nor stored or put back (TlsSetValue), which Windows
// does not do for a fixed block and a valid slot, the block is released and the history starts
// empty rather than dangle.
inline result<std::int32_t> token_stack_push(std::int32_t token);

// Drops the calling thread's newest entry, if any, and gives the one that is then newest: the token
// in effect before the dropped one. 0 when none is left or the thread has no history.
inline result<std::int32_t> token_stack_pop_previous();

// The number of entries in the calling thread's history; 0 for a thread without one.
result<std::int32_t> token_stack_depth();

// Drops the calling thread's newest entries until at most `depth` are left, and gives the one that
// is then newest, or 0 when none is left. A history already that shallow keeps what it has, so
// asking twice drops nothing more.
result<std::int32_t> token_stack_drop_to(std::int32_t depth);

// Frees the calling thread's block, if it has one, and clears its slot; the tokens are not closed.
void token_stack_release();

// ---- The push and the pop, inline: every set0 and restore0 takes them ----------------------------

// Puts `token` after the entries of `block`, which has room for it, and gives the entries' number.
// The byte count is never negative, so it is divided as an unsigned one.
inline result<std::int32_t> token_stack_append(std::int32_t *block, std::int32_t token) {
    const auto used = static_cast<std::uint32_t>(block[used_word]);
    block[first_entry_word + used / 4] = token;
    block[used_word] = static_cast<std::int32_t>(used + 4);
    return {ERROR_SUCCESS, static_cast<std::int32_t>(used / 4 + 1)};
}

// The rest of a push whose slot gave no block (`block` null) or one without room: reads the slot's
// failure, or creates the first block or grows the one there.
result<std::int32_t> token_stack_push_creating_or_growing(std::int32_t token, std::int32_t *block);

// What a step gives where the slot gave no block: the slot's failure, or no history (0 entries).
result<std::int32_t> token_stack_no_block();

inline result<std::int32_t> token_stack_push(std::int32_t token) {
    auto *const block = static_cast<std::int32_t *>(TlsGetValue(token_slot_index));
    if (block != nullptr && block[used_word] + 4 <= block[capacity_word]) return token_stack_append(block, token);
    return token_stack_push_creating_or_growing(token, block);
}

inline result<std::int32_t> token_stack_pop_previous() {
    auto *const block = static_cast<std::int32_t *>(TlsGetValue(token_slot_index));
    if (block == nullptr) return token_stack_no_block();
    auto used = static_cast<std::uint32_t>(block[used_word]);  // never negative
    if (used == 0) return {ERROR_SUCCESS, 0};
    used -= 4;
    block[used_word] = static_cast<std::int32_t>(used);
    if (used == 0) return {ERROR_SUCCESS, 0};
    return {ERROR_SUCCESS, block[first_entry_word + used / 4 - 1]};
}

}  // namespace velmarch
