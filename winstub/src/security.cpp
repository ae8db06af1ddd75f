// Security half of the stand-in: accounts with SIDs, token objects reached through numbered
// handles that carry access rights, and each thread's impersonation.
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace winstub {

// A cache line each, so that threads impersonating different tokens at once do not share one
// through the counts.
struct alignas(64) token_object {
    uint64_t id;
    TOKEN_TYPE type;
    SECURITY_IMPERSONATION_LEVEL level;  // an impersonation token's; a primary token has none
    int account;
    std::atomic<long> refs;  // open handles plus threads that act under it
};

namespace {

struct account {
    std::string name_utf8;
    std::u16string name;
    std::u16string domain;
    std::vector<BYTE> sid;
    std::string sid_text;  // its string form, as given or made
    DWORD flags;
};

struct handle_entry {
    token_object *object;
    DWORD access;
};

constexpr intptr_t current_process_value = -1;
constexpr intptr_t current_thread_value = -2;
HANDLE const current_process_pseudo = reinterpret_cast<HANDLE>(current_process_value);
HANDLE const current_thread_pseudo = reinterpret_cast<HANDLE>(current_thread_value);

// The token pseudo-handles of Windows 8 and later, and the only rights they carry.
constexpr intptr_t process_token_value = -4;
constexpr intptr_t thread_token_value = -5;
constexpr intptr_t effective_token_value = -6;
constexpr DWORD pseudo_token_access = TOKEN_QUERY | TOKEN_QUERY_SOURCE;

bool is_pseudo_handle(intptr_t value) {
    return value == current_process_value || value == current_thread_value || value == process_token_value ||
           value == thread_token_value || value == effective_token_value;
}

// Windows hands out handle values in steps of 4 and ignores the two low bits of a value.
constexpr uint32_t handle_step = 4;
constexpr uint32_t ignored_handle_bits = handle_step - 1;

// The code point that starts at `s`, which is moved past it; a sequence cut short ends early.
uint32_t next_code_point(const unsigned char *&s) {
    uint32_t c = *s++;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    c &= extra == 3 ? 0x07 : extra == 2 ? 0x0F : extra == 1 ? 0x1F : 0x7F;
    for (; extra > 0 && (*s & 0xC0) == 0x80; --extra) c = (c << 6) | (*s++ & 0x3F);
    return c;
}

std::u16string utf16_from_utf8(const char *text) {
    std::u16string out;
    const auto *s = reinterpret_cast<const unsigned char *>(text ? text : "");
    while (*s) {
        uint32_t c = next_code_point(s);
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// The value of the digit `c` in `base` (10 or 16), or -1 for none.
int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base != 16) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number that starts at `p`, decimal or "0x" and hex digits, up to `most`; `p` moves past it.
bool parse_number(const char *&p, uint64_t most, uint64_t *value) {
    const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
    if (hex) p += 2;
    const int base = hex ? 16 : 10;
    const char *first = p;
    uint64_t v = 0;
    for (int digit = digit_value(*p, base); digit >= 0; digit = digit_value(*++p, base)) {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > most) return false;
    }
    *value = v;
    return p != first;
}

// The SID of the string form `text` (S-1-5-21-...), laid out as Windows lays out a SID: revision 1,
// count of sub-authorities, the 48-bit authority (big-endian), then each sub-authority
// (little-endian). False for a malformed form.
bool parse_sid(const char *text, std::vector<BYTE> *sid) {
    if (text == nullptr || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
    const char *p = text + 2;
    uint64_t revision = 0;
    uint64_t authority = 0;
    if (!parse_number(p, 0xFF, &revision) || revision != 1 || *p++ != '-' ||
        !parse_number(p, 0xFFFFFFFFFFFFULL, &authority)) {
        return false;
    }
    std::vector<BYTE> out = {static_cast<BYTE>(revision), 0};
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<BYTE>(authority >> shift));
    for (uint64_t sub = 0; *p == '-'; ++out[1]) {
        ++p;
        if (out[1] == 15 || !parse_number(p, 0xFFFFFFFFULL, &sub)) return false;
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<BYTE>(sub >> (8 * b)));
    }
    if (*p != '\0') return false;
    *sid = std::move(out);
    return true;
}

// Domain names are told apart without regard to the case of ASCII letters, as Windows does.
std::u16string folded(const std::u16string &name) {
    std::u16string out = name;
    for (char16_t &c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

// The machine's own domain, whose accounts are S-1-5-21-1111-2222-3333-<rid>; each other domain
// named takes the next number for its third sub-authority, 3334, 3335, ...
constexpr char machine_domain[] = "VELMARCH-HOST";
constexpr DWORD machine_domain_number = 3333;
// Token identities are taken without big_lock, since ImpersonateLoggedOnUser makes tokens too.
std::atomic<uint64_t> next_token_id{1};

// Held at first, as by a service; see winstub_set_impersonate_privilege.
std::atomic<bool> impersonate_privilege{true};

token_object *new_token(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level, int account) {
    return new token_object{next_token_id.fetch_add(1, std::memory_order_relaxed), type, level, account, {0}};
}

struct world {
    std::vector<account> accounts;        // account n is accounts[n - 1]
    std::vector<std::u16string> domains;  // folded; domain k's accounts are S-1-5-21-1111-2222-<3333 + k>-<rid>
    DWORD next_rid = 1001;
    std::map<uint32_t, handle_entry> handles;
    std::vector<uint32_t> freed;  // values of closed handles, the most recently closed last
    uint32_t next_handle = 0x100;
    token_object *process_token = nullptr;
};

// The process runs as account 1, under a primary token of its own.
world *make_world() {
    auto *w = new world;
    std::vector<BYTE> sid;
    parse_sid("S-1-5-21-1111-2222-3333-1000", &sid);
    w->domains.push_back(folded(utf16_from_utf8(machine_domain)));
    w->accounts.push_back(account{"appserver", u"appserver", u"VELMARCH-HOST", sid, "S-1-5-21-1111-2222-3333-1000", 0});
    w->process_token = new_token(TokenPrimary, SecurityAnonymous, 1);
    w->process_token->refs.store(1);
    return w;
}

// Callers hold big_lock(), or read the handle table under a handle_table_reader.
world &the_world() {
    static world *const w = make_world();
    return *w;
}

void release(token_object *object) {
    if (object != nullptr && object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

HANDLE handle_of(int32_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

// What a handle value names for the calling thread: a token object and the rights the handle
// carries, or, with a null object, the error code of a call that is handed it.
struct resolved_handle {
    token_object *object;
    DWORD access;
    DWORD error;
};

// Callers hold big_lock(), or read the handle table under a handle_table_reader; `caller` is the
// calling thread's record.
resolved_handle resolve(const thread_state &caller, HANDLE handle) {
    const auto value = reinterpret_cast<intptr_t>(handle);
    token_object *const process_token = the_world().process_token;
    switch (value) {
    case process_token_value:
        return {process_token, pseudo_token_access, ERROR_SUCCESS};
    case thread_token_value:
        if (caller.token == nullptr) return {nullptr, 0, ERROR_NO_TOKEN};
        return {caller.token, pseudo_token_access, ERROR_SUCCESS};
    case effective_token_value:
        return {caller.token != nullptr ? caller.token : process_token, pseudo_token_access, ERROR_SUCCESS};
    default:
        break;
    }
    // The process's own handles are small positive values; the other pseudo-handles (the process
    // and the thread) are not tokens.
    if (value <= 0 || value > INT32_MAX) return {nullptr, 0, ERROR_INVALID_HANDLE};
    auto &handles = the_world().handles;
    auto it = handles.find(static_cast<uint32_t>(value) & ~ignored_handle_bits);
    if (it == handles.end()) return {nullptr, 0, ERROR_INVALID_HANDLE};
    return {it->second.object, it->second.access, ERROR_SUCCESS};
}

// Callers hold big_lock(). A closed handle's value is handed out again first, the most recently
// closed one before the others, as Windows does.
int32_t open_handle(token_object *object, DWORD access) {
    world &w = the_world();
    uint32_t value = w.next_handle;
    if (w.freed.empty()) {
        w.next_handle += handle_step;
    } else {
        value = w.freed.back();
        w.freed.pop_back();
    }
    object->refs.fetch_add(1, std::memory_order_relaxed);
    handle_table_writer changing;
    w.handles.emplace(value, handle_entry{object, access});
    return static_cast<int32_t>(value);
}

// The thread's token is its own: no lock is needed to change it. A reference to `object` is held
// by a handle that cannot close meanwhile, or by the thread itself, or nobody holds one yet.
void act_under(thread_state &thread, token_object *object) {
    if (object != nullptr) object->refs.fetch_add(1, std::memory_order_relaxed);
    release(thread.token);
    thread.token = object;
}

const account *account_of(int number) {
    auto &accounts = the_world().accounts;
    if (number < 1 || static_cast<size_t>(number) > accounts.size()) return nullptr;
    return &accounts[static_cast<size_t>(number) - 1];
}

BOOL fail_with(DWORD code) {
    me().last_error = code;
    return FALSE;
}

// Writes a fixed-size answer of GetTokenInformation.
template <typename T>
BOOL answer(const T &value, LPVOID buffer, DWORD length, PDWORD returned_length) {
    *returned_length = sizeof value;
    if (buffer == nullptr || length < sizeof value) return fail_with(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, &value, sizeof value);
    return TRUE;
}

}  // namespace

void release_thread_token(thread_state &thread) {
    release(thread.token);
    thread.token = nullptr;
}

}  // namespace winstub

using namespace winstub;

// ---- Security functions --------------------------------------------------------------------

extern "C" BOOL WINAPI ImpersonateLoggedOnUser(HANDLE token) {
    if (fails(fn::ImpersonateLoggedOnUser)) return FALSE;
    thread_state &thread = me();
    handle_table_reader reading(thread);
    const resolved_handle h = resolve(thread, token);
    if (h.object == nullptr) return fail_with(h.error);
    const DWORD needed = TOKEN_QUERY | (h.object->type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
    if ((h.access & needed) != needed) return fail_with(ERROR_ACCESS_DENIED);
    // Without the privilege Windows lets the thread identify the user but not act as them.
    const SECURITY_IMPERSONATION_LEVEL highest =
        impersonate_privilege.load(std::memory_order_relaxed) ? SecurityDelegation : SecurityIdentification;
    if (h.object->type == TokenPrimary) {
        // A primary token cannot be a thread's: Windows puts a duplicate of it there.
        act_under(thread, new_token(TokenImpersonation, std::min(SecurityImpersonation, highest), h.object->account));
    } else if (h.object->level > highest) {
        act_under(thread, new_token(TokenImpersonation, highest, h.object->account));
    } else {
        act_under(thread, h.object);
    }
    return TRUE;
}

extern "C" BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token) {
    if (fails(fn::SetThreadToken)) return FALSE;
    if (thread != nullptr && *thread != current_thread_pseudo) return fail_with(ERROR_INVALID_HANDLE);
    thread_state &caller = me();
    if (token == nullptr) {
        act_under(caller, nullptr);
        return TRUE;
    }
    handle_table_reader reading(caller);
    const resolved_handle h = resolve(caller, token);
    if (h.object == nullptr) return fail_with(h.error);
    if (!(h.access & TOKEN_IMPERSONATE)) return fail_with(ERROR_ACCESS_DENIED);
    if (h.object->type != TokenImpersonation) return fail_with(ERROR_BAD_TOKEN_TYPE);
    act_under(caller, h.object);
    return TRUE;
}

extern "C" BOOL WINAPI RevertToSelf(void) {
    if (fails(fn::RevertToSelf)) return FALSE;
    act_under(me(), nullptr);
    return TRUE;
}

extern "C" BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, PHANDLE token) {
    if (fails(fn::OpenThreadToken)) {
        if (token != nullptr) *token = nullptr;
        return FALSE;
    }
    if (token == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
    *token = nullptr;  // as Windows does on every failure
    thread_state &caller = me();
    std::lock_guard<std::mutex> hold(big_lock());
    if (thread != current_thread_pseudo) return fail_with(ERROR_INVALID_HANDLE);
    token_object *object = caller.token;
    if (object == nullptr) return fail_with(ERROR_NO_TOKEN);
    // An anonymous token opens for nobody. Checking access as the user of an identification-level
    // token would be acting as that user, which the level does not allow.
    if (object->level == SecurityAnonymous) return fail_with(ERROR_CANT_OPEN_ANONYMOUS);
    if (!open_as_self && object->level == SecurityIdentification) return fail_with(ERROR_BAD_IMPERSONATION_LEVEL);
    const account *acct = account_of(object->account);
    if (acct != nullptr && (acct->flags & WINSTUB_ACCOUNT_NO_SELF_OPEN) && !open_as_self) {
        return fail_with(ERROR_ACCESS_DENIED);
    }
    *token = handle_of(open_handle(object, access));
    return TRUE;
}

extern "C" BOOL WINAPI OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
    if (fails(fn::OpenProcessToken)) {
        if (token != nullptr) *token = nullptr;
        return FALSE;
    }
    if (token == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
    *token = nullptr;
    std::lock_guard<std::mutex> hold(big_lock());
    if (process != current_process_pseudo) return fail_with(ERROR_INVALID_HANDLE);
    *token = handle_of(open_handle(the_world().process_token, access));
    return TRUE;
}

extern "C" BOOL WINAPI DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                                        SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE duplicate) {
    (void)attributes;  // no security descriptors are modelled
    if (fails(fn::DuplicateTokenEx)) {
        if (duplicate != nullptr) *duplicate = nullptr;
        return FALSE;
    }
    if (duplicate == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
    *duplicate = nullptr;
    thread_state &caller = me();
    std::lock_guard<std::mutex> hold(big_lock());
    const resolved_handle h = resolve(caller, token);
    if (h.object == nullptr) return fail_with(h.error);
    if (!(h.access & TOKEN_DUPLICATE)) return fail_with(ERROR_ACCESS_DENIED);
    if ((type != TokenPrimary && type != TokenImpersonation) || level < SecurityAnonymous ||
        level > SecurityDelegation) {
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    // A copy grants no more than its source: no higher level, and a primary token only from one
    // that may impersonate.
    if (h.object->type == TokenImpersonation) {
        const bool above =
            type == TokenImpersonation ? level > h.object->level : h.object->level < SecurityImpersonation;
        if (above) return fail_with(ERROR_BAD_IMPERSONATION_LEVEL);
    }
    // No access lists are modelled: whatever is asked for is granted; 0 asks for the source's rights.
    const DWORD granted = access == 0 ? h.access : (access & MAXIMUM_ALLOWED) != 0 ? TOKEN_ALL_ACCESS : access;
    token_object *copy = new_token(type, type == TokenImpersonation ? level : SecurityAnonymous, h.object->account);
    *duplicate = handle_of(open_handle(copy, granted));
    return TRUE;
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD length,
                                           PDWORD returned_length) {
    if (fails(fn::GetTokenInformation)) return FALSE;
    if (returned_length == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
    thread_state &caller = me();
    std::lock_guard<std::mutex> hold(big_lock());
    const resolved_handle h = resolve(caller, token);
    if (h.object == nullptr) return fail_with(h.error);
    if (!(h.access & TOKEN_QUERY)) return fail_with(ERROR_ACCESS_DENIED);
    switch (kind) {
    case TokenType:
        return answer(h.object->type, buffer, length, returned_length);
    case TokenImpersonationLevel:
        // Only an impersonation token has a level.
        if (h.object->type != TokenImpersonation) return fail_with(ERROR_INVALID_PARAMETER);
        return answer(h.object->level, buffer, length, returned_length);
    case TokenUser:
        break;
    default:
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    const account *acct = account_of(h.object->account);
    const auto needed = static_cast<DWORD>(sizeof(TOKEN_USER) + acct->sid.size());
    *returned_length = needed;
    if (buffer == nullptr || length < needed) return fail_with(ERROR_INSUFFICIENT_BUFFER);
    auto *user = static_cast<TOKEN_USER *>(buffer);
    BYTE *sid = static_cast<BYTE *>(buffer) + sizeof(TOKEN_USER);
    std::memcpy(sid, acct->sid.data(), acct->sid.size());
    user->User.Sid = sid;
    user->User.Attributes = 0;
    return TRUE;
}

extern "C" BOOL WINAPI LookupAccountSidW(LPCWSTR system_name, PSID sid, LPWSTR name, LPDWORD name_length, LPWSTR domain,
                                         LPDWORD domain_length, PSID_NAME_USE use) {
    if (fails(fn::LookupAccountSidW)) return FALSE;
    if (sid == nullptr || name_length == nullptr || domain_length == nullptr) {
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    if (system_name != nullptr) return fail_with(ERROR_NONE_MAPPED);  // only the local system is known
    const auto *bytes = static_cast<const BYTE *>(sid);
    if (bytes[0] != 1 || bytes[1] > 15) return fail_with(ERROR_INVALID_SID);
    const size_t sid_size = 8 + 4 * static_cast<size_t>(bytes[1]);
    std::lock_guard<std::mutex> hold(big_lock());
    const account *found = nullptr;
    for (const account &a : the_world().accounts) {
        if (a.sid.size() == sid_size && std::memcmp(a.sid.data(), bytes, sid_size) == 0) found = &a;  // SIDs are unique
    }
    if (found == nullptr || (found->flags & WINSTUB_ACCOUNT_UNMAPPED)) return fail_with(ERROR_NONE_MAPPED);
    const auto name_needed = static_cast<DWORD>(found->name.size() + 1);
    const auto domain_needed = static_cast<DWORD>(found->domain.size() + 1);
    if (name == nullptr || domain == nullptr || *name_length < name_needed || *domain_length < domain_needed) {
        *name_length = name_needed;
        *domain_length = domain_needed;
        return fail_with(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(name, found->name.c_str(), name_needed * sizeof(WCHAR));
    std::memcpy(domain, found->domain.c_str(), domain_needed * sizeof(WCHAR));
    *name_length = name_needed - 1;
    *domain_length = domain_needed - 1;
    if (use != nullptr) *use = SidTypeUser;
    return TRUE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE object) {
    if (fails(fn::CloseHandle)) return FALSE;
    const auto value = reinterpret_cast<intptr_t>(object);
    if (is_pseudo_handle(value)) return TRUE;  // nothing was opened, so there is nothing to close
    if (value <= 0 || value > INT32_MAX) return fail_with(ERROR_INVALID_HANDLE);
    const uint32_t key = static_cast<uint32_t>(value) & ~ignored_handle_bits;
    std::lock_guard<std::mutex> hold(big_lock());
    world &w = the_world();
    auto it = w.handles.find(key);
    if (it == w.handles.end()) return fail_with(ERROR_INVALID_HANDLE);
    token_object *target = it->second.object;
    {
        handle_table_writer changing;
        w.handles.erase(it);
    }
    w.freed.push_back(key);
    release(target);
    return TRUE;
}

// Within the process, as the library uses it: a new handle to the same token object, with the
// source's rights (DUPLICATE_SAME_ACCESS) or those asked for, and the source closed first when
// DUPLICATE_CLOSE_SOURCE says so, which Windows does even when the duplicate then fails.
extern "C" BOOL WINAPI DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, PHANDLE target,
                                       DWORD access, BOOL inherit, DWORD options) {
    (void)inherit;  // no child processes are modelled
    if (fails(fn::DuplicateHandle)) return FALSE;
    if (source_process != current_process_pseudo || target_process != current_process_pseudo) {
        return fail_with(ERROR_INVALID_HANDLE);
    }
    thread_state &caller = me();
    std::unique_lock<std::mutex> hold(big_lock());
    const auto value = reinterpret_cast<intptr_t>(source);
    // The token pseudo-handles name no handle of the table, and the stand-in has no other objects.
    const resolved_handle h =
        is_pseudo_handle(value) ? resolved_handle{nullptr, 0, ERROR_INVALID_HANDLE} : resolve(caller, source);
    if (h.object == nullptr) return fail_with(h.error);
    h.object->refs.fetch_add(1, std::memory_order_relaxed);  // kept alive past a closed source
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0) {
        hold.unlock();
        CloseHandle(source);
        hold.lock();
    }
    BOOL made = FALSE;
    if (target == nullptr) {
        me().last_error = ERROR_INVALID_PARAMETER;
    } else {
        const DWORD granted = (options & DUPLICATE_SAME_ACCESS) != 0 ? h.access : access;
        *target = handle_of(open_handle(h.object, granted));
        made = TRUE;
    }
    release(h.object);
    return made;
}

extern "C" HANDLE WINAPI GetCurrentThread(void) { return current_thread_pseudo; }
extern "C" HANDLE WINAPI GetCurrentProcess(void) { return current_process_pseudo; }

// ---- Control -------------------------------------------------------------------------------

namespace {

// Callers hold big_lock().
bool sid_taken(const std::vector<BYTE> &sid) {
    const auto &accounts = the_world().accounts;
    return std::any_of(accounts.begin(), accounts.end(), [&sid](const account &a) { return a.sid == sid; });
}

// The number of `domain` among the domains named so far, naming it now if it is new.
DWORD domain_number(const std::u16string &domain) {
    auto &domains = the_world().domains;
    const std::u16string key = folded(domain);
    const auto at = std::find(domains.begin(), domains.end(), key);
    if (at != domains.end()) return machine_domain_number + static_cast<DWORD>(at - domains.begin());
    domains.push_back(key);
    return machine_domain_number + static_cast<DWORD>(domains.size() - 1);
}

// Callers hold big_lock().
int add_account(const char *name, const std::u16string &domain, std::vector<BYTE> sid, std::string sid_text,
                DWORD flags) {
    auto &accounts = the_world().accounts;
    accounts.push_back(
        account{name ? name : "", utf16_from_utf8(name), domain, std::move(sid), std::move(sid_text), flags});
    return static_cast<int>(accounts.size());
}

}  // namespace

extern "C" int winstub_account_add(const char *name, const char *domain, DWORD flags) {
    std::lock_guard<std::mutex> hold(big_lock());
    const std::u16string domain_name = utf16_from_utf8(domain);
    const std::string prefix = "S-1-5-21-1111-2222-" + std::to_string(domain_number(domain_name)) + "-";
    std::vector<BYTE> sid;
    std::string text;
    do {  // past the SIDs that winstub_account_add_sid gave out
        text = prefix + std::to_string(the_world().next_rid++);
        parse_sid(text.c_str(), &sid);
    } while (sid_taken(sid));
    return add_account(name, domain_name, std::move(sid), std::move(text), flags);
}

extern "C" int winstub_account_add_sid(const char *name, const char *domain, const char *sid_text, DWORD flags) {
    std::vector<BYTE> sid;
    if (!parse_sid(sid_text, &sid)) return 0;
    std::lock_guard<std::mutex> hold(big_lock());
    if (sid_taken(sid)) return 0;
    return add_account(name, utf16_from_utf8(domain), std::move(sid), sid_text, flags);
}

extern "C" BOOL winstub_account_sid(int number, char *out, size_t out_size) {
    std::lock_guard<std::mutex> hold(big_lock());
    const account *acct = account_of(number);
    if (acct == nullptr || out == nullptr || out_size == 0) return FALSE;
    std::strncpy(out, acct->sid_text.c_str(), out_size - 1);
    out[out_size - 1] = '\0';
    return TRUE;
}

extern "C" int winstub_process_account(void) { return 1; }

extern "C" BOOL winstub_account_name(int number, char *out, size_t out_size) {
    std::lock_guard<std::mutex> hold(big_lock());
    const account *acct = account_of(number);
    if (acct == nullptr || out == nullptr || out_size == 0) return FALSE;
    std::strncpy(out, acct->name_utf8.c_str(), out_size - 1);
    out[out_size - 1] = '\0';
    return TRUE;
}

extern "C" int32_t winstub_token_create(int number, TOKEN_TYPE type, DWORD access) {
    std::lock_guard<std::mutex> hold(big_lock());
    if (account_of(number) == nullptr) return 0;
    if (type != TokenPrimary && type != TokenImpersonation) return 0;
    return open_handle(new_token(type, type == TokenImpersonation ? SecurityImpersonation : SecurityAnonymous, number),
                       access);
}

namespace {

// The token object behind a handle value, with pseudo-handles naming the calling thread's tokens;
// null for none. Callers hold big_lock().
token_object *token_behind(const thread_state &caller, int32_t handle) {
    return resolve(caller, handle_of(handle)).object;
}

// What `read` takes from the token object behind `handle`, or `none` for an unknown or closed handle.
template <typename T, typename Read>
T read_token(int32_t handle, T none, Read read) {
    thread_state &caller = me();
    std::lock_guard<std::mutex> hold(big_lock());
    const token_object *object = token_behind(caller, handle);
    return object == nullptr ? none : read(*object);
}

}  // namespace

extern "C" int32_t winstub_handle_duplicate(int32_t handle, DWORD access) {
    thread_state &caller = me();
    std::lock_guard<std::mutex> hold(big_lock());
    token_object *object = token_behind(caller, handle);
    return object == nullptr ? 0 : open_handle(object, access);
}

extern "C" uint64_t winstub_token_id(int32_t handle) {
    return read_token(handle, uint64_t{0}, [](const token_object &object) { return object.id; });
}

extern "C" int winstub_token_account(int32_t handle) {
    return read_token(handle, 0, [](const token_object &object) { return object.account; });
}

extern "C" int winstub_token_type(int32_t handle) {
    return read_token(handle, 0, [](const token_object &object) { return static_cast<int>(object.type); });
}

extern "C" int winstub_token_level(int32_t handle) {
    return read_token(handle, -1, [](const token_object &object) {
        return object.type == TokenImpersonation ? static_cast<int>(object.level) : -1;
    });
}

extern "C" uint64_t winstub_thread_token(void) {
    thread_state &t = me();
    std::lock_guard<std::mutex> hold(big_lock());
    return t.token == nullptr ? 0 : t.token->id;
}

extern "C" int winstub_thread_account(void) {
    thread_state &t = me();
    std::lock_guard<std::mutex> hold(big_lock());
    return t.token == nullptr ? 1 : t.token->account;
}

// A thread's token is its own and only it changes it: no lock is needed to read it here.
extern "C" int winstub_thread_token_type(void) {
    const token_object *token = me().token;
    return token == nullptr ? 0 : token->type;
}

extern "C" int winstub_thread_token_level(void) {
    const token_object *token = me().token;
    return token == nullptr ? -1 : token->level;
}

extern "C" long winstub_open_handles(void) {
    std::lock_guard<std::mutex> hold(big_lock());
    return static_cast<long>(the_world().handles.size());
}

extern "C" void winstub_set_impersonate_privilege(BOOL held) { impersonate_privilege.store(held != FALSE); }

extern "C" BOOL winstub_impersonate_privilege(void) { return impersonate_privilege.load() ? TRUE : FALSE; }
