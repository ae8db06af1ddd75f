// set0 and restore0: put an access token into effect on the calling thread and step back again,
// with the thread's history kept by the token stack.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>

#include "thread_state/token_stack.h"
#include "velmarch.h"

namespace velmarch {
namespace {

constexpr char set0_failure_line[] = "Couldn't set the thread's access token\n";
constexpr char restore0_failure_line[] = "Bad scene in Velmarch_restore\n";

// Messages are formatted into a buffer of this size; the longest is under 80 characters.
constexpr std::size_t message_bytes = 256;

// Raises `class_name` with `message` in the Java caller; prints `failure_line` instead when the
// class cannot be found. Any exception already pending is discarded first, so that no JNI call
// is made with one pending and the caller sees this failure, not an earlier one.
void raise(JNIEnv *env, const char *class_name, const char *message, const char *failure_line) {
    if (env->ExceptionCheck()) env->ExceptionClear();
    jclass type = env->FindClass(class_name);
    if (type == nullptr) {
        env->ExceptionClear();
        std::printf("%s", failure_line);
        std::fflush(stdout);
        return;
    }
    env->ThrowNew(type, message);
    env->DeleteLocalRef(type);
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

// Puts `token` into effect on the calling thread. ImpersonateLoggedOnUser comes first; a token of
// the wrong type, and in set0 also one it may not duplicate, is then set as the thread's token.
outcome put_into_effect(std::int32_t token, bool access_denied_falls_back) {
    const HANDLE handle = handle_of(token);
    if (ImpersonateLoggedOnUser(handle)) return {true, false, ERROR_SUCCESS};
    const DWORD code = GetLastError();
    if (code != ERROR_BAD_TOKEN_TYPE && !(access_denied_falls_back && code == ERROR_ACCESS_DENIED)) {
        return {false, false, code};
    }
    if (SetThreadToken(nullptr, handle)) return {true, true, ERROR_SUCCESS};
    return {false, true, GetLastError()};
}

int as_decimal(DWORD code) { return static_cast<int>(code); }

// Deletes a JNI local reference when it goes out of scope; allowed with an exception pending.
class local_ref {
  public:
    local_ref(JNIEnv *env, jobject ref) : env_(env), ref_(ref) {}
    ~local_ref() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    local_ref(const local_ref &) = delete;
    local_ref &operator=(const local_ref &) = delete;
    jobject get() const { return ref_; }

  private:
    JNIEnv *env_;
    jobject ref_;
};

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
    local_ref type(env, env->FindClass("java/lang/Thread"));
    if (type.get() == nullptr) return nullptr;
    const auto thread_class = static_cast<jclass>(type.get());
    const jmethodID current = env->GetStaticMethodID(thread_class, "currentThread", "()Ljava/lang/Thread;");
    if (current == nullptr) return nullptr;
    const jmethodID is_virtual = env->GetMethodID(thread_class, "isVirtual", "()Z");
    if (is_virtual == nullptr) return nullptr;
    const auto global = static_cast<jclass>(env->NewGlobalRef(thread_class));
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
    local_ref thread(env, env->CallStaticObjectMethod(methods->type, methods->current_thread));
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
        throw_failure(env, "set0 cannot impersonate on a virtual thread: its carrier thread is shared",
                      set0_failure_line);
        return;
    case thread_kind::unknown:
        // Not knowing is no licence to impersonate; the JVM's own exception tells the caller why.
        if (!env->ExceptionCheck()) {
            throw_failure(env, "set0 cannot tell whether it runs on a virtual thread", set0_failure_line);
        }
        return;
    }
    if (holder == nullptr) {
        raise(env, "java/lang/NullPointerException", "the token holder passed to set0 is null", set0_failure_line);
        return;
    }
    // The class reference is left to the JVM, which drops a native's local references when it
    // returns: set0 makes at most two, far below the 16 every native may hold, and deleting it
    // would be one more call into the JVM on every step.
    jclass holder_class = env->GetObjectClass(holder);
    const jfieldID field = env->GetFieldID(holder_class, "impersonationToken", "I");
    if (field == nullptr) {
        env->ExceptionClear();  // the NoSuchFieldError is replaced by our own failure
        throw_failure(env, "invalid field: impersonationToken", set0_failure_line);
        return;
    }
    const std::int32_t token = env->GetIntField(holder, field);
    if (token == 0) return;

    char message[message_bytes];
    RevertToSelf();
    const outcome result = put_into_effect(token, true);
    if (result.in_effect) {
        const DWORD recorded = token_stack_push(token);
        if (recorded == ERROR_SUCCESS) return;
        // A token that cannot be recorded could not be stepped back from: do not act under it.
        RevertToSelf();
        std::snprintf(message, sizeof message, "Couldn't record the access token in the thread's history %d",
                      as_decimal(recorded));
    } else if (result.fell_back) {
        std::snprintf(message, sizeof message, "Couldnt SetThreadToken or ImpersonateLoggedOnUser %d",
                      as_decimal(result.code));
    } else {
        std::snprintf(message, sizeof message, "Couldn't impersonate the user %d", as_decimal(result.code));
    }
    throw_failure(env, message, set0_failure_line);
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
        std::snprintf(message, sizeof message, "Couldn't read the thread's history %d", as_decimal(unreadable));
        throw_failure(env, message, restore0_failure_line);
        return;
    }
    if (!RevertToSelf()) {
        const DWORD code = GetLastError();
        // Going back to the thread's own identity is all this step does; it must not fail silently.
        if (previous == 0) {
            std::snprintf(message, sizeof message, "Couldn't revert to self %d", as_decimal(code));
            throw_failure(env, message, restore0_failure_line);
            return;
        }
    }
    if (previous == 0) return;
    const outcome result = put_into_effect(previous, false);
    if (result.in_effect) return;
    if (result.fell_back) {
        std::snprintf(message, sizeof message, "Couldnt SetThreadToken or ImpersonateLoggedOnUser (%d) in restore0",
                      as_decimal(result.code));
    } else {
        std::snprintf(message, sizeof message, "Couldn't restore user impersonation %d", as_decimal(result.code));
    }
    throw_failure(env, message, restore0_failure_line);
}
