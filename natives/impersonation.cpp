// set0 and restore0: put an access token into effect on the calling thread and step back again,
// with the thread's history kept by the token stack.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "failure.h"
#include "internal/local_ref.h"
#include "thread_state/token_stack.h"
#include "velmarch.h"
#include "velmarch_messages.h"

namespace velmarch {
namespace {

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

// ---- Whether the calling Java thread is a virtual one -----------------------------------------

// The JNI versions of the JVMs with virtual threads: a preview from 19, final from 21. The JDK 17
// headers the 32-bit build needs lack both names.
constexpr jint jni_version_19 = 0x00130000;
constexpr jint jni_version_21 = 0x00150000;

// The JNI function table only ever grows at its end, and its slots are fixed by the JNI standard.
// IsVirtualThread sits right after GetModule, the last slot the JDK 17 header knows; a JVM that
// reports JNI 21 or later has it there.
using jni_slot = void (*)();
static_assert(sizeof(JNINativeInterface_) % sizeof(jni_slot) == 0, "the JNI function table holds only pointers");
constexpr std::size_t get_module_slot = offsetof(JNINativeInterface_, GetModule) / sizeof(jni_slot);
static_assert(get_module_slot == 233, "jni.h does not lay the table out as the JNI standard does");
constexpr std::size_t is_virtual_thread_slot = get_module_slot + 1;

// IsVirtualThread, called through its slot, on a JVM of JNI 21 or later only.
jboolean is_virtual_thread(JNIEnv *env, jobject thread) {
    const jni_slot slot = reinterpret_cast<const jni_slot *>(env->functions)[is_virtual_thread_slot];
    return reinterpret_cast<jboolean(JNICALL *)(JNIEnv *, jobject)>(slot)(env, thread);
}

enum class thread_kind { platform, virtual_thread, unknown };

// java.lang.Thread, its currentThread() and its isVirtual(), which JVMs of JNI 19 and 20 are asked
// instead of the table slot they do not promise.
struct thread_methods {
    jclass type;
    jmethodID current_thread;
    jmethodID is_virtual;
};

// Filled once per process, by the first set0 that needs it, and then only read: written by the one
// thread that claims it, published with release, read after an acquire. The class is held by a
// global reference for the life of the process, as java.lang.Thread is never unloaded.
enum cache_state : int { cache_empty, cache_filling, cache_filled };
thread_methods known_thread_methods{};
std::atomic<int> known_thread_methods_state{cache_empty};

void remember_thread_methods(JNIEnv *env, const thread_methods &methods) {
    int expected = cache_empty;
    if (!known_thread_methods_state.compare_exchange_strong(expected, cache_filling, std::memory_order_acquire)) {
        return;  // filled or being filled by another thread; this call uses what it looked up itself
    }
    auto *const global = static_cast<jclass>(env->NewGlobalRef(methods.type));
    if (global == nullptr) {
        known_thread_methods_state.store(cache_empty, std::memory_order_release);  // a later call tries again
        return;
    }
    known_thread_methods = {global, methods.current_thread, methods.is_virtual};
    known_thread_methods_state.store(cache_filled, std::memory_order_release);
}

// Whether the calling Java thread is a virtual one. `unknown` when that could not be found out;
// any exception the JVM raised on the way is then left pending for the caller. The verdict is never
// kept: an OS thread that ran platform code may carry virtual threads later.
thread_kind current_thread_kind(JNIEnv *env) {
    const jint version = env->GetVersion();
    if (version < jni_version_19) return thread_kind::platform;  // no virtual threads before JNI 19

    thread_methods methods{};
    local_ref<jclass> looked_up(env, nullptr);
    if (known_thread_methods_state.load(std::memory_order_acquire) == cache_filled) {
        methods = known_thread_methods;
    } else {
        looked_up.reset(env->FindClass("java/lang/Thread"));
        if (looked_up.get() == nullptr) return thread_kind::unknown;
        methods.type = looked_up.get();
        methods.current_thread = env->GetStaticMethodID(methods.type, "currentThread", "()Ljava/lang/Thread;");
        if (methods.current_thread == nullptr) return thread_kind::unknown;
        methods.is_virtual = env->GetMethodID(methods.type, "isVirtual", "()Z");
        if (methods.is_virtual == nullptr) return thread_kind::unknown;
        remember_thread_methods(env, methods);
    }

    const local_ref<jobject> thread(env, env->CallStaticObjectMethod(methods.type, methods.current_thread));
    if (env->ExceptionCheck() || thread.get() == nullptr) return thread_kind::unknown;
    jboolean is_virtual = JNI_FALSE;
    if (version >= jni_version_21) {
        is_virtual = is_virtual_thread(env, thread.get());
    } else {
        is_virtual = env->CallBooleanMethod(thread.get(), methods.is_virtual);
        if (env->ExceptionCheck()) return thread_kind::unknown;
    }
    return is_virtual ? thread_kind::virtual_thread : thread_kind::platform;
}

}  // namespace
}  // namespace velmarch

using namespace velmarch;

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_set0(JNIEnv *env, jobject receiver,
                                                                              jobject holder) {
    (void)receiver;
    if (holder == nullptr) {
        raise(env, "java/lang/NullPointerException", messages::null_holder, messages::set0_failure_line);
        return;
    }
    // The class reference is left for the JVM to drop when set0 returns: set0 holds at most three
    // local references at once, well within the 16 every native may hold.
    jclass holder_class = env->GetObjectClass(holder);
    const jfieldID field = env->GetFieldID(holder_class, "impersonationToken", "I");
    if (field == nullptr) {
        // raise discards the pending NoSuchFieldError, which our own failure replaces.
        throw_failure(env, messages::invalid_field, messages::set0_failure_line);
        return;
    }
    const std::int32_t token = env->GetIntField(holder, field);
    if (token == 0) return;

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

    RevertToSelf();
    const outcome result = put_into_effect(token, on_access_denied::try_set_thread_token);
    if (result.in_effect) {
        const DWORD recorded = token_stack_push(token);
        if (recorded == ERROR_SUCCESS) return;
        // A token that cannot be recorded could not be stepped back from: do not act under it.
        RevertToSelf();
        throw_failure_with_code(env, messages::not_recorded, recorded, messages::set0_failure_line);
    } else if (result.fell_back) {
        throw_failure_with_code(env, messages::set0_fallback_failed, result.code, messages::set0_failure_line);
    } else {
        throw_failure_with_code(env, messages::impersonation_failed, result.code, messages::set0_failure_line);
    }
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_restore0(JNIEnv *env, jobject receiver) {
    (void)receiver;
    DWORD unreadable = ERROR_SUCCESS;
    const std::int32_t previous = token_stack_pop_previous(&unreadable);
    if (unreadable != ERROR_SUCCESS) {
        // Nothing was dropped, so that a later restore0 still steps back from the right entry; the
        // thread goes back to its own identity, as after any failed step back.
        RevertToSelf();
        throw_failure_with_code(env, messages::history_unreadable, unreadable, messages::restore0_failure_line);
        return;
    }
    if (!RevertToSelf()) {
        const DWORD code = GetLastError();
        // Going back to the thread's own identity is all this step does; it must not fail silently.
        if (previous == 0) {
            throw_failure_with_code(env, messages::revert_failed, code, messages::restore0_failure_line);
            return;
        }
    }
    if (previous == 0) return;
    const outcome result = put_into_effect(previous, on_access_denied::fail);
    if (result.in_effect) return;
    if (result.fell_back) {
        throw_failure_with_code(env, messages::restore0_fallback_failed, result.code, messages::restore0_failure_line);
    } else {
        throw_failure_with_code(env, messages::restore_failed, result.code, messages::restore0_failure_line);
    }
}
