// The loader's notifications: the slots are taken once for the process, and each thread's history
// is released when the thread ends. The tokens in it belong to the Java side and stay open.
#include <windows.h>

#include "body_frames.h"
#include "token_stack.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reserved;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        velmarch::token_slot_index = TlsAlloc();
        if (velmarch::token_slot_index == TLS_OUT_OF_INDEXES) return FALSE;
        velmarch::body_frame_slot_index = TlsAlloc();
        if (velmarch::body_frame_slot_index == TLS_OUT_OF_INDEXES) {
            TlsFree(velmarch::token_slot_index);  // a library that fails to load keeps nothing
            velmarch::token_slot_index = TLS_OUT_OF_INDEXES;
            return FALSE;
        }
        return TRUE;
    case DLL_THREAD_DETACH:
        velmarch::token_stack_release();
        return TRUE;
    default:  // process detach and thread attach: the slot and live threads' blocks stay
        return TRUE;
    }
}
