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

// The name the VM looks a native up by: on 32-bit Windows its __stdcall decoration, with the bytes
// of its arguments.
#ifdef _WIN64
#define VELMARCH_EXPORT_NAME(native, argument_bytes) "Java_com_tarvok_security_auth_Velmarch_" #native
#else
#define VELMARCH_EXPORT_NAME(native, argument_bytes) \
    "_Java_com_tarvok_security_auth_Velmarch_" #native "@" #argument_bytes
#endif

// Finds the export `name` and stores it in `slot`; false when the table has no such name.
template <typename Function>
bool find_export(HMODULE module, const char *name, Function &slot) {
    slot = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
    if (slot == nullptr) fail(std::string("GetProcAddress ") + name, "the export", "none");
    return slot != nullptr;
}

}  // namespace

velmarch_library load_velmarch() {
    velmarch_library library;
    HMODULE module = LoadLibraryW(library_path().c_str());
    if (module == nullptr) {
        fail("LoadLibraryW(" + utf8(library_path().c_str()) + ")", "the library loaded", error_text(GetLastError()));
        return library;
    }
    // Each native, without stopping at the first that is missing, so that every missing one is named.
    bool complete = find_export(module, VELMARCH_EXPORT_NAME(set0, 12), library.set0);
    complete = find_export(module, VELMARCH_EXPORT_NAME(restore0, 8), library.restore0) && complete;
    complete = find_export(module, VELMARCH_EXPORT_NAME(whoaminow0, 8), library.whoaminow0) && complete;
    complete = find_export(module, VELMARCH_EXPORT_NAME(whoami0, 8), library.whoami0) && complete;
    library.module = complete ? module : nullptr;
    return library;
}

}  // namespace wine_test
