// The Windows stand-in against the rules Windows documents for the calls the library makes:
// what a thread acts under after ImpersonateLoggedOnUser, what impersonation levels allow, the token
// pseudo-handles, and how handle values are handed out and read.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "winstub.h"

namespace {

HANDLE handle_of(std::int32_t value) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value)); }

std::int32_t value_of(HANDLE handle) { return static_cast<std::int32_t>(reinterpret_cast<intptr_t>(handle)); }

const char *level_name(int level) {
    switch (level) {
    case SecurityAnonymous:
        return "anonymous";
    case SecurityIdentification:
        return "identification";
    case SecurityImpersonation:
        return "impersonation";
    case SecurityDelegation:
        return "delegation";
    default:
        return "none";
    }
}

// The last-error code of a call that returned FALSE, or 0 when it succeeded.
DWORD code_of(BOOL result) { return result ? ERROR_SUCCESS : GetLastError(); }

class WindowsRules : public ::testing::Test {
  protected:
    void SetUp() override {
        account_ = winstub_account_add(("rules" + std::to_string(++accounts_made)).c_str(), "VELMARCH-HOST", 0);
        handles_ = winstub_open_handles();
    }

    void TearDown() override {
        RevertToSelf();
        winstub_set_impersonate_privilege(TRUE);
        for (const std::int32_t value : opened_) CloseHandle(handle_of(value));
        EXPECT_EQ(winstub_open_handles(), handles_) << "handles open before the case and after";
    }

    // A handle the case owns, closed at its end.
    std::int32_t own(std::int32_t value) {
        EXPECT_NE(value, 0) << "the stand-in made no handle";
        opened_.push_back(value);
        return value;
    }

    std::int32_t primary() { return own(winstub_token_create(account_, TokenPrimary, TOKEN_ALL_ACCESS)); }

    // An impersonation token of the case's account at `level`, copied from a primary token as a
    // service would from a logon.
    std::int32_t impersonation_at(SECURITY_IMPERSONATION_LEVEL level) {
        HANDLE copy = nullptr;
        EXPECT_TRUE(DuplicateTokenEx(handle_of(primary()), TOKEN_ALL_ACCESS, nullptr, level, TokenImpersonation, &copy))
            << level_name(level) << ": " << GetLastError();
        return own(value_of(copy));
    }

    // The case's own account, under which its tokens are made.
    int account() const { return account_; }
    long handles_before() const { return handles_; }

    // The case closed `value` itself.
    void closed(std::int32_t value) {
        for (auto it = opened_.begin(); it != opened_.end(); ++it) {
            if (*it == value) {
                opened_.erase(it);
                return;
            }
        }
    }

  private:
    int account_ = 0;
    long handles_ = 0;
    std::vector<std::int32_t> opened_;
    static int accounts_made;
};

int WindowsRules::accounts_made = 0;

// ---- ImpersonateLoggedOnUser -------------------------------------------------------------------

TEST_F(WindowsRules, ImpersonatingPutsACopyOfAPrimaryTokenAndTheVeryImpersonationTokenOnTheThread) {
    struct impersonation_case {
        const char *name;
        SECURITY_IMPERSONATION_LEVEL level;  // of the impersonation token handed in
        int level_after;
        BOOL privilege;
        bool primary_token;
        bool very_token;  // the thread acts under the token handed in, not a copy
    };
    const impersonation_case cases[] = {
        {"primary token", SecurityImpersonation, SecurityImpersonation, TRUE, true, false},
        {"primary token, no privilege", SecurityImpersonation, SecurityIdentification, FALSE, true, false},
        {"anonymous", SecurityAnonymous, SecurityAnonymous, TRUE, false, true},
        {"identification", SecurityIdentification, SecurityIdentification, TRUE, false, true},
        {"impersonation", SecurityImpersonation, SecurityImpersonation, TRUE, false, true},
        {"delegation", SecurityDelegation, SecurityDelegation, TRUE, false, true},
        {"identification, no privilege", SecurityIdentification, SecurityIdentification, FALSE, false, true},
        {"impersonation, no privilege", SecurityImpersonation, SecurityIdentification, FALSE, false, false},
        {"delegation, no privilege", SecurityDelegation, SecurityIdentification, FALSE, false, false},
    };
    for (const impersonation_case &c : cases) {
        const std::int32_t token = c.primary_token ? primary() : impersonation_at(c.level);
        winstub_set_impersonate_privilege(c.privilege);
        ASSERT_TRUE(ImpersonateLoggedOnUser(handle_of(token))) << c.name << ": " << GetLastError();
        EXPECT_EQ(winstub_thread_account(), account()) << c.name << ": the user";
        EXPECT_EQ(winstub_thread_token_type(), TokenImpersonation) << c.name << ": the thread's token type";
        EXPECT_EQ(winstub_thread_token_level(), c.level_after) << c.name << ": the thread's token level";
        EXPECT_EQ(winstub_thread_token() == winstub_token_id(token), c.very_token)
            << c.name << ": the very token (" << winstub_token_id(token) << ") or a copy; the thread's is "
            << winstub_thread_token();
        RevertToSelf();
        winstub_set_impersonate_privilege(TRUE);
    }
}

TEST_F(WindowsRules, EachImpersonationOfAPrimaryTokenMakesANewToken) {
    const std::int32_t token = primary();
    ASSERT_TRUE(ImpersonateLoggedOnUser(handle_of(token)));
    const uint64_t first = winstub_thread_token();
    ASSERT_TRUE(ImpersonateLoggedOnUser(handle_of(token)));
    EXPECT_NE(winstub_thread_token(), first);
    EXPECT_NE(winstub_thread_token(), winstub_token_id(token));
    EXPECT_EQ(winstub_open_handles(), handles_before() + 1) << "a copy on the thread has no handle of its own";
}

// ---- Impersonation levels ----------------------------------------------------------------------

TEST_F(WindowsRules, OpeningTheThreadsTokenDependsOnItsLevelAndOnOpenAsSelf) {
    struct open_case {
        SECURITY_IMPERSONATION_LEVEL level;
        DWORD as_impersonated;  // the code with open-as-self FALSE
        DWORD as_self;
    };
    const open_case cases[] = {
        {SecurityAnonymous, ERROR_CANT_OPEN_ANONYMOUS, ERROR_CANT_OPEN_ANONYMOUS},
        {SecurityIdentification, ERROR_BAD_IMPERSONATION_LEVEL, ERROR_SUCCESS},
        {SecurityImpersonation, ERROR_SUCCESS, ERROR_SUCCESS},
        {SecurityDelegation, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const open_case &c : cases) {
        ASSERT_TRUE(SetThreadToken(nullptr, handle_of(impersonation_at(c.level))));
        for (const BOOL as_self : {FALSE, TRUE}) {
            HANDLE opened = INVALID_HANDLE_VALUE;
            const DWORD code = code_of(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, as_self, &opened));
            EXPECT_EQ(code, as_self ? c.as_self : c.as_impersonated)
                << level_name(c.level) << ", open-as-self " << as_self;
            if (code == ERROR_SUCCESS) {
                EXPECT_EQ(winstub_token_account(value_of(opened)), account()) << level_name(c.level);
                CloseHandle(opened);
            } else {
                EXPECT_EQ(opened, nullptr) << level_name(c.level) << ": the handle after a failed open";
            }
        }
        RevertToSelf();
    }
}

TEST_F(WindowsRules, DuplicatingATokenGivesNoMoreThanItHas) {
    struct duplicate_case {
        const char *name;
        int source_level;  // -1: a primary token
        TOKEN_TYPE type;
        SECURITY_IMPERSONATION_LEVEL level;
        DWORD code;
    };
    const duplicate_case cases[] = {
        {"primary to any level", -1, TokenImpersonation, SecurityDelegation, ERROR_SUCCESS},
        {"primary to primary", -1, TokenPrimary, SecurityImpersonation, ERROR_SUCCESS},
        {"identification to anonymous", SecurityIdentification, TokenImpersonation, SecurityAnonymous, ERROR_SUCCESS},
        {"identification to impersonation", SecurityIdentification, TokenImpersonation, SecurityImpersonation,
         ERROR_BAD_IMPERSONATION_LEVEL},
        {"identification to primary", SecurityIdentification, TokenPrimary, SecurityImpersonation,
         ERROR_BAD_IMPERSONATION_LEVEL},
        {"impersonation to primary", SecurityImpersonation, TokenPrimary, SecurityImpersonation, ERROR_SUCCESS},
        {"impersonation to delegation", SecurityImpersonation, TokenImpersonation, SecurityDelegation,
         ERROR_BAD_IMPERSONATION_LEVEL},
    };
    for (const duplicate_case &c : cases) {
        const std::int32_t source = c.source_level < 0
                                        ? primary()
                                        : impersonation_at(static_cast<SECURITY_IMPERSONATION_LEVEL>(c.source_level));
        HANDLE copy = nullptr;
        const DWORD code = code_of(DuplicateTokenEx(handle_of(source), 0, nullptr, c.level, c.type, &copy));
        EXPECT_EQ(code, c.code) << c.name;
        if (code != ERROR_SUCCESS) continue;
        own(value_of(copy));
        EXPECT_NE(winstub_token_id(value_of(copy)), winstub_token_id(source)) << c.name << ": a new token";
        EXPECT_EQ(winstub_token_account(value_of(copy)), account()) << c.name;
        EXPECT_EQ(winstub_token_type(value_of(copy)), c.type) << c.name;
        EXPECT_EQ(winstub_token_level(value_of(copy)), c.type == TokenPrimary ? -1 : c.level) << c.name;
    }
    // The copy needs TOKEN_DUPLICATE on the source handle.
    const std::int32_t query_only = own(winstub_handle_duplicate(primary(), TOKEN_QUERY));
    HANDLE copy = nullptr;
    EXPECT_EQ(
        code_of(DuplicateTokenEx(handle_of(query_only), 0, nullptr, SecurityImpersonation, TokenImpersonation, &copy)),
        DWORD{ERROR_ACCESS_DENIED});
}

TEST_F(WindowsRules, TokenTypeAndLevelCanBeQueried) {
    const std::int32_t identification = impersonation_at(SecurityIdentification);
    TOKEN_TYPE type{};
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(handle_of(identification), TokenType, &type, sizeof type, &length));
    EXPECT_EQ(type, TokenImpersonation);
    SECURITY_IMPERSONATION_LEVEL level{};
    ASSERT_TRUE(GetTokenInformation(handle_of(identification), TokenImpersonationLevel, &level, sizeof level, &length));
    EXPECT_EQ(level, SecurityIdentification);
    EXPECT_EQ(
        code_of(GetTokenInformation(handle_of(primary()), TokenImpersonationLevel, &level, sizeof level, &length)),
        DWORD{ERROR_INVALID_PARAMETER})
        << "a primary token has no impersonation level";
}

// ---- Pseudo-handles ----------------------------------------------------------------------------

TEST_F(WindowsRules, TokenPseudoHandlesNameTheProcesssAndTheThreadsTokensForQueriesOnly) {
    const std::int32_t alice = impersonation_at(SecurityImpersonation);
    struct pseudo_case {
        const char *name;
        HANDLE handle;
        bool impersonating;
        int account;               // whose token is queried; 0: none
        DWORD impersonating_code;  // ImpersonateLoggedOnUser, SetThreadToken and DuplicateTokenEx alike
    };
    const int process = winstub_process_account();
    const pseudo_case cases[] = {
        {"process token", GetCurrentProcessToken(), false, process, ERROR_ACCESS_DENIED},
        {"process token while impersonating", GetCurrentProcessToken(), true, process, ERROR_ACCESS_DENIED},
        {"thread token, none", GetCurrentThreadToken(), false, 0, ERROR_NO_TOKEN},
        {"thread token", GetCurrentThreadToken(), true, account(), ERROR_ACCESS_DENIED},
        {"effective token, not impersonating", GetCurrentThreadEffectiveToken(), false, process, ERROR_ACCESS_DENIED},
        {"effective token", GetCurrentThreadEffectiveToken(), true, account(), ERROR_ACCESS_DENIED},
    };
    for (const pseudo_case &c : cases) {
        RevertToSelf();
        if (c.impersonating) {
            ASSERT_TRUE(ImpersonateLoggedOnUser(handle_of(alice)));
        }
        const uint64_t acting = winstub_thread_token();
        alignas(TOKEN_USER) BYTE user[256];
        DWORD length = 0;
        const DWORD query = code_of(GetTokenInformation(c.handle, TokenUser, user, sizeof user, &length));
        EXPECT_EQ(query, c.account == 0 ? DWORD{ERROR_NO_TOKEN} : DWORD{ERROR_SUCCESS}) << c.name << ": query";
        EXPECT_EQ(winstub_token_account(value_of(c.handle)), c.account) << c.name << ": whose token";

        EXPECT_EQ(code_of(ImpersonateLoggedOnUser(c.handle)), c.impersonating_code) << c.name;
        EXPECT_EQ(code_of(SetThreadToken(nullptr, c.handle)), c.impersonating_code) << c.name;
        HANDLE copy = nullptr;
        EXPECT_EQ(code_of(DuplicateTokenEx(c.handle, 0, nullptr, SecurityImpersonation, TokenImpersonation, &copy)),
                  c.impersonating_code)
            << c.name;
        EXPECT_EQ(winstub_thread_token(), acting) << c.name << ": the failed calls changed nothing";
        EXPECT_TRUE(CloseHandle(c.handle)) << c.name << ": closing a pseudo-handle does nothing, successfully";
    }
    EXPECT_NE(winstub_token_id(alice), 0U) << "no real handle was closed";
}

// ---- Handle values -----------------------------------------------------------------------------

TEST_F(WindowsRules, ANewHandleTakesTheMostRecentlyFreedValueFirst) {
    const std::int32_t a = primary();
    const std::int32_t b = primary();
    const std::int32_t c = primary();
    ASSERT_TRUE(CloseHandle(handle_of(a)));
    ASSERT_TRUE(CloseHandle(handle_of(c)));
    closed(a);
    closed(c);
    const std::int32_t first = own(winstub_token_create(account(), TokenImpersonation, TOKEN_ALL_ACCESS));
    const std::int32_t second = own(winstub_token_create(account(), TokenImpersonation, TOKEN_ALL_ACCESS));
    EXPECT_EQ(first, c) << "the value closed last";
    EXPECT_EQ(second, a) << "then the one closed before it";
    EXPECT_EQ(winstub_token_type(b), TokenPrimary) << "the handle left open between them keeps its value";
    EXPECT_EQ(winstub_token_type(first), TokenImpersonation) << "the value names the new token";
}

TEST_F(WindowsRules, DuplicateHandleMakesAHandleOfItsOwnToTheSameTokenWithinTheProcess) {
    const std::int32_t token =
        own(winstub_token_create(account(), TokenImpersonation, TOKEN_QUERY | TOKEN_IMPERSONATE));
    const HANDLE process = GetCurrentProcess();
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(process, handle_of(token), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    const std::int32_t same_access = own(value_of(copy));
    EXPECT_NE(same_access, token) << "a new handle value";
    EXPECT_EQ(winstub_token_id(same_access), winstub_token_id(token)) << "to the same token";
    EXPECT_TRUE(ImpersonateLoggedOnUser(copy)) << "with the source's rights: " << GetLastError();
    RevertToSelf();
    ASSERT_TRUE(DuplicateHandle(process, handle_of(token), process, &copy, TOKEN_QUERY, FALSE, 0));
    own(value_of(copy));
    EXPECT_EQ(code_of(ImpersonateLoggedOnUser(copy)), ERROR_ACCESS_DENIED) << "with only the rights asked for";

    // DUPLICATE_CLOSE_SOURCE closes the source, and the copy outlives it (taking its value, the
    // one freed last).
    const long open_before = winstub_open_handles();
    const std::uint64_t object = winstub_token_id(token);
    ASSERT_TRUE(DuplicateHandle(process, handle_of(token), process, &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    closed(token);
    const std::int32_t moved = own(value_of(copy));
    EXPECT_EQ(winstub_open_handles(), open_before) << "handles open: the source closed, the copy opened";
    EXPECT_EQ(winstub_token_id(moved), object) << "the copy after its source closed";

    // What it refuses.
    EXPECT_EQ(code_of(DuplicateHandle(process, handle_of(0x7ffffffc), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)),
              ERROR_INVALID_HANDLE)
        << "a value that is no handle";
    EXPECT_EQ(
        code_of(DuplicateHandle(process, GetCurrentProcessToken(), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)),
        ERROR_INVALID_HANDLE)
        << "a token pseudo-handle";
    EXPECT_EQ(
        code_of(DuplicateHandle(GetCurrentThread(), handle_of(moved), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)),
        ERROR_INVALID_HANDLE)
        << "another process";
    EXPECT_EQ(code_of(DuplicateHandle(process, handle_of(moved), process, nullptr, 0, FALSE, DUPLICATE_SAME_ACCESS)),
              ERROR_INVALID_PARAMETER)
        << "no target";
}

TEST_F(WindowsRules, TheTwoLowBitsOfAHandleValueAreIgnored) {
    const std::int32_t token = impersonation_at(SecurityImpersonation);
    ASSERT_EQ(token & 3, 0) << "handle values are multiples of 4";
    for (std::int32_t bits = 1; bits <= 3; ++bits) {
        const HANDLE tagged = handle_of(token | bits);
        alignas(TOKEN_USER) BYTE user[256];
        DWORD length = 0;
        EXPECT_TRUE(GetTokenInformation(tagged, TokenUser, user, sizeof user, &length)) << "low bits " << bits;
        ASSERT_TRUE(ImpersonateLoggedOnUser(tagged)) << "low bits " << bits;
        EXPECT_EQ(winstub_thread_token(), winstub_token_id(token)) << "low bits " << bits;
        RevertToSelf();
    }
    ASSERT_TRUE(CloseHandle(handle_of(token | 3)));
    closed(token);
    EXPECT_EQ(winstub_token_id(token), 0U) << "closing the value with its low bits set closed the handle";
}

// ---- Accounts ----------------------------------------------------------------------------------

TEST_F(WindowsRules, LookingUpASidAsksForRoomThenGivesTheNameAndTheDomainOfItsAccount) {
    struct named {
        const char *domain;
        std::u16string domain_units;
    };
    std::vector<std::vector<BYTE>> sids;
    for (const named &n : {named{"VELMARCH-HOST", u"VELMARCH-HOST"}, named{"FARAWAY", u"FARAWAY"}}) {
        const int account = winstub_account_add("erin", n.domain, 0);
        const std::int32_t token = own(winstub_token_create(account, TokenPrimary, TOKEN_QUERY));
        alignas(TOKEN_USER) BYTE user[256];
        DWORD length = 0;
        ASSERT_TRUE(GetTokenInformation(handle_of(token), TokenUser, user, sizeof user, &length)) << n.domain;
        const auto *sid = static_cast<const BYTE *>(reinterpret_cast<TOKEN_USER *>(user)->User.Sid);
        sids.emplace_back(sid, sid + 8 + std::size_t{4} * sid[1]);

        WCHAR name[16];
        WCHAR domain[16];
        DWORD name_length = 2;
        DWORD domain_length = 16;
        SID_NAME_USE use{};
        EXPECT_EQ(
            code_of(LookupAccountSidW(nullptr, sids.back().data(), name, &name_length, domain, &domain_length, &use)),
            DWORD{ERROR_INSUFFICIENT_BUFFER})
            << n.domain << ": a name buffer of 2";
        EXPECT_EQ(name_length, 5U) << n.domain << ": room asked for the name, its NUL included";
        EXPECT_EQ(domain_length, n.domain_units.size() + 1) << n.domain << ": room asked for the domain";
        ASSERT_TRUE(LookupAccountSidW(nullptr, sids.back().data(), name, &name_length, domain, &domain_length, &use))
            << n.domain << ": " << GetLastError();
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(name), name_length), u"erin") << n.domain;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(domain), domain_length), n.domain_units)
            << n.domain;
        EXPECT_EQ(use, SidTypeUser) << n.domain;
    }
    EXPECT_NE(sids[0], sids[1]) << "one name in two domains: two SIDs";
    EXPECT_NE(std::vector<BYTE>(sids[0].begin(), sids[0].end() - 4),
              std::vector<BYTE>(sids[1].begin(), sids[1].end() - 4))
        << "each domain's prefix";
}

}  // namespace
