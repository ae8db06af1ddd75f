// whoaminow0: print the account name of the user the calling thread acts under, from the thread's
// token when it has one and else the process's. Every outcome, failures included, is one line on
// standard output; nothing is raised and nothing is changed.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Writes the UTF-8 form of the UTF-16 `text`, up to its NUL or `units` code units, into `out`,
// which holds at least 3 * `units` + 1 bytes, and NUL-terminates it. A surrogate without its
// partner becomes U+FFFD, so that the output is always valid UTF-8.
void utf8_from_utf16(const WCHAR *text, std::size_t units, char *out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < units && text[i] != 0; ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        if (c < 0x80) {
            out[n++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[n++] = static_cast<char>(0xC0 | (c >> 6));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = static_cast<char>(0xE0 | (c >> 12));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[n++] = static_cast<char>(0xF0 | (c >> 18));
            out[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[n++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[n] = '\0';
}

// Opens the token the calling thread acts under for query: its impersonation token, else the
// process's. Prints why the thread's token could not be opened unless it simply has none, and
// prints the failure when the process's cannot be opened either; the result is then not open.
// Whether a token was opened is told by each call's result, never by what it left in the handle, so
// a failed open (which leaves NULL on Windows, or whatever was there before) never reaches the owner.
unique_handle open_effective_token() {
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
    if (code != ERROR_NO_TOKEN) print_failure(messages::no_thread_token, code);

    opened = INVALID_HANDLE_VALUE;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return unique_handle(opened);
    print_failure(messages::no_token_at_all, GetLastError());
    return {};
}

void print_effective_user() {
    alignas(TOKEN_USER) BYTE user_information[user_information_bytes];
    DWORD returned_length = user_information_bytes;
    BOOL queried = FALSE;
    DWORD query_code = ERROR_SUCCESS;
    {
        const unique_handle token = open_effective_token();
        if (!token.is_open()) return;
        queried =
            GetTokenInformation(token.get(), TokenUser, user_information, user_information_bytes, &returned_length);
        // Read before the close, so that a close that fails cannot put its own code in the line.
        if (!queried) query_code = GetLastError();
    }  // the token is closed here, right after its one query, whatever the query's outcome
    if (!queried) {
        print_failure(messages::user_unreadable, query_code);
        return;
    }
    TOKEN_USER user;
    std::memcpy(&user, user_information, sizeof user);  // the SID it points to lies further on in the buffer

    WCHAR name[name_capacity];
    DWORD name_length = name_capacity;
    WCHAR domain[name_capacity];
    DWORD domain_length = name_capacity;
    SID_NAME_USE account_type{};
    if (!LookupAccountSidW(nullptr, user.User.Sid, name, &name_length, domain, &domain_length, &account_type)) {
        print_failure(messages::sid_unmapped, GetLastError());
        return;
    }
    // The name alone, without its domain; no UTF-16 unit takes more than three bytes of UTF-8.
    char name_utf8[3 * name_capacity + 1];
    utf8_from_utf16(name, name_capacity, name_utf8);
    print_line(name_utf8);
}

}  // namespace
}  // namespace velmarch

extern "C" JNIEXPORT void JNICALL Java_com_tarvok_security_auth_Velmarch_whoaminow0(JNIEnv *env, jobject receiver) {
    (void)env;
    (void)receiver;
    velmarch::print_effective_user();
}
