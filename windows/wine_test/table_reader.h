// The scenario table (tests/scenarios/scenarios.txt), read into rows; its top describes the format.
// The JUnit runner reads the same file with a reader of its own (ScenarioTable.java), which keeps to
// the same rules and writes steps and outcomes in the same canonical form as the functions below.
#pragma once

#include <windows.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace wine_test::table {

// A line of the table that does not keep to the format.
class table_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class lane { both, stand_in, wine };

struct user {
    std::string name;
    bool may_not_open_own_token = false;
    bool has_no_name = false;
    std::string domain;
};

enum class level { anonymous, identification, impersonation, delegation };

constexpr char process[] = "process";  // the process's user, or the copy made of its token

struct token_declaration {
    std::string name;
    bool primary = false;
    std::string user;  // a user's name, or `process`
    level impersonation_level = level::impersonation;
    bool all_rights = true;
    DWORD rights = 0;    // the handle's access when not all_rights
    bool later = false;  // opened by the row's step "open", not before its first step
};

enum class action { set0, restore0, whoaminow0, whoami0, close, open, hide, unhide, fail, drop_privilege, end };

// The actions that call a native, and so have an outcome.
inline bool calls_native(action a) {
    return a == action::set0 || a == action::restore0 || a == action::whoaminow0 || a == action::whoami0;
}

// What set0 is handed.
enum class holder { token, value, unknown, null, no_field, long_field, string_field, static_field, string };

enum class acting_kind { self, token, copy };

struct acting {
    acting_kind kind = acting_kind::self;
    std::string token;  // a token's name; for a copy also `process`
};

// A printed line: `literal` (UTF-8), or the account name of the user of a token or of `process`.
struct text {
    std::optional<std::string> literal;
    std::string name_of;
};

struct outcome {
    acting who;
    std::optional<std::string> raised_class;  // a simple name, in java.lang
    std::string raised_message;
    std::vector<text> prints;
    bool says_returned = false;    // whether the outcome says what whoami0 returns:
    std::optional<text> returned;  // that text, or null
};

// One action on one thread (`thread` empty: T1, not written). `name` is the token of set0, close and
// open, the class of hide or the function of fail; `value` is set0's literal value, the low bits set0
// sets in a token's handle value, or fail's code.
struct call {
    int line = 0;
    std::string thread;
    action what = action::restore0;
    holder arg = holder::token;
    std::string name;
    int value = 0;
    int nth = 1;
    bool sticky = false;
    int times = 1;
    std::optional<outcome> expected;

    std::string thread_name() const { return thread.empty() ? "T1" : thread; }
};

struct group {
    int line = 0;
    int times = 1;
    std::vector<call> calls;
};

using step = std::variant<call, group>;

struct row {
    std::string name;
    int line = 0;
    lane only = lane::both;
    std::string why;
    std::vector<user> users;
    std::vector<token_declaration> tokens;
    std::vector<step> steps;

    bool runs_on(lane l) const { return only == lane::both || only == l; }
};

struct scenario_table {
    std::vector<row> rows;
    std::string sha256;  // of the file's bytes, in lower-case hex
};

// Reads and checks the table; throws table_error, naming the file and line, for one that does not
// keep to the format.
scenario_table read_table(const std::string &path);
scenario_table parse_table(const std::string &text, const std::string &source);

// "only on stand-in" or "only under wine".
const char *phrase(lane l);

// ---- The canonical form, as both lanes write it -----------------------------------------------

std::string canonical(const call &c);
std::string canonical(const acting &a);
std::string canonical(const text &t);
std::string canonical_raised(const std::string &class_name, const std::string &message);
std::string canonical_prints(const std::vector<std::string> &items);
std::string canonical_returns(const std::optional<text> &returned);

}  // namespace wine_test::table
