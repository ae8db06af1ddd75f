// The floor for a set0 + restore0 pair: the least a JNI library can do for the same step. It makes
// the same JNI calls to read the token (the class and field looked up afresh each time, as set0
// must) and the same platform calls (RevertToSelf, ImpersonateLoggedOnUser, then RevertToSelf),
// but keeps no history, checks nothing and raises nothing. A second pair adds the one platform call
// that keeping a history costs in each native, the read of a thread-local slot, and nothing else.
#include <jni.h>
#include <windows.h>

#include <cstdint>

namespace {

void read_and_impersonate(JNIEnv *env, jobject holder) {
    jclass holder_class = env->GetObjectClass(holder);
    const jfieldID field = env->GetFieldID(holder_class, "impersonationToken", "I");
    const jint token = env->GetIntField(holder, field);
    RevertToSelf();
    ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(token)));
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
