#include "body_frames.h"

#include <cstdint>

namespace velmarch {

DWORD body_frame_slot_index = TLS_OUT_OF_INDEXES;

DWORD body_frames_open() {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(TlsGetValue(body_frame_slot_index)));
}

bool body_frame_enter() {
    const std::uintptr_t open = body_frames_open();
    return TlsSetValue(body_frame_slot_index, reinterpret_cast<LPVOID>(open + 1)) != FALSE;
}

void body_frame_leave() {
    const std::uintptr_t open = body_frames_open();
    if (open > 0) TlsSetValue(body_frame_slot_index, reinterpret_cast<LPVOID>(open - 1));
}

}  // namespace velmarch
