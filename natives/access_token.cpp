// The handle natives of AccessToken: duplicate0 gives the token a handle of its own, close0 closes
// it. Unlike the scope natives they raise their failures, typed.
#include <windows.h>

#include "failure.h"
#include "steps.h"
#include "velmarch.h"
#include "velmarch_messages.h"

using namespace velmarch;

extern "C" JNIEXPORT jint JNICALL Java_com_tarvok_security_auth_Velmarch_duplicate0(JNIEnv *env, jobject receiver,
                                                                                    jint handle) {
    (void)receiver;
    HANDLE duplicate = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, handle_of(handle), process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        throw_typed_failure(env, steps::duplicate_handle, messages::duplicate_failed, GetLastError());
        return 0;
    }
    return value_of(duplicate);
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_close0(JNIEnv *env, jobject receiver,
                                                                                jint handle) {
    (void)receiver;
    if (!CloseHandle(handle_of(handle)))
        throw_typed_failure(env, steps::close_handle, messages::close_failed, GetLastError());
}
