// Linked into the library on hosts without a Windows loader: the JVM's load of the library plays
// the loader's process attach, and a FALSE from DllMain fails the load with UnsatisfiedLinkError;
// its unload (the class loader that loaded it was collected) plays the process detach, after which
// the stand-in, which stays loaded, calls nothing of the library any more.
#include <jni.h>
#include <windows.h>

#include "winstub.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *reserved) {
    (void)vm;
    (void)reserved;
    return winstub_attach_module(DllMain) ? JNI_VERSION_1_8 : JNI_ERR;
}

extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM *vm, void *reserved) {
    (void)vm;
    (void)reserved;
    winstub_detach_module(DllMain);
}
