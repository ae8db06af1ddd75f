// set0 and restore0: put an access token into effect on the calling thread and step back again,
// with the thread's history kept by the token stack.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

#include "local_ref.h"
#include "thread_state/token_stack.h"
#include "velmarch.h"
#include "velmarch_messages.h"

namespace velmarch {
namespace {

// Messages are formatted into a buffer of this size; the longest is under 80 characters.
constexpr std::size_t message_bytes = 256;

// Raises `class_name` with `message` in the Java caller; prints `failure_line` instead when the
// class cannot be found. Any exception already pending is discarded first, so that no JNI call
// is made with one pending and the caller sees this failure, not an earlier one.
void raise(JNIEnv *env, const char *class_name, const char *message, const char *failure_line) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    const local_ref<jclass> type(env, env->FindClass(class_name));
    if (type.get() == nullptr) {
        env->ExceptionClear();
        std::printf("%s\n", failure_line);
        std::fflush(stdout);
        return;
    }
    env->ThrowNew(type.get(), message);
}

void throw_failure(JNIEnv *env, const char *message, const char *failure_line) {
    raise(env, "java/lang/UnsupportedOperationException", message, failure_line);
}

// A 32-bit handle value widens by sign extension, as Windows widens handles between 32-bit and
// 64-bit code, so that pseudo-handles such as -4 keep their meaning.
HANDLE handle_of(std::int32_t token) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(token)); }

struct outcome {
    bool in_effect;
    bool fell_back;  // SetThreadToken was tried after ImpersonateLoggedOnUser failed
    DWORD code;      // the failed call's last-error code
};

// What ImpersonateLoggedOnUser's ERROR_ACCESS_DENIED leads to: set0 tries SetThreadToken, which
// needs fewer rights on the handle; restore0 gives up.
enum class on_access_denied { try_set_thread_token, fail };

// Puts `token` into effect on the calling thread. ImpersonateLoggedOnUser comes first; a token of
// the wrong type, and as `denied` says one it may not duplicate, is then set as the thread's token.
outcome put_into_effect(std::int32_t token, on_access_denied denied) {
    const HANDLE handle = handle_of(token);
    if (ImpersonateLoggedOnUser(handle)) return {true, false, ERROR_SUCCESS};
    const DWORD code = GetLastError();
    const bool falls_back = code == ERROR_BAD_TOKEN_TYPE ||
                            (code == ERROR_ACCESS_DENIED && denied == on_access_denied::try_set_thread_token);
    if (!falls_back) return {false, false, code};
    if (SetThreadToken(nullptr, handle)) return {true, true, ERROR_SUCCESS};
    return {false, true, GetLastError()};
}

int as_decimal(DWORD code) { return static_cast<int>(code); }

// JNI_VERSION_21, the first JVM whose virtual threads are final; older headers lack the name.
constexpr jint first_version_with_virtual_threads = 0x00150000;

enum class thread_kind { platform, virtual_thread, unknown };

// java.lang.Thread and the two methods the check calls. Looked up by the first set0 on a JVM with
// virtual threads and kept for the life of the process (the class is never unloaded): looking them
// up afresh would cost every set0 several times its own work. Written once, then only read, so no
// lock is needed; two threads racing to fill it keep the first one's.
struct thread_methods {
    jclass type;
    jmethodID current_thread;
    jmethodID is_virtual;
};
std::atomic<const thread_methods *> known_thread_methods{nullptr};

// The methods, or null with the JVM's exception (if any) left pending.
const thread_methods *thread_methods_of(JNIEnv *env) {
    if (const thread_methods *known = known_thread_methods.load(std::memory_order_acquire)) return known;
    const local_ref<jclass> type(env, env->FindClass("java/lang/Thread"));
    if (type.get() == nullptr) return nullptr;
    jclass thread_class = type.get();
    const jmethodID current = env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;");
    if (current == nullptr) return nullptr;
    const jmethodID is_virtual = env->GetMethodID(thread_class, "isVirtual", "()Z");
    if (is_virtual == nullptr) return nullptr;
    auto *const global = static_cast<jclass>(env->NewGlobalRef(thread_class));
    if (global == nullptr) return nullptr;
    auto *made = new (std::nothrow) thread_methods{global, current, is_virtual};
    if (made == nullptr) {
        env->DeleteGlobalRef(global);
        return nullptr;
    }
    const thread_methods *first = nullptr;
    if (known_thread_methods.compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
    env->DeleteGlobalRef(global);
    delete made;
    return first;
}

// Whether the calling Java thread is a virtual one. `unknown` when that could not be found out;
// any exception the JVM raised on the way is then left pending for the caller.
thread_kind current_thread_kind(JNIEnv *env) {
    if (env->GetVersion() < first_version_with_virtual_threads) return thread_kind::platform;
    const thread_methods *methods = thread_methods_of(env);
    if (methods == nullptr) return thread_kind::unknown;
    const local_ref<jobject> thread(env, env->CallStaticObjectMethod(methods->type, methods->current_thread));
    if (env->ExceptionCheck() || thread.get() == nullptr) return thread_kind::unknown;
#ifdef JNI_VERSION_21
    const jboolean is_virtual = env->IsVirtualThread(thread.get());
#else
    // Headers older than the JVM: ask the thread itself.
    const jboolean is_virtual = env->CallBooleanMethod(thread.get(), methods->is_virtual);
    if (env->ExceptionCheck()) return thread_kind::unknown;
#endif
    return is_virtual ? thread_kind::virtual_thread : thread_kind::platform;
}

}  // namespace
}  // namespace velmarch

using namespace velmarch;

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_set0(JNIEnv *env, jobject receiver,
                                                                              jobject holder) {
    (void)receiver;
    // A virtual thread shares its carrier OS thread, which the impersonation and the history belong
    // to: the token would stay in effect for whatever runs on that carrier next.
    switch (current_thread_kind(env)) {
    case thread_kind::platform:
        break;
    case thread_kind::virtual_thread:
        throw_failure(env, messages::virtual_thread, messages::set0_failure_line);
        return;
    case thread_kind::unknown:
        // Not knowing is no licence to impersonate; the JVM's own exception tells the caller why.
        if (!env->ExceptionCheck()) {
            throw_failure(env, messages::thread_kind_unknown, messages::set0_failure_line);
        }
        return;
    }
    if (holder == nullptr) {
        raise(env, "java/lang/NullPointerException", messages::null_holder, messages::set0_failure_line);
        return;
    }
    // The class reference is left to the JVM, which drops a native's local references when it
    // returns: set0 makes at most two, far below the 16 every native may hold, and deleting it
    // would be one more call into the JVM on every step.
    jclass holder_class = env->GetObjectClass(holder);
    const jfieldID field = env->GetFieldID(holder_class, "impersonationToken", "I");
    if (field == nullptr) {
        env->ExceptionClear();  // the NoSuchFieldError is replaced by our own failure
        throw_failure(env, messages::invalid_field, messages::set0_failure_line);
        return;
    }
    const std::int32_t token = env->GetIntField(holder, field);
    if (token == 0) return;

    char message[message_bytes];
    RevertToSelf();
    const outcome result = put_into_effect(token, on_access_denied::try_set_thread_token);
    if (result.in_effect) {
        const DWORD recorded = token_stack_push(token);
        if (recorded == ERROR_SUCCESS) return;
        // A token that cannot be recorded could not be stepped back from: do not act under it.
        RevertToSelf();
        std::snprintf(message, sizeof message, messages::not_recorded, as_decimal(recorded));
    } else if (result.fell_back) {
        std::snprintf(message, sizeof message, messages::set0_fallback_failed, as_decimal(result.code));
    } else {
        std::snprintf(message, sizeof message, messages::impersonation_failed, as_decimal(result.code));
    }
    throw_failure(env, message, messages::set0_failure_line);
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_restore0(JNIEnv *env, jobject receiver) {
    (void)receiver;
    DWORD unreadable = ERROR_SUCCESS;
    const std::int32_t previous = token_stack_pop_previous(&unreadable);
    char message[message_bytes];
    if (unreadable != ERROR_SUCCESS) {
        // Nothing was dropped, so that a later restore0 still steps back from the right entry; the
        // thread goes back to its own identity, as after any failed step back.
        RevertToSelf();
        std::snprintf(message, sizeof message, messages::history_unreadable, as_decimal(unreadable));
        throw_failure(env, message, messages::restore0_failure_line);
        return;
    }
    if (!RevertToSelf()) {
        const DWORD code = GetLastError();
        // Going back to the thread's own identity is all this step does; it must not fail silently.
        if (previous == 0) {
            std::snprintf(message, sizeof message, messages::revert_failed, as_decimal(code));
            throw_failure(env, message, messages::restore0_failure_line);
            return;
        }
    }
    if (previous == 0) return;
    const outcome result = put_into_effect(previous, on_access_denied::fail);
    if (result.in_effect) return;
    if (result.fell_back) {
        std::snprintf(message, sizeof message, messages::restore0_fallback_failed, as_decimal(result.code));
    } else {
        std::snprintf(message, sizeof message, messages::restore_failed, as_decimal(result.code));
    }
    throw_failure(env, message, messages::restore0_failure_line);
}
