#include "velmarch_library.h"

#include "check.h"
#include "token_fixture.h"

namespace wine_test {

std::wstring library_path() {
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring path(program, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"Velmarch.dll";
}

namespace {

// The export `exported` of `module` in `slot`; a missing one is named.
template <typename Function>
bool find_export(HMODULE module, const char *exported, Function &slot) {
    slot = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, exported)));
    if (slot != nullptr) return true;
    fail(std::string("GetProcAddress ") + exported, "the export", "none");
    return false;
}

}  // namespace

velmarch_library load_velmarch() {
    velmarch_library library;
    HMODULE module = LoadLibraryW(library_path().c_str());
    if (module == nullptr) {
        fail("LoadLibraryW(" + utf8(library_path().c_str()) + ")", "the library loaded", error_text(GetLastError()));
        return library;
    }
    // Every native the header declares must be there, named as the VM looks it up; each missing
    // one is named, not only the first.
    bool complete = true;
#define VELMARCH_FIND_NATIVE(name, exported) complete = find_export(module, exported, library.name) && complete;
    VELMARCH_NATIVES(VELMARCH_FIND_NATIVE)
#undef VELMARCH_FIND_NATIVE
    library.module = complete ? module : nullptr;
    return library;
}

}  // namespace wine_test
