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

// Every native velmarch.h declares, as the export table names it: on 32-bit Windows in its
// __stdcall decoration, with the bytes of its arguments.
constexpr const char *exported_natives[] = {VELMARCH_EXPORT_NAMES};

// The export of the native `name` (set0, ...), which the VM looks up by its JNI name.
const char *export_of(const char *name) {
    const std::string jni_name = std::string("Java_com_tarvok_security_auth_Velmarch_") + name;
    for (const char *exported : exported_natives) {
        const std::string e = exported;
        const std::size_t at = e.find(jni_name);
        const std::size_t end = at + jni_name.size();
        if (at <= 1 && (end == e.size() || e[end] == '@')) return exported;
    }
    return nullptr;
}

template <typename Function>
void find_export(HMODULE module, const char *name, Function &slot) {
    const char *exported = export_of(name);
    slot = exported == nullptr ? nullptr
                               : reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, exported)));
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
    for (const char *exported : exported_natives) {
        if (GetProcAddress(module, exported) != nullptr) continue;
        fail(std::string("GetProcAddress ") + exported, "the export", "none");
        complete = false;
    }
    find_export(module, "set0", library.set0);
    find_export(module, "restore0", library.restore0);
    find_export(module, "whoaminow0", library.whoaminow0);
    find_export(module, "whoami0", library.whoami0);
    find_export(module, "identity0", library.identity0);
    find_export(module, "enter0", library.enter0);
    find_export(module, "stepBackTo0", library.step_back_to0);
    find_export(module, "putBack0", library.put_back0);
    find_export(module, "call0", library.call0);
    find_export(module, "duplicate0", library.duplicate0);
    find_export(module, "close0", library.close0);
    find_export(module, "impersonating0", library.impersonating0);
    find_export(module, "openThreadToken0", library.openThreadToken0);
    find_export(module, "openProcessToken0", library.openProcessToken0);
    if (library.set0 == nullptr || library.restore0 == nullptr || library.whoaminow0 == nullptr ||
        library.whoami0 == nullptr || library.identity0 == nullptr || library.enter0 == nullptr ||
        library.step_back_to0 == nullptr || library.put_back0 == nullptr || library.call0 == nullptr ||
        library.duplicate0 == nullptr || library.close0 == nullptr || library.impersonating0 == nullptr ||
        library.openThreadToken0 == nullptr || library.openProcessToken0 == nullptr) {
        fail("the natives this program calls", "each among the header's", "one that is not");
        complete = false;
    }
    library.module = complete ? module : nullptr;
    return library;
}

}  // namespace wine_test
