// JNI side of com.tarvok.winstub.WinStub: the stand-in's control surface for Java tests and the
// demo, plus two things only a test needs, capturing what native code prints and hiding a class
// from FindClass on the calling thread.
#include <jni.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "natives/local_ref.h"
#include "winstub.h"

namespace {

std::string utf8_of(JNIEnv *env, jbyteArray bytes) {
    if (bytes == nullptr) return {};
    const jsize length = env->GetArrayLength(bytes);
    std::string out(static_cast<size_t>(length), '\0');
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte *>(out.data()));
    return out;
}

jbyteArray bytes_of(JNIEnv *env, const std::string &text) {
    jbyteArray out = env->NewByteArray(static_cast<jsize>(text.size()));
    if (out != nullptr) {
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(text.size()), reinterpret_cast<const jbyte *>(text.data()));
    }
    return out;
}

std::string name_of(JNIEnv *env, jstring name) {
    const char *chars = env->GetStringUTFChars(name, nullptr);
    std::string out = chars ? chars : "";
    if (chars) env->ReleaseStringUTFChars(name, chars);
    return out;
}

// ---- FindClass that cannot see one class -----------------------------------------------------

thread_local const JNINativeInterface_ *original_table = nullptr;
thread_local JNINativeInterface_ hiding_table;
thread_local char hidden_class[256];

jclass JNICALL find_class_hiding(JNIEnv *env, const char *name) {
    if (std::strcmp(name, hidden_class) != 0) return original_table->FindClass(env, name);
    // As the JVM does for a class it cannot find: NoClassDefFoundError pending, null returned.
    const velmarch::local_ref<jclass> error(env, original_table->FindClass(env, "java/lang/NoClassDefFoundError"));
    original_table->ThrowNew(env, error.get(), name);
    return nullptr;
}

// ---- Capturing standard output -------------------------------------------------------------

int saved_stdout = -1;
FILE *capture_file = nullptr;

}  // namespace

#define WINSTUB_JNI(type, name) extern "C" JNIEXPORT type JNICALL Java_com_tarvok_winstub_WinStub_##name

WINSTUB_JNI(jboolean, fail0)(JNIEnv *env, jclass, jstring function, jint code, jint nth, jboolean sticky) {
    return winstub_fail(name_of(env, function).c_str(), static_cast<DWORD>(code), static_cast<DWORD>(nth), sticky)
               ? JNI_TRUE
               : JNI_FALSE;
}

WINSTUB_JNI(void, clearFaults)(JNIEnv *, jclass) { winstub_clear_faults(); }

WINSTUB_JNI(jlong, calls)(JNIEnv *env, jclass, jstring function) {
    return winstub_calls(name_of(env, function).c_str());
}

WINSTUB_JNI(jlong, threadId)(JNIEnv *, jclass) { return static_cast<jlong>(winstub_thread_id()); }

WINSTUB_JNI(jboolean, waitDetached)(JNIEnv *, jclass, jlong id, jint timeout_ms) {
    return winstub_wait_detached(static_cast<uint64_t>(id), static_cast<DWORD>(timeout_ms)) ? JNI_TRUE : JNI_FALSE;
}

WINSTUB_JNI(jlong, detachCount)(JNIEnv *, jclass) { return static_cast<jlong>(winstub_detach_count()); }

WINSTUB_JNI(jint, tlsFreeSlots)(JNIEnv *, jclass) { return static_cast<jint>(winstub_tls_free_slots()); }

WINSTUB_JNI(jint, exhaustTls)(JNIEnv *, jclass) {
    jint taken = 0;
    while (TlsAlloc() != TLS_OUT_OF_INDEXES) ++taken;
    return taken;
}

WINSTUB_JNI(jlong, liveBlocks)(JNIEnv *, jclass) { return winstub_live_blocks(); }
WINSTUB_JNI(jlong, liveBytes)(JNIEnv *, jclass) { return winstub_live_bytes(); }

WINSTUB_JNI(jint, addAccount0)(JNIEnv *env, jclass, jbyteArray name, jbyteArray domain, jint flags) {
    return winstub_account_add(utf8_of(env, name).c_str(), utf8_of(env, domain).c_str(), static_cast<DWORD>(flags));
}

WINSTUB_JNI(jint, processAccount)(JNIEnv *, jclass) { return winstub_process_account(); }

WINSTUB_JNI(jbyteArray, accountName0)(JNIEnv *env, jclass, jint account) {
    char name[512];
    if (!winstub_account_name(account, name, sizeof name)) return nullptr;
    return bytes_of(env, name);
}

WINSTUB_JNI(jint, createToken)(JNIEnv *, jclass, jint account, jint type, jint access) {
    return winstub_token_create(account, static_cast<TOKEN_TYPE>(type), static_cast<DWORD>(access));
}

WINSTUB_JNI(jint, duplicateHandle)(JNIEnv *, jclass, jint handle, jint access) {
    return winstub_handle_duplicate(handle, static_cast<DWORD>(access));
}

WINSTUB_JNI(jboolean, closeHandle)(JNIEnv *, jclass, jint handle) {
    return CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle))) ? JNI_TRUE : JNI_FALSE;
}

WINSTUB_JNI(jlong, tokenId)(JNIEnv *, jclass, jint handle) { return static_cast<jlong>(winstub_token_id(handle)); }
WINSTUB_JNI(jint, tokenAccount)(JNIEnv *, jclass, jint handle) { return winstub_token_account(handle); }
WINSTUB_JNI(jlong, threadToken)(JNIEnv *, jclass) { return static_cast<jlong>(winstub_thread_token()); }
WINSTUB_JNI(jint, threadAccount)(JNIEnv *, jclass) { return winstub_thread_account(); }
WINSTUB_JNI(jlong, openHandles)(JNIEnv *, jclass) { return winstub_open_handles(); }
WINSTUB_JNI(jint, lastError)(JNIEnv *, jclass) { return static_cast<jint>(GetLastError()); }
WINSTUB_JNI(void, setLastError)(JNIEnv *, jclass, jint code) { SetLastError(static_cast<DWORD>(code)); }
WINSTUB_JNI(jboolean, revertToSelf)(JNIEnv *, jclass) { return RevertToSelf() ? JNI_TRUE : JNI_FALSE; }

WINSTUB_JNI(void, hideClass0)(JNIEnv *env, jclass, jstring name) {
    auto *raw = reinterpret_cast<JNIEnv_ *>(env);
    if (name == nullptr) {
        if (original_table != nullptr) raw->functions = original_table;
        original_table = nullptr;
        return;
    }
    const std::string hidden = name_of(env, name);
    std::snprintf(hidden_class, sizeof hidden_class, "%s", hidden.c_str());
    if (original_table == nullptr) {
        original_table = raw->functions;
        hiding_table = *original_table;
        hiding_table.FindClass = find_class_hiding;
        raw->functions = &hiding_table;
    }
}

WINSTUB_JNI(jboolean, beginCapture)(JNIEnv *, jclass) {
    if (capture_file != nullptr) return JNI_FALSE;
    std::fflush(stdout);
    capture_file = std::tmpfile();
    if (capture_file == nullptr) return JNI_FALSE;
    saved_stdout = dup(STDOUT_FILENO);
    dup2(fileno(capture_file), STDOUT_FILENO);
    return JNI_TRUE;
}

WINSTUB_JNI(jbyteArray, endCapture0)(JNIEnv *env, jclass) {
    if (capture_file == nullptr) return nullptr;
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    saved_stdout = -1;
    std::string text;
    std::rewind(capture_file);
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, capture_file)) > 0) text.append(chunk, got);
    std::fclose(capture_file);
    capture_file = nullptr;
    return bytes_of(env, text);
}
