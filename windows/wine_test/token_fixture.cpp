#include "token_fixture.h"

#include <cstdio>

#include "check.h"

namespace wine_test {
namespace {

SECURITY_IMPERSONATION_LEVEL level_of(table::level l) {
    switch (l) {
    case table::level::anonymous:
        return SecurityAnonymous;
    case table::level::identification:
        return SecurityIdentification;
    case table::level::impersonation:
        return SecurityImpersonation;
    case table::level::delegation:
        return SecurityDelegation;
    }
    return SecurityImpersonation;
}

unique_handle open_process_token(DWORD access) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), access, &token)) {
        fail("OpenProcessToken", "success", error_text(GetLastError()));
        return {};
    }
    return unique_handle(token);
}

// Returns a copy of the SID's bytes, because the SID lies inside the local buffer. Two users can
// then be compared with ==. An empty vector means that the query failed and was reported.
std::vector<BYTE> user_of(HANDLE token) {
    alignas(TOKEN_USER) BYTE buffer[256];
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
        fail("GetTokenInformation(TokenUser)", "success", error_text(GetLastError()));
        return {};
    }
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid;
    const auto *first = static_cast<const BYTE *>(sid);
    return {first, first + GetLengthSid(sid)};
}

const char *level_text(SECURITY_IMPERSONATION_LEVEL level) {
    switch (level) {
    case SecurityAnonymous:
        return "anonymous";
    case SecurityIdentification:
        return "identification";
    case SecurityImpersonation:
        return "impersonation";
    case SecurityDelegation:
        return "delegation";
    }
    return "unknown";
}

// GetCurrentThreadToken(): the calling thread's token, for queries.
const HANDLE thread_token_pseudo_handle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-5));

}  // namespace

std::string error_text(DWORD code) { return "error " + std::to_string(code); }

// `present` becomes true only after the statistics were read. For an anonymous-level token it is
// true while `open_error` still holds ERROR_CANT_OPEN_ANONYMOUS, so check `present` before
// `open_error`.
thread_token current_thread_token() {
    thread_token seen;
    HANDLE token = nullptr;
    // As self: the check is made against the process, whatever the thread's token may open.
    unique_handle owned;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        owned.reset(token);
    } else {
        seen.open_error = GetLastError();
        // An anonymous-level token cannot be opened at all, but the thread token's pseudo-handle
        // may still be queried.
        if (seen.open_error != ERROR_CANT_OPEN_ANONYMOUS) return seen;
    }
    // The pseudo-handle stays outside `owned`, which holds only a handle that was really opened
    // and has to be closed.
    const HANDLE queried = owned.is_open() ? owned.get() : thread_token_pseudo_handle;
    TOKEN_STATISTICS statistics{};
    DWORD length = 0;
    if (!GetTokenInformation(queried, TokenStatistics, &statistics, sizeof statistics, &length)) {
        fail("GetTokenInformation(TokenStatistics) of the thread token", "success", error_text(GetLastError()));
        return seen;
    }
    seen.present = true;
    seen.id = token_id{statistics.TokenId.LowPart, statistics.TokenId.HighPart};
    seen.type = statistics.TokenType;
    seen.level = statistics.ImpersonationLevel;
    seen.user = user_of(queried);
    return seen;
}

// Narrows to 32 bits, then widens with sign extension and compares. 0x1A4 comes back unchanged,
// while 0x100000000 narrows to 0 and is reported. The narrowed value is returned even then.
jint handle_value(HANDLE handle) {
    const auto value = static_cast<jint>(reinterpret_cast<LONG_PTR>(handle));
    if (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(value)) != handle) {
        fail("handle value", "a handle that fits 32 bits", std::to_string(reinterpret_cast<LONG_PTR>(handle)));
    }
    return value;
}

std::size_t open_handle_count() {
    // Wine gives a process's handles the values 4, 8, 12, ..., the lowest free one first, so the
    // table is counted by asking after each value in turn, until a long run of them names none.
    // (Listing the system's handle table instead hung the lane when many of its processes ran.)
    constexpr unsigned values_without_a_handle = 1024;
    std::size_t open = 0;
    unsigned missed = 0;
    for (ULONG_PTR value = 4; missed < values_without_a_handle; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++open;
            missed = 0;
        } else {
            ++missed;
        }
    }
    return open;
}

// The length -1 makes both calls count the terminating zero: "abc" needs 4 bytes and is cut to 3,
// and an empty text needs 1 and is cut to 0. A failed conversion gives an empty string.
std::string utf8(const wchar_t *text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes) - 1);  // without the terminating zero
    return out;
}

// Needs a handle with TOKEN_QUERY. The name comes without its domain, and is empty after a
// failure.
std::string account_name(HANDLE token) {
    std::vector<BYTE> sid = user_of(token);
    if (sid.empty()) return {};
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_length = 256;
    DWORD domain_length = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid.data(), name, &name_length, domain, &domain_length, &use)) {
        fail("LookupAccountSidW", "success", error_text(GetLastError()));
        return {};
    }
    return utf8(name);
}

// Gets the name in two ways and reports a difference, but returns the one from the process token.
// GetUserNameW answers for the calling thread, so the two agree only while the thread acts as the
// process's user.
std::string process_account_name() {
    const unique_handle token = open_process_token(TOKEN_QUERY);
    std::string name = account_name(token.get());
    wchar_t user[256];
    DWORD user_length = 256;
    if (!GetUserNameW(user, &user_length)) {
        fail("GetUserNameW", "success", error_text(GetLastError()));
    } else {
        expect_equal("the process token's account name against GetUserNameW", utf8(user), name);
    }
    return name;
}

// ---- The fixture ------------------------------------------------------------------------------

token_fixture::token_fixture(const std::vector<table::token_declaration> &declarations) {
    const unique_handle process = open_process_token(TOKEN_QUERY);
    // Kept as bytes for `matches`, since the process handle is closed when the constructor ends.
    process_user_ = user_of(process.get());
    for (const table::token_declaration &declared : declarations) {
        if (declared.later) {
            later_.push_back(declared);
        } else {
            open_token(declared);
        }
    }
}

// Until this has run, `find` does not know the name, and asking for the token's value ends the
// process.
void token_fixture::open(const std::string &name) {
    for (const table::token_declaration &declared : later_) {
        if (declared.name == name) {
            open_token(declared);
            return;
        }
    }
    fail("token_fixture", "a token named " + name + ", opened later", "none");
}

void token_fixture::open_token(const table::token_declaration &declared) {
    const unique_handle process = open_process_token(TOKEN_DUPLICATE | TOKEN_QUERY);
    auto e = std::make_unique<entry>();
    e->name = declared.name;
    e->type = declared.primary ? TokenPrimary : TokenImpersonation;
    e->level = level_of(declared.impersonation_level);
    HANDLE duplicate = nullptr;
    // This makes a new token with a TokenId of its own, so entries can be told apart although they
    // all have the same user.
    if (!DuplicateTokenEx(process.get(), TOKEN_ALL_ACCESS, nullptr, e->level, e->type, &duplicate)) {
        fail("DuplicateTokenEx for token " + declared.name, "success", error_text(GetLastError()));
        ExitProcess(1);
    }
    e->own = unique_handle(duplicate);
    TOKEN_STATISTICS statistics{};
    DWORD length = 0;
    if (!GetTokenInformation(e->own.get(), TokenStatistics, &statistics, sizeof statistics, &length)) {
        fail("GetTokenInformation(TokenStatistics) of token " + declared.name, "success", error_text(GetLastError()));
    }
    e->id = token_id{statistics.TokenId.LowPart, statistics.TokenId.HighPart};
    HANDLE handed = nullptr;
    const DWORD access = declared.all_rights ? TOKEN_ALL_ACCESS : declared.rights;
    // A second handle to the same token, so the TokenId read above holds for it too. With options
    // 0 the `access` argument applies: if `rights` is TOKEN_QUERY, the handed handle can only
    // query, while `own` keeps full access.
    if (!DuplicateHandle(GetCurrentProcess(), e->own.get(), GetCurrentProcess(), &handed, access, FALSE, 0)) {
        fail("DuplicateHandle for token " + declared.name, "success", error_text(GetLastError()));
        ExitProcess(1);
    }
    e->handed = unique_handle(handed);
    e->value = handle_value(handed);
    // Read through `own`, because `handed` may lack TOKEN_QUERY.
    e->user = user_of(e->own.get());
    entries_.push_back(std::move(e));
}

void token_fixture::adopt(const std::string &name, const std::string &of, jint value) {
    const entry &original = find(of);
    auto e = std::make_unique<entry>();
    e->name = name;
    e->handed = unique_handle(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(value)));
    e->value = value;
    e->id = original.id;
    e->user = original.user;
    e->type = original.type;
    e->level = original.level;
    // A handle of its own with every right, as each of the row's tokens has, for its user's name.
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), original.own.get(), GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        fail("DuplicateHandle for token " + name, "success", error_text(GetLastError()));
        ExitProcess(1);
    }
    e->own = unique_handle(own);
    entries_.push_back(std::move(e));
}

// The reference stays good when `open` adds entries, since each entry is allocated separately. An
// unknown name ends the process, as there is nothing to refer to.
const token_fixture::entry &token_fixture::find(const std::string &name) const {
    for (const std::unique_ptr<entry> &e : entries_) {
        if (e->name == name) return *e;
    }
    fail("token_fixture", "a token named " + name, "none");
    ExitProcess(1);
}

// Null means that the token is none of the row's, which `matches` requires of a copy.
const token_fixture::entry *token_fixture::owner_of(const token_id &id) const {
    for (const std::unique_ptr<entry> &e : entries_) {
        if (e->id == id) return e.get();
    }
    return nullptr;
}

jint token_fixture::value(const std::string &name) const { return find(name).value; }

void token_fixture::close(const std::string &name) {
    for (const std::unique_ptr<entry> &e : entries_) {
        if (e->name != name) continue;
        // `release` gives up ownership first; otherwise the destructor would close the same value
        // again, by then perhaps another object's handle. `own` stays open, so the token can still
        // be recognised and named.
        if (!CloseHandle(e->handed.release()))
            fail("CloseHandle of token " + name, "success", error_text(GetLastError()));
        e->closed = true;
        return;
    }
    fail("token_fixture", "a token named " + name, "none");
}

bool token_fixture::matches(const table::acting &expected, const thread_token &seen) const {
    switch (expected.kind) {
    case table::acting_kind::self:
        // Only ERROR_NO_TOKEN counts as self. Any other failure to open the token leaves the
        // question open and does not match.
        return !seen.present && seen.open_error == ERROR_NO_TOKEN;
    case table::acting_kind::token: {
        const entry &e = find(expected.token);
        // The level counts only for impersonation tokens, as Windows defines none for a primary
        // one. A token declared at impersonation level but seen at identification level does not
        // match.
        return seen.present && seen.id == e.id && (e.type == TokenPrimary || seen.level == e.level);
    }
    case table::acting_kind::copy: {
        // A new impersonation token for the user, none of the row's.
        const std::vector<BYTE> &user = expected.token == table::process ? process_user_ : find(expected.token).user;
        return seen.present && owner_of(seen.id) == nullptr && seen.type == TokenImpersonation && seen.user == user;
    }
    }
    return false;
}

// Uses the same tests as `matches`, so a token in its declared state is given by its bare name.
// One named A, seen at a lower level, reads like "A at identification level (TokenId 123)".
std::string token_fixture::describe(const thread_token &seen) const {
    if (!seen.present) {
        return seen.open_error == ERROR_NO_TOKEN
                   ? std::string("self")
                   : "no thread token (OpenThreadToken: " + error_text(seen.open_error) + ")";
    }
    const std::string id = "TokenId " + std::to_string(seen.id.low);
    if (const entry *e = owner_of(seen.id)) {
        if (e->type == TokenPrimary || seen.level == e->level) return e->name;
        return e->name + " at " + level_text(seen.level) + " level (" + id + ")";
    }
    return std::string("a new ") + (seen.type == TokenPrimary ? "primary" : "impersonation") + " token at " +
           level_text(seen.level) + " level, none of the row's (" + id + ")";
}

std::string token_fixture::name_of(const std::string &token_or_process) const {
    if (token_or_process == table::process) return process_account_name();
    // Goes through `own`, so it works after `close` and whatever rights were declared.
    return account_name(find(token_or_process).own.get());
}

std::vector<std::string> token_fixture::closed_by_someone_else() const {
    std::vector<std::string> closed;
    for (const std::unique_ptr<entry> &e : entries_) {
        DWORD flags = 0;
        // GetHandleInformation fails for a value that is no longer an open handle. Entries closed
        // through `close` are skipped, because their `handed` was released there.
        if (!e->closed && !GetHandleInformation(e->handed.get(), &flags)) closed.push_back(e->name);
    }
    return closed;
}

}  // namespace wine_test
