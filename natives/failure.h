// The one failure path of the natives: raise a Java exception, or print a line when its class
// cannot be found.
#pragma once

#include <jni.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>

#include "internal/local_ref.h"

namespace velmarch {

// A message formatted with its code fits this buffer: the longest text is under 80 characters.
constexpr std::size_t failure_message_bytes = 256;

// The helpers below are taken only when a step fails: kept out of line and away from the natives'
// common path, which then saves no registers and sets up no message buffer for them.

// Raises `class_name` with `message` in the Java caller; prints `failure_line` instead when the
// class cannot be found. Any exception already pending is discarded first, so that no JNI call
// is made with one pending and the caller sees this failure, not an earlier one.
[[gnu::cold, gnu::noinline]] inline void raise(JNIEnv *env, const char *class_name, const char *message,
                                               const char *failure_line) {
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

// The failure of a native's step, as java.lang.UnsupportedOperationException.
[[gnu::cold, gnu::noinline]] inline void throw_failure(JNIEnv *env, const char *message, const char *failure_line) {
    raise(env, "java/lang/UnsupportedOperationException", message, failure_line);
}

// Formats `format` into `out`, its %d (if any) standing for the Windows error `code` in decimal:
// codes above 0x7FFFFFFF come out negative, as the library's texts have always shown them.
inline void format_with_code(char *out, std::size_t size, const char *format, DWORD code) {
    std::snprintf(out, size, format, static_cast<int>(code));
}

// The same failure, with the message formatted from `format` and `code`, once, by
// format_with_code.
[[gnu::cold, gnu::noinline]] inline void throw_failure_with_code(JNIEnv *env, const char *format, DWORD code,
                                                                 const char *failure_line) {
    char message[failure_message_bytes];
    format_with_code(message, sizeof message, format, code);
    throw_failure(env, message, failure_line);
}

// The steps of ImpersonationException.Step that the natives below Java's typed API raise, by the
// constants' names.
namespace steps {
constexpr char whoami0[] = "WHOAMI0";
constexpr char identity0[] = "IDENTITY0";
constexpr char duplicate_handle[] = "DUPLICATE_HANDLE";
constexpr char close_handle[] = "CLOSE_HANDLE";
constexpr char thread_token[] = "THREAD_TOKEN";
}  // namespace steps

// A failure that Java's side types: ImpersonationException, an UnsupportedOperationException, of
// `step` with the code beside the message formatted from `format`, so that nothing reads the code
// back out of the text. Where UnsupportedOperationException cannot be found the message is printed
// as the line; where ImpersonationException cannot be made, the plain exception is raised.
// Looked up on every call: a reference kept to a class of the package would pin its class loader.
[[gnu::cold, gnu::noinline]] inline void throw_typed_failure(JNIEnv *env, const char *step, const char *format,
                                                             DWORD code) {
    char message[failure_message_bytes];
    format_with_code(message, sizeof message, format, code);
    if (env->ExceptionCheck()) env->ExceptionClear();
    const local_ref<jclass> plain(env, env->FindClass("java/lang/UnsupportedOperationException"));
    if (plain.get() == nullptr) {
        env->ExceptionClear();
        std::printf("%s\n", message);
        std::fflush(stdout);
        return;
    }
    const local_ref<jclass> typed(env, env->FindClass("com/tarvok/security/auth/ImpersonationException"));
    if (typed.get() != nullptr) {
        const jmethodID of_native = env->GetStaticMethodID(
            typed.get(), "ofNative",
            "(Ljava/lang/String;Ljava/lang/String;I)Lcom/tarvok/security/auth/ImpersonationException;");
        const local_ref<jstring> step_name(env, of_native == nullptr ? nullptr : env->NewStringUTF(step));
        const local_ref<jstring> text(env, step_name.get() == nullptr ? nullptr : env->NewStringUTF(message));
        if (text.get() != nullptr) {
            const local_ref<jthrowable> failure(
                env, static_cast<jthrowable>(env->CallStaticObjectMethod(typed.get(), of_native, step_name.get(),
                                                                         text.get(), static_cast<jint>(code))));
            if (failure.get() != nullptr && !env->ExceptionCheck()) {
                env->Throw(failure.get());
                return;
            }
        }
    }
    env->ExceptionClear();
    env->ThrowNew(plain.get(), message);
}

}  // namespace velmarch
