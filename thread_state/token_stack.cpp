#include "token_stack.h"

#include <cstdint>
#include <cstdio>

#include "velmarch_messages.h"

namespace velmarch {

DWORD token_slot_index = TLS_OUT_OF_INDEXES;

namespace {

// The code of a failed GlobalAlloc or GlobalReAlloc. One that leaves no code still failed: it must
// not pass for success, which would leave the history an entry short.
DWORD allocation_failure() {
    const DWORD code = GetLastError();
    return code == ERROR_SUCCESS ? ERROR_NOT_ENOUGH_MEMORY : code;
}

// A block being grown could not be reached through the slot, which is empty meanwhile: release it.
DWORD drop_unreachable_block(HGLOBAL block, DWORD code) {
    GlobalFree(block);
    return code;
}

}  // namespace

result<std::int32_t> token_stack_push_creating_or_growing(std::int32_t token, std::int32_t *block) {
    if (block == nullptr) {
        if (const result<std::int32_t> none = token_stack_no_block(); !none.ok()) return none;
        HGLOBAL fresh = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, first_block_bytes);
        if (fresh == nullptr) return {allocation_failure(), 0};
        block = static_cast<std::int32_t *>(fresh);
        block[capacity_word] = first_block_bytes - block_header_bytes;
        block[used_word] = 0;
        if (!TlsSetValue(token_slot_index, block)) {
            const DWORD code = GetLastError();
            GlobalFree(fresh);
            return {code, 0};
        }
    }
    if (block[used_word] + 4 > block[capacity_word]) {
        std::printf("%s\n", messages::growth_line);
        std::fflush(stdout);
        // Doubling in 64 bits: a capacity past the 32-bit header field is refused, not wrapped.
        const std::int64_t capacity = 2 * static_cast<std::int64_t>(block[capacity_word]) + block_header_bytes;
        if (capacity > INT32_MAX) return {ERROR_NOT_ENOUGH_MEMORY, 0};
        const SIZE_T bytes = static_cast<SIZE_T>(capacity) + block_header_bytes;
        // The block may move and its old address be freed: the slot is emptied first, so that it
        // never names freed memory, whichever of the calls below fails.
        if (!TlsSetValue(token_slot_index, nullptr)) return {GetLastError(), 0};  // nothing has changed
        HGLOBAL grown = GlobalReAlloc(block, bytes, GMEM_MOVEABLE | GMEM_ZEROINIT);
        if (grown == nullptr) {
            const DWORD code = allocation_failure();  // the old block and all its entries stay
            if (!TlsSetValue(token_slot_index, block)) return {drop_unreachable_block(block, code), 0};
            return {code, 0};
        }
        void *address = GlobalLock(grown);
        if (address == nullptr) return {drop_unreachable_block(grown, GetLastError()), 0};
        block = static_cast<std::int32_t *>(address);
        block[capacity_word] = static_cast<std::int32_t>(capacity);
        if (!TlsSetValue(token_slot_index, block)) return {drop_unreachable_block(grown, GetLastError()), 0};
    }
    return token_stack_append(block, token);
}

// TlsGetValue also returns null when it fails, and then leaves a last-error code: a failure must not
// pass for "no history", or a push would start a new block over the old one and a pop would skip
// its entry.
result<std::int32_t> token_stack_no_block() {
    if (GetLastError() != ERROR_SUCCESS) return {GetLastError(), 0};
    return {ERROR_SUCCESS, 0};
}

result<std::int32_t> token_stack_depth() {
    const auto *const block = static_cast<const std::int32_t *>(TlsGetValue(token_slot_index));
    if (block == nullptr) return token_stack_no_block();
    return {ERROR_SUCCESS, block[used_word] / 4};
}

result<std::int32_t> token_stack_drop_to(std::int32_t depth) {
    auto *const block = static_cast<std::int32_t *>(TlsGetValue(token_slot_index));
    if (block == nullptr) return token_stack_no_block();
    const std::int32_t kept = depth < 0 ? 0 : depth;
    if (block[used_word] / 4 > kept) block[used_word] = kept * 4;
    if (block[used_word] == 0) return {ERROR_SUCCESS, 0};
    return {ERROR_SUCCESS, block[first_entry_word + block[used_word] / 4 - 1]};
}

void token_stack_release() {
    void *block = TlsGetValue(token_slot_index);
    if (block == nullptr) return;
    GlobalFree(block);
    TlsSetValue(token_slot_index, nullptr);
}

}  // namespace velmarch
