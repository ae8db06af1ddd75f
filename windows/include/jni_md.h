/*
 * The machine-dependent part of JNI for Windows, 32-bit and 64-bit, as the JDK's jni.h expects it.
 *
 * JNIEXPORT marks nothing: Velmarch.dll takes its export table from its module-definition file,
 * which gives the natives the names the Java VM looks up. A dllexport would add a second name for
 * each native (on 32-bit Windows without the leading underscore), which the VM does not need.
 */
#ifndef VELMARCH_WINDOWS_JNI_MD_H
#define VELMARCH_WINDOWS_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT __declspec(dllimport)
/* The Java VM calls natives with the callee popping the arguments; the 64-bit ABI has one convention
 * and the compiler ignores this there. */
#define JNICALL __stdcall

/* Windows' long is 32 bits on both, so jint is the same type as the Windows API's LONG. */
typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif /* VELMARCH_WINDOWS_JNI_MD_H */
