// set0 and restore0: put an access token into effect on the calling thread and step back again,
// with the thread's history kept by the token stack.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "failure.h"
#include "internal/local_ref.h"
#include "kept_ids.h"
#include "steps.h"
#include "thread_state/body_frames.h"
#include "thread_state/token_stack.h"
#include "velmarch.h"
#include "velmarch_messages.h"

namespace velmarch {
namespace {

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
// instead of the table slot they do not promise; and java.util.concurrent.ForkJoinWorkerThread,
// the class of every thread the JVM's scheduler carries virtual threads on.
struct thread_methods {
    jclass type;
    jmethodID current_thread;
    jmethodID is_virtual;
    jclass fork_join_worker;
};

// Filled once per process, by the first set0 that needs it, and then only read. The classes are
// held by global references for the life of the process, as classes of java.base are never unloaded.
kept_ids<thread_methods> known_thread_methods;

void remember_thread_methods(JNIEnv *env, const thread_methods &methods) {
    known_thread_methods.keep([env, &methods](thread_methods *kept) {
        auto *const thread_type = static_cast<jclass>(env->NewGlobalRef(methods.type));
        auto *const worker_type = static_cast<jclass>(env->NewGlobalRef(methods.fork_join_worker));
        if (thread_type == nullptr || worker_type == nullptr) {
            if (thread_type != nullptr) env->DeleteGlobalRef(thread_type);
            if (worker_type != nullptr) env->DeleteGlobalRef(worker_type);
            return false;  // a later call tries again
        }
        *kept = {thread_type, methods.current_thread, methods.is_virtual, worker_type};
        return true;
    });
}

// Whether the calling Java thread is a virtual one, as far as impersonating on its OS thread goes:
// a virtual thread inside a body counts as a platform one, since it cannot leave its carrier there.
// `unknown` when that could not be found out; any exception the JVM raised on the way is then left
// pending for the caller. `*learned` is set, with the body slot's value in `*slot_value`, when this
// call found out that the OS thread never carries a virtual thread; both are left alone otherwise.
//
// A platform thread keeps its OS thread for its whole life, and virtual threads are only ever
// mounted on the JDK scheduler's carriers, which are ForkJoinWorkerThreads. So an OS thread whose
// Java thread was once found to be a platform thread of another class never carries a virtual
// thread: no later Java thread there can be virtual, also when a native thread detaches and
// attaches again (an attached thread is a platform thread). That verdict is kept in the body
// slot's mark and spares the call up into Java from then on; carriers, ForkJoin workers and
// unknown answers are asked every time. A new OS thread's slot reads 0: no stale mark.
//
// Out of line, so that a JVM without virtual threads pays for none of it on set0's way.
[[gnu::noinline]] thread_kind thread_kind_on_jni_19(JNIEnv *env, jint version, bool *learned, DWORD *slot_value) {
    const DWORD slot = body_frame_slot_value();
    if ((slot & never_carrier_mark) != 0) return thread_kind::platform;

    thread_methods methods{};
    local_ref<jclass> looked_up(env, nullptr);
    local_ref<jclass> looked_up_worker(env, nullptr);
    if (const thread_methods *kept = known_thread_methods.find()) {
        methods = *kept;
    } else {
        looked_up.reset(env->FindClass("java/lang/Thread"));
        if (looked_up.get() == nullptr) return thread_kind::unknown;
        methods.type = looked_up.get();
        methods.current_thread = env->GetStaticMethodID(methods.type, "currentThread", "()Ljava/lang/Thread;");
        if (methods.current_thread == nullptr) return thread_kind::unknown;
        methods.is_virtual = env->GetMethodID(methods.type, "isVirtual", "()Z");
        if (methods.is_virtual == nullptr) return thread_kind::unknown;
        looked_up_worker.reset(env->FindClass("java/util/concurrent/ForkJoinWorkerThread"));
        if (looked_up_worker.get() == nullptr) return thread_kind::unknown;
        methods.fork_join_worker = looked_up_worker.get();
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
    if (is_virtual) {
        return (slot & ~never_carrier_mark) > 0 ? thread_kind::platform : thread_kind::virtual_thread;
    }
    if (!env->IsInstanceOf(thread.get(), methods.fork_join_worker)) {
        *learned = true;
        *slot_value = slot;
    }
    return thread_kind::platform;
}

// thread_kind_on_jni_19, asked only of a JVM that may have virtual threads.
thread_kind current_thread_kind(JNIEnv *env, bool *learned, DWORD *slot_value) {
    const jint version = env->GetVersion();
    if (version < jni_version_19) return thread_kind::platform;  // no virtual threads before JNI 19
    return thread_kind_on_jni_19(env, version, learned, slot_value);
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
    // The class reference is left for the JVM to drop when set0 returns: set0 holds at most four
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
    bool learned = false;
    DWORD slot_value = 0;
    switch (current_thread_kind(env, &learned, &slot_value)) {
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

    const step_outcome result = step_in(token);
    // Kept after the step, so that the step's own slot calls come in the order they always have.
    if (learned) mark_never_carrier(slot_value);
    if (result.kind == failure_kind::none) return;
    throw_failure_with_code(env, failure_text(result.kind), result.code, messages::set0_failure_line);
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_restore0(JNIEnv *env, jobject receiver) {
    (void)receiver;
    const result<std::int32_t> previous = token_stack_pop_previous();
    const step_outcome outcome = step_back_onto(previous.value, previous.code);
    if (outcome.kind == failure_kind::none) return;
    throw_failure_with_code(env, failure_text(outcome.kind), outcome.code, messages::restore0_failure_line);
}
