// Velmarch.dll as the Java VM uses it: loaded with LoadLibrary, its natives found by the names in
// its export table (decorated on 32-bit Windows, as the VM looks them up first there).
#pragma once

#include <windows.h>

#include <string>

#include "velmarch.h"
#include "velmarch_natives.h"

namespace wine_test {

// One pointer for every native velmarch.h declares, named as the native is.
struct velmarch_library {
    HMODULE module = nullptr;
// A member's name cannot stand in parentheses.
#define VELMARCH_NATIVE_POINTER(name, exported) \
    decltype(&Java_com_tarvok_security_auth_Velmarch_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
    VELMARCH_NATIVES(VELMARCH_NATIVE_POINTER)
#undef VELMARCH_NATIVE_POINTER
};

// Velmarch.dll beside this program.
std::wstring library_path();

// Loads the library and finds every native that velmarch.h declares; a failure to load or any
// native missing from the export table is a fault of the scenario, and the returned module is then
// null.
velmarch_library load_velmarch();

}  // namespace wine_test
