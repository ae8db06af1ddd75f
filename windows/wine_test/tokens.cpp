#include "tokens.h"

#include <cstdio>

#include "check.h"

namespace wine_test {

std::string error_text(DWORD code) { return "error " + std::to_string(code); }

unique_handle duplicate_process_token(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level) {
    HANDLE process_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token)) {
        fail("OpenProcessToken", "success", error_text(GetLastError()));
        return {};
    }
    unique_handle process(process_token);
    HANDLE duplicate = nullptr;
    if (!DuplicateTokenEx(process.get(), TOKEN_ALL_ACCESS, nullptr, level, type, &duplicate)) {
        fail("DuplicateTokenEx", "success", error_text(GetLastError()));
        return {};
    }
    return unique_handle(duplicate);
}

unique_handle reopen_with_access(HANDLE token, DWORD access) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), token, GetCurrentProcess(), &copy, access, FALSE, 0)) {
        fail("DuplicateHandle", "success", error_text(GetLastError()));
        return {};
    }
    return unique_handle(copy);
}

token_id id_of(HANDLE token) {
    TOKEN_STATISTICS statistics{};
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &length)) {
        fail("GetTokenInformation(TokenStatistics)", "success", error_text(GetLastError()));
        return {};
    }
    return token_id{statistics.TokenId.LowPart, statistics.TokenId.HighPart};
}

acting_as current_thread_token() {
    acting_as seen;
    HANDLE token = nullptr;
    // As self: the check is made against the process, whatever the thread's token may open.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        seen.open_error = GetLastError();
        return seen;
    }
    unique_handle owned(token);
    TOKEN_STATISTICS statistics{};
    DWORD length = 0;
    if (!GetTokenInformation(owned.get(), TokenStatistics, &statistics, sizeof statistics, &length)) {
        fail("GetTokenInformation(TokenStatistics) of the thread token", "success", error_text(GetLastError()));
        return seen;
    }
    seen.has_thread_token = true;
    seen.id = token_id{statistics.TokenId.LowPart, statistics.TokenId.HighPart};
    seen.type = statistics.TokenType;
    return seen;
}

jint handle_value(HANDLE handle) {
    const auto value = static_cast<jint>(reinterpret_cast<LONG_PTR>(handle));
    if (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(value)) != handle) {
        fail("handle value", "a handle that fits 32 bits", std::to_string(reinterpret_cast<LONG_PTR>(handle)));
    }
    return value;
}

std::string utf8(const wchar_t *text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes) - 1);  // without the terminating zero
    return out;
}

std::string account_name(HANDLE token) {
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
        fail("GetTokenInformation(TokenUser)", "success", error_text(GetLastError()));
        return {};
    }
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_length = 256;
    DWORD domain_length = 256;
    SID_NAME_USE use{};
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid;
    if (!LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) {
        fail("LookupAccountSidW", "success", error_text(GetLastError()));
        return {};
    }
    return utf8(name);
}

std::string process_account_name() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        fail("OpenProcessToken", "success", error_text(GetLastError()));
        return {};
    }
    unique_handle owned(token);
    std::string name = account_name(owned.get());
    wchar_t user[256];
    DWORD user_length = 256;
    if (!GetUserNameW(user, &user_length)) {
        fail("GetUserNameW", "success", error_text(GetLastError()));
    } else {
        expect_equal("the process token's account name against GetUserNameW", utf8(user), name);
    }
    return name;
}

}  // namespace wine_test
