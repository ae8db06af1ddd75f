// impersonating0, openThreadToken0 and openProcessToken0: what the Java side needs to ask the
// platform, not its own record, whom the calling thread acts under, and to carry that identity to
// another thread as a token handle of its own (closed by close0). None of them touches the history.
#include <windows.h>

#include "failure.h"
#include "internal/unique_handle.h"
#include "open_thread_token.h"
#include "steps.h"
#include "velmarch.h"
#include "velmarch_messages.h"

namespace velmarch {
namespace {

// What a token opened to be put into effect on another thread needs: ImpersonateLoggedOnUser wants
// TOKEN_QUERY with TOKEN_IMPERSONATE on an impersonation token, or TOKEN_DUPLICATE on a primary one.
constexpr DWORD carried_access = TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE;

}  // namespace
}  // namespace velmarch

using namespace velmarch;

extern "C" JNIEXPORT jboolean JNICALL Java_com_tarvok_security_auth_Velmarch_impersonating0(JNIEnv *env,
                                                                                            jobject receiver) {
    (void)receiver;
    const DWORD code = open_thread_token(TOKEN_QUERY).code;
    if (code == ERROR_SUCCESS) return JNI_TRUE;
    if (code == ERROR_NO_TOKEN) return JNI_FALSE;
    // An anonymous token opens for nobody; the thread acts under it all the same.
    if (code == ERROR_CANT_OPEN_ANONYMOUS) return JNI_TRUE;
    throw_typed_failure(env, steps::thread_token, messages::thread_token_unknown, code);
    return JNI_FALSE;
}

extern "C" JNIEXPORT jint JNICALL Java_com_tarvok_security_auth_Velmarch_openThreadToken0(JNIEnv *env,
                                                                                          jobject receiver) {
    (void)receiver;
    result<unique_handle> token = open_thread_token(carried_access);
    if (token.ok()) return value_of(token.value.release());
    if (token.code == ERROR_NO_TOKEN) return 0;
    throw_typed_failure(env, steps::thread_token, messages::thread_token_unopened, token.code);
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_com_tarvok_security_auth_Velmarch_openProcessToken0(JNIEnv *env,
                                                                                           jobject receiver) {
    (void)receiver;
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), carried_access, &opened)) {
        throw_typed_failure(env, steps::thread_token, messages::process_token_unopened, GetLastError());
        return 0;
    }
    unique_handle token(opened);
    if (!token.is_open()) {
        throw_typed_failure(env, steps::thread_token, messages::process_token_unopened, ERROR_INVALID_HANDLE);
        return 0;
    }
    return value_of(token.release());
}
