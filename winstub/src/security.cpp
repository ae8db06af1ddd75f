// Security half of the stand-in: accounts with SIDs, token objects reached through numbered
// handles that carry access rights, and each thread's impersonation.
#include "internal.h"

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
    int account;
    std::atomic<long> refs;  // open handles plus threads that act under it
};

namespace {

struct account {
    std::string name_utf8;
    std::u16string name;
    std::u16string domain;
    std::vector<BYTE> sid;
    DWORD flags;
};

struct handle_entry {
    token_object *object;
    DWORD access;
};

HANDLE const current_process_pseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
HANDLE const current_thread_pseudo = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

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

// S-1-5-21-1111-2222-3333-<rid>, laid out as Windows lays out a SID.
std::vector<BYTE> make_sid(DWORD rid) {
    std::vector<BYTE> sid = {1, 5, 0, 0, 0, 0, 0, 5};
    for (DWORD sub : {21U, 1111U, 2222U, 3333U, rid}) {
        for (int b = 0; b < 4; ++b) sid.push_back(static_cast<BYTE>(sub >> (8 * b)));
    }
    return sid;
}

struct world {
    std::vector<account> accounts;  // account n is accounts[n - 1]
    std::map<uint32_t, handle_entry> handles;
    uint32_t next_handle = 0x100;
    uint64_t next_token_id = 1;
    token_object *process_token = nullptr;
};

// The process runs as account 1, under a primary token of its own.
world *make_world() {
    auto *w = new world;
    w->accounts.push_back(account{"appserver", u"appserver", u"VELMARCH-HOST", make_sid(1000), 0});
    w->process_token = new token_object{w->next_token_id++, TokenPrimary, 1, 1};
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

uint32_t handle_value(HANDLE handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

bool fits_in_32_bits(HANDLE handle) {
    const auto value = reinterpret_cast<intptr_t>(handle);
    return value == static_cast<intptr_t>(static_cast<int32_t>(value));
}

handle_entry *find_handle(HANDLE handle) {
    if (!fits_in_32_bits(handle)) return nullptr;
    auto &handles = the_world().handles;
    auto it = handles.find(handle_value(handle));
    return it == handles.end() ? nullptr : &it->second;
}

// Callers hold big_lock().
int32_t open_handle(token_object *object, DWORD access) {
    world &w = the_world();
    const uint32_t value = w.next_handle;
    w.next_handle += 4;
    object->refs.fetch_add(1, std::memory_order_relaxed);
    handle_table_writer changing;
    w.handles.emplace(value, handle_entry{object, access});
    return static_cast<int32_t>(value);
}

// The thread's token is its own: no lock is needed to change it. A reference to `object` is held
// by a handle that cannot close meanwhile, or by the thread itself.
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
    handle_entry *h = find_handle(token);
    if (h == nullptr) return fail_with(ERROR_INVALID_HANDLE);
    const DWORD needed = TOKEN_QUERY | (h->object->type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
    if ((h->access & needed) != needed) return fail_with(ERROR_ACCESS_DENIED);
    act_under(thread, h->object);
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
    handle_entry *h = find_handle(token);
    if (h == nullptr) return fail_with(ERROR_INVALID_HANDLE);
    if (!(h->access & TOKEN_IMPERSONATE)) return fail_with(ERROR_ACCESS_DENIED);
    if (h->object->type != TokenImpersonation) return fail_with(ERROR_BAD_TOKEN_TYPE);
    act_under(caller, h->object);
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
    std::lock_guard<std::mutex> hold(big_lock());
    if (thread != current_thread_pseudo) return fail_with(ERROR_INVALID_HANDLE);
    token_object *object = me().token;
    if (object == nullptr) return fail_with(ERROR_NO_TOKEN);
    const account *acct = account_of(object->account);
    if (acct != nullptr && (acct->flags & WINSTUB_ACCOUNT_NO_SELF_OPEN) && !open_as_self) {
        return fail_with(ERROR_ACCESS_DENIED);
    }
    *token = reinterpret_cast<HANDLE>(static_cast<intptr_t>(open_handle(object, access)));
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
    *token = reinterpret_cast<HANDLE>(static_cast<intptr_t>(open_handle(the_world().process_token, access)));
    return TRUE;
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD length,
                                           PDWORD returned_length) {
    if (fails(fn::GetTokenInformation)) return FALSE;
    if (returned_length == nullptr) return fail_with(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> hold(big_lock());
    handle_entry *h = find_handle(token);
    if (h == nullptr) return fail_with(ERROR_INVALID_HANDLE);
    if (!(h->access & TOKEN_QUERY)) return fail_with(ERROR_ACCESS_DENIED);
    if (kind != TokenUser) return fail_with(ERROR_INVALID_PARAMETER);
    const account *acct = account_of(h->object->account);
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
    const size_t sid_size = 8 + 4 * static_cast<size_t>(bytes[1]);
    std::lock_guard<std::mutex> hold(big_lock());
    const account *found = nullptr;
    for (const account &a : the_world().accounts) {
        if (a.sid.size() == sid_size && std::memcmp(a.sid.data(), bytes, sid_size) == 0) found = &a;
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
    if (object == current_process_pseudo || object == current_thread_pseudo) return TRUE;
    std::lock_guard<std::mutex> hold(big_lock());
    handle_entry *h = find_handle(object);
    if (h == nullptr) return fail_with(ERROR_INVALID_HANDLE);
    token_object *target = h->object;
    {
        handle_table_writer changing;
        the_world().handles.erase(handle_value(object));
    }
    release(target);
    return TRUE;
}

extern "C" HANDLE WINAPI GetCurrentThread(void) { return current_thread_pseudo; }
extern "C" HANDLE WINAPI GetCurrentProcess(void) { return current_process_pseudo; }

// ---- Control -------------------------------------------------------------------------------

extern "C" int winstub_account_add(const char *name, const char *domain, DWORD flags) {
    std::lock_guard<std::mutex> hold(big_lock());
    auto &accounts = the_world().accounts;
    const DWORD rid = 1001 + static_cast<DWORD>(accounts.size());
    accounts.push_back(account{name ? name : "", utf16_from_utf8(name), utf16_from_utf8(domain), make_sid(rid), flags});
    return static_cast<int>(accounts.size());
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
    auto *object = new token_object{the_world().next_token_id++, type, number, 0};
    return open_handle(object, access);
}

extern "C" int32_t winstub_handle_duplicate(int32_t handle, DWORD access) {
    std::lock_guard<std::mutex> hold(big_lock());
    handle_entry *h = find_handle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)));
    return h == nullptr ? 0 : open_handle(h->object, access);
}

extern "C" uint64_t winstub_token_id(int32_t handle) {
    std::lock_guard<std::mutex> hold(big_lock());
    handle_entry *h = find_handle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)));
    return h == nullptr ? 0 : h->object->id;
}

extern "C" int winstub_token_account(int32_t handle) {
    std::lock_guard<std::mutex> hold(big_lock());
    handle_entry *h = find_handle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)));
    return h == nullptr ? 0 : h->object->account;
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

extern "C" long winstub_open_handles(void) {
    std::lock_guard<std::mutex> hold(big_lock());
    return static_cast<long>(the_world().handles.size());
}
