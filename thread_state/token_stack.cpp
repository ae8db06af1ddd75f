#include "token_stack.h"

#include <cstdint>
#include <cstdio>

namespace velmarch {

DWORD token_slot_index = TLS_OUT_OF_INDEXES;

namespace {

std::int32_t *current_block() { return static_cast<std::int32_t *>(TlsGetValue(token_slot_index)); }

// The grown block could not be reached; release it so that the slot never names freed memory.
DWORD drop_unreachable_block(HGLOBAL block) {
    const DWORD code = GetLastError();
    GlobalFree(block);
    TlsSetValue(token_slot_index, nullptr);
    return code;
}

}  // namespace

DWORD token_stack_push(std::int32_t token) {
    std::int32_t *block = current_block();
    if (block == nullptr) {
        HGLOBAL fresh = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, first_block_bytes);
        if (fresh == nullptr) return GetLastError();
        block = static_cast<std::int32_t *>(fresh);
        block[capacity_word] = first_block_bytes - block_header_bytes;
        block[used_word] = 0;
        if (!TlsSetValue(token_slot_index, block)) {
            const DWORD code = GetLastError();
            GlobalFree(fresh);
            return code;
        }
    }
    if (block[used_word] + 4 > block[capacity_word]) {
        std::printf("Allocating a larger stack to prevent overflow\n");
        std::fflush(stdout);
        // Doubling in 64 bits: a capacity past the 32-bit header field is refused, not wrapped.
        const std::int64_t capacity = 2 * static_cast<std::int64_t>(block[capacity_word]) + block_header_bytes;
        if (capacity > INT32_MAX) return ERROR_NOT_ENOUGH_MEMORY;
        const SIZE_T bytes = static_cast<SIZE_T>(capacity) + block_header_bytes;
        HGLOBAL grown = GlobalReAlloc(block, bytes, GMEM_MOVEABLE | GMEM_ZEROINIT);
        if (grown == nullptr) return GetLastError();  // the old block and all its entries stay
        void *address = GlobalLock(grown);
        if (address == nullptr) return drop_unreachable_block(grown);
        block = static_cast<std::int32_t *>(address);
        block[capacity_word] = static_cast<std::int32_t>(capacity);
        if (!TlsSetValue(token_slot_index, block)) return drop_unreachable_block(grown);
    }
    block[first_entry_word + block[used_word] / 4] = token;
    block[used_word] += 4;
    return ERROR_SUCCESS;
}

std::int32_t token_stack_pop_previous() {
    std::int32_t *block = current_block();
    if (block != nullptr && block[used_word] != 0) block[used_word] -= 4;
    if (block == nullptr || block[used_word] == 0) return 0;
    return block[first_entry_word + block[used_word] / 4 - 1];
}

void token_stack_release() {
    void *block = TlsGetValue(token_slot_index);
    if (block == nullptr) return;
    GlobalFree(block);
    TlsSetValue(token_slot_index, nullptr);
}

}  // namespace velmarch
