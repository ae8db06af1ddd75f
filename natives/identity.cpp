// whoaminow0 and whoami0: the account name of the user the calling thread acts under, from the
// thread's token when it has one and else the process's. whoaminow0 prints it, or a line saying why
// not, and raises nothing; whoami0 returns it as a String and raises that line instead. Neither
// changes anything.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "internal/utf8.h"
#include "unique_handle.h"
#include "velmarch.h"
#include "velmarch_messages.h"

namespace velmarch {
namespace {

// Buffer sizes of the queries: bytes for the token's user information, wide characters for the
// account's name and its domain.
constexpr DWORD user_information_bytes = 256;
constexpr DWORD name_capacity = 256;

// A failure line, formatted from its text and a code, is short: the longest is under 50 characters.
constexpr std::size_t line_bytes = 256;

int as_decimal(DWORD code) { return static_cast<int>(code); }

// Each line goes out with narrow output, like every other line of the library, so that the stream
// never takes a wide orientation that would swallow the others; and it is flushed at once, so that
// it reaches a pipe in order with the caller's output even if the process ends abruptly.
void print_line(const char *text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void print_failure(const char *format, DWORD code) {
    char line[line_bytes];
    std::snprintf(line, sizeof line, format, as_decimal(code));
    print_line(line);
}

// The units of `name` before its NUL, or all of them if it has none.
std::size_t length_of(const WCHAR (&name)[name_capacity]) {
    std::size_t length = 0;
    while (length < name_capacity && name[length] != 0) ++length;
    return length;
}

// What a thread token that cannot be opened, for a reason other than having none, leads to:
// whoaminow0 prints why and names the process's user; whoami0 stops, since the thread may be
// impersonating someone, and the process's name would be a wrong answer.
enum class on_thread_token_failure { print_and_use_process_token, stop };

// Why the user could not be named: the line's text, with a %d for `code`. An open that reports
// success and yet gives no handle, which Windows never does, counts as no token at all.
struct failure {
    const char *text = messages::no_token_at_all;
    DWORD code = ERROR_INVALID_HANDLE;
};

// Opens the token the calling thread acts under for query: its impersonation token, else the
// process's. A failure leaves the result not open and says why in `*why`.
// Whether a token was opened is told by each call's result, never by what it left in the handle, so
// a failed open (which leaves NULL on Windows, or whatever was there before) never reaches the owner.
unique_handle open_effective_token(on_thread_token_failure on_failure, failure *why) {
    HANDLE opened = INVALID_HANDLE_VALUE;
    // Checked against the identity being impersonated first; a user who may not open their own
    // token is then checked against the process's identity instead.
    BOOL ok = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &opened);
    DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && code == ERROR_ACCESS_DENIED) {
        opened = INVALID_HANDLE_VALUE;
        ok = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &opened);
        code = ok ? ERROR_SUCCESS : GetLastError();
    }
    if (ok) return unique_handle(opened);
    if (code != ERROR_NO_TOKEN) {
        if (on_failure == on_thread_token_failure::stop) {
            *why = {messages::no_thread_token, code};
            return {};
        }
        print_failure(messages::no_thread_token, code);
    }

    opened = INVALID_HANDLE_VALUE;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return unique_handle(opened);
    *why = {messages::no_token_at_all, GetLastError()};
    return {};
}

// The worker of both natives: puts the account name of the user the calling thread acts under,
// NUL-terminated, into `name`. Returns whether it did; `*why` says why not.
bool find_effective_user(WCHAR (&name)[name_capacity], on_thread_token_failure on_failure, failure *why) {
    alignas(TOKEN_USER) BYTE user_information[user_information_bytes];
    DWORD returned_length = user_information_bytes;
    BOOL queried = FALSE;
    DWORD query_code = ERROR_SUCCESS;
    {
        const unique_handle token = open_effective_token(on_failure, why);
        if (!token.is_open()) return false;
        queried =
            GetTokenInformation(token.get(), TokenUser, user_information, user_information_bytes, &returned_length);
        // Read before the close, so that a close that fails cannot put its own code in the line.
        if (!queried) query_code = GetLastError();
    }  // the token is closed here, right after its one query, whatever the query's outcome
    if (!queried) {
        *why = {messages::user_unreadable, query_code};
        return false;
    }
    TOKEN_USER user;
    std::memcpy(&user, user_information, sizeof user);  // the SID it points to lies further on in the buffer

    DWORD name_length = name_capacity;
    WCHAR domain[name_capacity];
    DWORD domain_length = name_capacity;
    SID_NAME_USE account_type{};
    if (!LookupAccountSidW(nullptr, user.User.Sid, name, &name_length, domain, &domain_length, &account_type)) {
        *why = {messages::sid_unmapped, GetLastError()};
        return false;
    }
    return true;  // the name alone: the domain is not wanted
}

void print_effective_user() {
    WCHAR name[name_capacity];
    failure why{};
    if (!find_effective_user(name, on_thread_token_failure::print_and_use_process_token, &why)) {
        print_failure(why.text, why.code);
        return;
    }
    char name_utf8[utf8_bytes_per_unit * name_capacity + 1];
    name_utf8[utf8_from_utf16(name, length_of(name), lone_surrogate::replace, name_utf8)] = '\0';
    print_line(name_utf8);
}

jstring effective_user_name(JNIEnv *env) {
    WCHAR name[name_capacity];
    failure why{};
    if (!find_effective_user(name, on_thread_token_failure::stop, &why)) {
        throw_failure_with_code(env, why.text, why.code, message_as_line);
        return nullptr;
    }
    // The UTF-16 units as they are, unpaired surrogates included. A failure leaves the JVM's
    // OutOfMemoryError pending.
    return env->NewString(reinterpret_cast<const jchar *>(name), static_cast<jsize>(length_of(name)));
}

}  // namespace
}  // namespace velmarch

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_whoaminow0(JNIEnv *env, jobject receiver) {
    (void)env;
    (void)receiver;
    velmarch::print_effective_user();
}

extern "C" JNIEXPORT jstring JNICALL Java_com_tarvok_security_auth_Velmarch_whoami0(JNIEnv *env, jobject receiver) {
    (void)receiver;
    return velmarch::effective_user_name(env);
}
