#include "velmarch_library.h"

#include <utility>

#include "check.h"
#include "tokens.h"

namespace wine_test {

#ifdef _WIN64
const char set0_export[] = "Java_com_tarvok_security_auth_Velmarch_set0";
const char restore0_export[] = "Java_com_tarvok_security_auth_Velmarch_restore0";
const char whoaminow0_export[] = "Java_com_tarvok_security_auth_Velmarch_whoaminow0";
#else
const char set0_export[] = "_Java_com_tarvok_security_auth_Velmarch_set0@12";
const char restore0_export[] = "_Java_com_tarvok_security_auth_Velmarch_restore0@8";
const char whoaminow0_export[] = "_Java_com_tarvok_security_auth_Velmarch_whoaminow0@8";
#endif

std::wstring library_path() {
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring path(program, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"Velmarch.dll";
}

namespace {

template <typename Function>
Function find_export(HMODULE module, const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

}  // namespace

velmarch_library load_velmarch() {
    velmarch_library library;
    HMODULE module = LoadLibraryW(library_path().c_str());
    if (module == nullptr) {
        fail("LoadLibraryW(" + utf8(library_path().c_str()) + ")", "the library loaded", error_text(GetLastError()));
        return library;
    }
    library.module = module;
    library.set0 = find_export<decltype(library.set0)>(module, set0_export);
    library.restore0 = find_export<decltype(library.restore0)>(module, restore0_export);
    library.whoaminow0 = find_export<decltype(library.whoaminow0)>(module, whoaminow0_export);
    bool complete = true;
    for (const auto &[found, name] : {std::pair<bool, const char *>{library.set0 != nullptr, set0_export},
                                      {library.restore0 != nullptr, restore0_export},
                                      {library.whoaminow0 != nullptr, whoaminow0_export}}) {
        if (!found) fail(std::string("GetProcAddress ") + name, "the export", "none");
        complete = complete && found;
    }
    if (!complete) library.module = nullptr;
    return library;
}

}  // namespace wine_test
