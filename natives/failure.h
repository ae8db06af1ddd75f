// The one failure path of the natives: raise a Java exception, or print a line when its class
// cannot be found.
#pragma once

#include <jni.h>

#include <cstdio>

#include "local_ref.h"

namespace velmarch {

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

}  // namespace velmarch
