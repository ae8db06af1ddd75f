// Velmarch.dll as the Java VM uses it: loaded with LoadLibrary, its natives found by the names in
// its export table (decorated on 32-bit Windows, as the VM looks them up first there).
#pragma once

#include <windows.h>

#include <string>

#include "velmarch.h"

namespace wine_test {

struct velmarch_library {
    HMODULE module = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_set0) set0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_restore0) restore0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_whoaminow0) whoaminow0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_whoami0) whoami0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_identity0) identity0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_enter0) enter0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_stepBackTo0) step_back_to0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_putBack0) put_back0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_call0) call0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_duplicate0) duplicate0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_close0) close0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_impersonating0) impersonating0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_openThreadToken0) openThreadToken0 = nullptr;
    decltype(&Java_com_tarvok_security_auth_Velmarch_openProcessToken0) openProcessToken0 = nullptr;
};

// Velmarch.dll beside this program.
std::wstring library_path();

// Loads the library and finds every native that velmarch.h declares; a failure to load or any
// native missing from the export table is a fault of the scenario, and the returned module is then
// null.
velmarch_library load_velmarch();

}  // namespace wine_test
