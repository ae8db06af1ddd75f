// Access tokens for the scenarios, made from the process's own token so that no second account is
// needed, and what the calling thread acts under, read with wine's own token functions.
#pragma once

#include <jni.h>
#include <windows.h>

#include <string>

#include "natives/unique_handle.h"

namespace wine_test {

using velmarch::unique_handle;

// A token's identity: its TokenStatistics.TokenId, unique to each token object.
struct token_id {
    DWORD low = 0;
    LONG high = 0;
    bool operator==(const token_id &other) const { return low == other.low && high == other.high; }
};

// The process's token, duplicated: an impersonation token at `level`, or a primary token.
unique_handle duplicate_process_token(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level);

// A second handle to the same token that grants only `access`.
unique_handle reopen_with_access(HANDLE token, DWORD access);

// The TokenId of a token opened with TOKEN_QUERY; fails the scenario if it cannot be read.
token_id id_of(HANDLE token);

// What the calling thread acts under: its own identity (no thread token), or a thread token.
struct acting_as {
    bool has_thread_token = false;
    DWORD open_error = 0;  // why OpenThreadToken failed when there is none (1008: no token)
    token_id id;
    TOKEN_TYPE type = TokenPrimary;
};
acting_as current_thread_token();

// The value a Java caller carries in its int field for `handle`. Fails the scenario if the handle
// does not survive the round trip through 32 bits, as the library widens it.
jint handle_value(HANDLE handle);

// The account name of the token's user, looked up with LookupAccountSidW, in UTF-8.
std::string account_name(HANDLE token);

// The account name of the process's user, from its token; also checked against GetUserNameW.
std::string process_account_name();

std::string utf8(const wchar_t *text);

std::string error_text(DWORD code);

}  // namespace wine_test
