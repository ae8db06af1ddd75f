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

// Stands for a failure line that is the formatted message itself, as whoami0's failures print.
constexpr const char *message_as_line = nullptr;

// Raises `class_name` with `message` in the Java caller; prints `failure_line` instead when the
// class cannot be found. Any exception already pending is discarded first, so that no JNI call
// is made with one pending and the caller sees this failure, not an earlier one.
inline void raise(JNIEnv *env, const char *class_name, const char *message, const char *failure_line) {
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
inline void throw_failure(JNIEnv *env, const char *message, const char *failure_line) {
    raise(env, "java/lang/UnsupportedOperationException", message, failure_line);
}

// The same, with the message formatted from `format`, whose %d stands for the Windows error `code`
// in decimal (codes above 0x7FFFFFFF come out negative); `failure_line` may be `message_as_line`.
inline void throw_failure_with_code(JNIEnv *env, const char *format, DWORD code, const char *failure_line) {
    char message[failure_message_bytes];
    std::snprintf(message, sizeof message, format, static_cast<int>(code));
    throw_failure(env, message, failure_line == message_as_line ? message : failure_line);
}

}  // namespace velmarch
