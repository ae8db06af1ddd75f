/*
 * Velmarch: the native methods of com.tarvok.security.auth.Velmarch.
 *
 * Each acts on the calling thread only. set0 makes the thread act under the access token whose
 * handle value is in the int field `impersonationToken` of `holder`, and records it; restore0 steps
 * back to the token in effect before the latest set0, or to the thread's own identity; whoaminow0
 * prints the account name of the user the thread now acts under, and whoami0 returns it. The token
 * handles belong to the caller: the library never closes one. A failing step raises
 * java.lang.UnsupportedOperationException.
 *
 * The Windows build exports exactly the natives declared here, read from these declarations.
 */
#ifndef VELMARCH_H
#define VELMARCH_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_set0(JNIEnv *env, jobject receiver, jobject holder);
JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_restore0(JNIEnv *env, jobject receiver);
JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_whoaminow0(JNIEnv *env, jobject receiver);
JNIEXPORT jstring JNICALL Java_com_tarvok_security_auth_Velmarch_whoami0(JNIEnv *env, jobject receiver);
/* The user the calling thread acts under, as {SID in its string form, account name, domain}; the
 * name and domain are null where the SID names no account. Fails as whoami0 does. */
JNIEXPORT jobjectArray JNICALL Java_com_tarvok_security_auth_Velmarch_identity0(JNIEnv *env, jobject receiver);

/* Whether the calling thread acts under a token, as the platform says; for the pool guard. */
JNIEXPORT jboolean JNICALL Java_com_tarvok_security_auth_Velmarch_impersonating0(JNIEnv *env, jobject receiver);
/* A new handle to the calling thread's token, the caller's to close; 0 when it acts as itself. */
JNIEXPORT jint JNICALL Java_com_tarvok_security_auth_Velmarch_openThreadToken0(JNIEnv *env, jobject receiver);
/* A new handle to the process's token, the caller's to close. */
JNIEXPORT jint JNICALL Java_com_tarvok_security_auth_Velmarch_openProcessToken0(JNIEnv *env, jobject receiver);
/* Closes a token handle that openThreadToken0 or openProcessToken0 gave. */
JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_closeToken0(JNIEnv *env, jobject receiver, jint handle);

#ifdef __cplusplus
}
#endif

#endif /* VELMARCH_H */
