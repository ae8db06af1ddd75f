// The floor for a set0 + restore0 pair: the least a JNI library can do for the same step. It makes
// the same JNI calls to read the token (the class and field looked up afresh each time, as set0
// must) and the same platform calls (RevertToSelf, ImpersonateLoggedOnUser, then RevertToSelf),
// but keeps no history, checks nothing and raises nothing. A second pair adds the one platform call
// that keeping a history costs in each native, the read of a thread-local slot, and nothing else.
// A third looks the field up once and keeps its ID, as a library free to cache would: beside the
// floor it shows what looking the field up on every call costs.
#include <jni.h>
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace {

void impersonate(jint token) {
    RevertToSelf();
    ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(token)));
}

void read_and_impersonate(JNIEnv *env, jobject holder) {
    jclass holder_class = env->GetObjectClass(holder);
    const jfieldID field = env->GetFieldID(holder_class, "impersonationToken", "I");
    impersonate(env->GetIntField(holder, field));
}

// The ID of the first holder's field, kept for every later call. A field ID stays valid while its
// class is loaded, and the benchmarks' holders are all of one class that is never unloaded.
std::atomic<jfieldID> kept_field{nullptr};

void read_kept_and_impersonate(JNIEnv *env, jobject holder) {
    jfieldID field = kept_field.load(std::memory_order_acquire);
    if (field == nullptr) {
        field = env->GetFieldID(env->GetObjectClass(holder), "impersonationToken", "I");
        kept_field.store(field, std::memory_order_release);
    }
    impersonate(env->GetIntField(holder, field));
}

DWORD floor_slot() {
    static const DWORD slot = TlsAlloc();
    return slot;
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_bench_Floor_set0(JNIEnv *env, jclass, jobject holder) {
    read_and_impersonate(env, holder);
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_bench_Floor_restore0(JNIEnv *, jclass) {
    RevertToSelf();
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_bench_Floor_set0ReadingSlot(JNIEnv *env, jclass,
                                                                                            jobject holder) {
    read_and_impersonate(env, holder);
    TlsGetValue(floor_slot());
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_bench_Floor_restore0ReadingSlot(JNIEnv *, jclass) {
    TlsGetValue(floor_slot());
    RevertToSelf();
}

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_bench_Floor_set0KeepingFieldId(JNIEnv *env, jclass,
                                                                                               jobject holder) {
    read_kept_and_impersonate(env, holder);
}
