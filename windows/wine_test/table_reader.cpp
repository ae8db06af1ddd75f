#include "table_reader.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "check.h"
#include "internal/utf8.h"

namespace wine_test::table {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Words are ASCII: letters, digits and _ - . only.
bool is_word_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '_' || c == '-' || c == '.'; }

bool all_of(const std::string &s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }

bool is_row_name(const std::string &s) {
    return all_of(s, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; });
}

bool is_token_name(const std::string &s) {
    return !s.empty() && is_upper(s[0]) && all_of(s, [](char c) { return is_lower(c) || is_upper(c) || is_digit(c); });
}

bool is_thread_name(const std::string &s) { return s.size() >= 2 && s[0] == 'T' && all_of(s.substr(1), is_digit); }

bool is_integer(const std::string &s) {
    return !s.empty() && (s[0] == '-' ? s.size() > 1 && all_of(s.substr(1), is_digit) : all_of(s, is_digit));
}

bool is_count(const std::string &s) { return all_of(s, is_digit) && s[0] != '0'; }

// A word, a "quoted" text with its escapes undone (UTF-8), or one of the marks , : ( ) = + ->.
struct tok {
    std::string text;
    bool quoted = false;
    bool is(const char *word) const { return !quoted && text == word; }
};

using toks = std::vector<tok>;

std::string words(const toks &t, std::size_t from = 0, std::size_t to = std::string::npos) {
    std::string out;
    for (std::size_t i = from; i < t.size() && i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += t[i].quoted ? quoted(t[i].text) : t[i].text;
    }
    return out;
}

void append_utf8(std::string &out, unsigned code) {
    // A lone surrogate takes the three-byte form of its own value, as the Java reader writes it.
    char bytes[4];
    out.append(bytes, velmarch::utf8_of_code_point(code, bytes));
}

class line_reader {
  public:
    line_reader(std::string source, int number, std::string text)
        : source_(std::move(source)), number_(number), text_(std::move(text)) {}

    int number() const { return number_; }
    const std::string &text() const { return text_; }

    std::size_t indent() const {
        std::size_t n = 0;
        while (n < text_.size() && text_[n] == ' ') ++n;
        return n;
    }

    std::string body() const { return text_.substr(indent()); }

    table_error error(const std::string &what) const {
        return table_error{source_ + ":" + std::to_string(number_) + ": " + what + ": " + body()};
    }

    toks tokens() const {
        toks out;
        std::size_t i = 0;
        const std::string &t = text_;
        while (i < t.size()) {
            const char c = t[i];
            if (c == ' ') {
                ++i;
            } else if (c == '"') {
                out.push_back({quoted_text(i), true});
            } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '>') {
                out.push_back({"->", false});
                i += 2;
            } else if (std::string(",:()=+").find(c) != std::string::npos) {
                out.push_back({std::string(1, c), false});
                ++i;
            } else if (is_word_char(c)) {
                const std::size_t start = i;
                while (i < t.size() && is_word_char(t[i]) && !(t[i] == '-' && i + 1 < t.size() && t[i + 1] == '>')) ++i;
                out.push_back({t.substr(start, i - start), false});
            } else {
                throw error(std::string("unexpected character '") + c + "'");
            }
        }
        return out;
    }

  private:
    // The text of the quotes that open at `i`; `i` is moved past them.
    std::string quoted_text(std::size_t &i) const {
        const std::string &t = text_;
        std::string s;
        ++i;
        while (true) {
            if (i >= t.size()) throw error("a text without its closing quote");
            const char d = t[i++];
            if (d == '"') return s;
            if (d == '\\') {
                unescape(i, s);
            } else {
                s += d;
            }
        }
    }

    // Undoes the escape whose backslash is just before `i`, into `s`; `i` is moved past it.
    void unescape(std::size_t &i, std::string &s) const {
        const std::string &t = text_;
        if (i >= t.size()) throw error("a \\ at the end of the line");
        const char e = t[i++];
        if (e == '"' || e == '\\') {
            s += e;
            return;
        }
        if (e != 'u' || i + 4 > t.size()) throw error(std::string("unknown escape \\") + e);
        unsigned unit = 0;
        for (int k = 0; k < 4; ++k) unit = unit * 16 + hex_digit(t[i + k]);
        i += 4;
        append_utf8(s, unit);
    }

    unsigned hex_digit(char h) const {
        if (is_digit(h)) return static_cast<unsigned>(h - '0');
        if (h >= 'a' && h <= 'f') return static_cast<unsigned>(h - 'a' + 10);
        if (h >= 'A' && h <= 'F') return static_cast<unsigned>(h - 'A' + 10);
        throw error("\\u takes four hex digits");
    }

    std::string source_;
    int number_;
    std::string text_;
};

std::string without_comment(const std::string &line, const std::string &source, int number) {
    if (line.find('\t') != std::string::npos) {
        throw table_error(source + ":" + std::to_string(number) + ": a tab; indent with spaces");
    }
    bool in_quotes = false;
    std::size_t end = line.size();
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_quotes && c == '\\') {
            ++i;
        } else if (c == '"') {
            in_quotes = !in_quotes;
        } else if (c == '#' && !in_quotes) {
            end = i;
            break;
        }
    }
    std::string out = line.substr(0, end);
    while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
    return out;
}

std::vector<toks> clauses(const toks &t, const line_reader &line) {
    std::vector<toks> out(1);
    for (const tok &x : t) {
        if (x.is(",")) {
            if (out.back().empty()) throw line.error("an empty clause");
            out.emplace_back();
        } else {
            out.back().push_back(x);
        }
    }
    if (out.back().empty()) throw line.error("an empty clause");
    return out;
}

std::string user_name(const line_reader &line, const tok &t) {
    if (t.quoted || all_of(t.text, is_lower)) return t.text;
    throw line.error("a user is a lower-case word or a \"quoted\" name, not " + t.text);
}

int count_of(const line_reader &line, const tok &t) {
    if (t.quoted || !is_count(t.text)) throw line.error("expected a count, not " + t.text);
    return std::stoi(t.text);
}

user parse_user(const line_reader &line, const toks &t) {
    if (t.size() < 4 || !t[2].is(":")) throw line.error("expected \"user <name>: <trait>, ...\"");
    user u;
    u.name = user_name(line, t[1]);
    for (const toks &clause : clauses(toks(t.begin() + 3, t.end()), line)) {
        const std::string w = words(clause);
        if (w == "may not open its own token") {
            u.may_not_open_own_token = true;
        } else if (w == "has no name") {
            u.has_no_name = true;
        } else if (clause.size() == 3 && w.rfind("in domain ", 0) == 0) {
            u.domain = clause[2].text;
        } else {
            throw line.error("unknown trait \"" + w + "\"");
        }
    }
    return u;
}

level parse_level(const line_reader &line, const std::string &word) {
    if (word == "anonymous") return level::anonymous;
    if (word == "identification") return level::identification;
    if (word == "impersonation") return level::impersonation;
    if (word == "delegation") return level::delegation;
    throw line.error("unknown level " + word);
}

// rights <right>+...
void parse_rights(const line_reader &line, const toks &clause, token_declaration &declared) {
    declared.all_rights = false;
    declared.rights = 0;
    for (std::size_t i = 1; i < clause.size(); ++i) {
        if (i % 2 == 0) {
            if (!clause[i].is("+")) throw line.error(R"(rights are joined by "+")");
            continue;
        }
        const std::string &r = clause[i].text;
        if (r == "all") {
            declared.all_rights = true;
        } else if (r == "query") {
            declared.rights |= TOKEN_QUERY;
        } else if (r == "duplicate") {
            declared.rights |= TOKEN_DUPLICATE;
        } else if (r == "impersonate") {
            declared.rights |= TOKEN_IMPERSONATE;
        } else {
            throw line.error("unknown right " + r);
        }
    }
}

// token <T> = <kind> token of <user>[, level <level>][, rights <right>+...][, opened later]
token_declaration parse_token(const line_reader &line, const toks &t) {
    const std::vector<toks> parts = clauses(t, line);
    const toks &head = parts[0];
    if (head.size() != 7 || !head[2].is("=") || !head[4].is("token") || !head[5].is("of") ||
        !is_token_name(head[1].text) || is_thread_name(head[1].text)) {
        throw line.error(R"(expected "token <T> = <impersonation|primary> token of <user>")");
    }
    token_declaration declared;
    declared.name = head[1].text;
    if (head[3].is("primary")) {
        declared.primary = true;
    } else if (!head[3].is("impersonation")) {
        throw line.error("a token is of kind impersonation or primary, not " + head[3].text);
    }
    declared.user = user_name(line, head[6]);
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const toks &clause = parts[p];
        if (words(clause) == "opened later") {
            declared.later = true;
        } else if (clause.size() == 2 && clause[0].is("level")) {
            declared.impersonation_level = parse_level(line, clause[1].text);
        } else if (clause.size() >= 2 && clause[0].is("rights")) {
            parse_rights(line, clause, declared);
        } else {
            throw line.error(R"(expected "level <level>", "rights <right>+..." or "opened later", not ")" +
                             words(clause) + "\"");
        }
    }
    return declared;
}

group parse_group_head(const line_reader &line, const toks &t) {
    if (t.size() != 7 || !t[1].is("once") || !t[2].is("(") || !t[4].is("times") || !t[5].is(")") || !t[6].is(":")) {
        throw line.error("expected \"at once (<n> times):\"");
    }
    group g;
    g.line = line.number();
    g.times = count_of(line, t[3]);
    return g;
}

acting parse_acting(const line_reader &line, const toks &clause) {
    const std::string w = words(clause);
    if (w == "self") return {acting_kind::self, {}};
    if (clause.size() == 1 && is_token_name(w)) return {acting_kind::token, w};
    if (clause.size() == 3 && clause[0].is("copy") && clause[1].is("of") &&
        (clause[2].is(process) || is_token_name(clause[2].text))) {
        return {acting_kind::copy, clause[2].text};
    }
    throw line.error(R"(expected self, <T>, copy of <T> or copy of process, not ")" + w + "\"");
}

// prints <line>[ and <line>...]
void parse_prints(const line_reader &line, const toks &clause, outcome &o) {
    if (!o.prints.empty()) throw line.error(R"(one "prints" per step, its lines joined by "and")");
    std::size_t i = 1;
    while (true) {
        if (i < clause.size() && clause[i].quoted) {
            o.prints.push_back({clause[i].text, {}});
            i += 1;
        } else if (i + 2 < clause.size() && clause[i].is("name") && clause[i + 1].is("of")) {
            o.prints.push_back({std::nullopt, clause[i + 2].text});
            i += 3;
        } else {
            throw line.error(R"(a printed line is "text", name of <T> or name of process)");
        }
        if (i == clause.size()) return;
        if (!clause[i].is("and")) throw line.error(R"(printed lines are joined by "and")");
        i += 1;
    }
}

// returns "text" | returns name of <T> | returns null
void parse_returns(const line_reader &line, const toks &clause, outcome &o) {
    o.says_returned = true;
    if (clause.size() == 2 && clause[1].is("null")) {
        o.returned.reset();
    } else if (clause.size() == 2 && clause[1].quoted) {
        o.returned = text{clause[1].text, {}};
    } else if (clause.size() == 4 && clause[1].is("name") && clause[2].is("of")) {
        o.returned = text{std::nullopt, clause[3].text};
    } else {
        throw line.error(R"(expected "returns "text"", returns name of <T> or returns null)");
    }
}

outcome parse_outcome(const line_reader &line, const toks &t) {
    const std::vector<toks> parts = clauses(t, line);
    outcome o;
    o.who = parse_acting(line, parts[0]);
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const toks &clause = parts[p];
        if (o.says_returned) throw line.error(R"("returns ..." comes last)");
        if (clause[0].is("returns")) {
            parse_returns(line, clause, o);
        } else if (clause[0].is("raises")) {
            if (o.raised_class || !o.prints.empty() || clause.size() != 3 || clause[1].quoted || !clause[2].quoted) {
                throw line.error(R"(expected one ", raises <Class> "<message>"" before prints)");
            }
            o.raised_class = clause[1].text;
            o.raised_message = clause[2].text;
        } else if (clause[0].is("prints")) {
            parse_prints(line, clause, o);
        } else {
            throw line.error(R"(expected "raises ...", "prints ..." or "returns ...", not ")" + words(clause) + "\"");
        }
    }
    return o;
}

struct holder_phrase {
    holder kind;
    const char *words;
};

const holder_phrase holder_phrases[] = {
    {holder::unknown, "unknown"},
    {holder::null, "null"},
    {holder::no_field, "a holder without the field"},
    {holder::long_field, "a holder with a long field"},
    {holder::string_field, "a holder with a String field"},
    {holder::static_field, "a holder with a static field"},
    {holder::string, "a String"},
};

// set0 <T> | set0 <T> with low bits <n> | set0 <integer> | set0 <phrase>
void parse_set0(const line_reader &line, const toks &rest, call &c) {
    const std::string w = words(rest);
    if (rest.size() == 1 && is_token_name(w)) {
        c.arg = holder::token;
        c.name = w;
        return;
    }
    if (rest.size() == 5 && is_token_name(rest[0].text) && words(rest, 1, 4) == "with low bits" &&
        (rest[4].is("1") || rest[4].is("2") || rest[4].is("3"))) {
        c.arg = holder::token;
        c.name = rest[0].text;
        c.value = std::stoi(rest[4].text);
        return;
    }
    if (rest.size() == 1 && is_integer(w)) {
        c.arg = holder::value;
        c.value = std::stoi(w);
        return;
    }
    for (const holder_phrase &h : holder_phrases) {
        if (w == h.words) {
            c.arg = h.kind;
            return;
        }
    }
    throw line.error("set0 of what? \"" + w + "\"");
}

// fail <Function> with <code>[ at call <n>][ from then on]
void parse_fail(const line_reader &line, const toks &rest, call &c) {
    if (rest.size() < 3 || !rest[1].is("with") || !is_integer(rest[2].text)) {
        throw line.error(R"(expected "fail <Function> with <code>")");
    }
    c.name = rest[0].text;
    c.value = std::stoi(rest[2].text);
    std::size_t i = 3;
    if (i < rest.size() && rest[i].is("at")) {
        if (i + 2 >= rest.size() || !rest[i + 1].is("call") || !is_count(rest[i + 2].text)) {
            throw line.error(R"(expected "at call <n>")");
        }
        c.nth = std::stoi(rest[i + 2].text);
        i += 3;
    }
    const std::string tail = words(rest, i);
    if (tail == "from then on") {
        c.sticky = true;
    } else if (!tail.empty()) {
        throw line.error("unexpected \"" + tail + "\" after fail");
    }
}

// The action of a step, from its verb and the words after it.
void parse_action(const line_reader &line, const std::string &verb, const toks &rest, call &c) {
    if (verb == "set0") {
        c.what = action::set0;
        parse_set0(line, rest, c);
    } else if (verb == "drop") {
        if (words(rest) != "the impersonate privilege")
            throw line.error(R"(expected "drop the impersonate privilege")");
        c.what = action::drop_privilege;
    } else if (verb == "close" || verb == "open" || verb == "hide") {
        c.what = verb == "close" ? action::close : verb == "open" ? action::open : action::hide;
        if (rest.size() != 1) throw line.error("expected \"" + verb + " <name>\"");
        c.name = rest[0].text;
    } else if (verb == "fail") {
        c.what = action::fail;
        parse_fail(line, rest, c);
    } else {
        if (verb == "restore0") {
            c.what = action::restore0;
        } else if (verb == "whoami0") {
            c.what = action::whoami0;
        } else if (verb == "whoaminow0") {
            c.what = action::whoaminow0;
        } else if (verb == "unhide") {
            c.what = action::unhide;
        } else if (verb == "end") {
            c.what = action::end;
        } else {
            throw line.error("unknown action " + verb);
        }
        if (!rest.empty()) throw line.error("unexpected words after " + verb);
    }
}

// [<thread>: ]<action>[ (<n> times)][ -> <outcome>]
call parse_call(const line_reader &line, const toks &all, bool in_group) {
    const auto arrow = std::find_if(all.begin(), all.end(), [](const tok &t) { return t.is("->"); });
    toks t(all.begin(), arrow);
    call c;
    c.line = line.number();
    if (t.size() >= 2 && t[1].is(":") && is_thread_name(t[0].text)) {
        c.thread = t[0].text;
        t.erase(t.begin(), t.begin() + 2);
    } else if (in_group) {
        throw line.error("a step of a group names its thread (T1: ...)");
    }
    const std::size_t n = t.size();
    if (n >= 4 && t[n - 1].is(")") && t[n - 2].is("times") && t[n - 4].is("(")) {
        c.times = count_of(line, t[n - 3]);
        t.resize(n - 4);
    }
    if (t.empty()) throw line.error("a step without an action");
    const std::string verb = t[0].text;
    parse_action(line, verb, toks(t.begin() + 1, t.end()), c);
    const bool needs_outcome = calls_native(c.what);
    if (needs_outcome != (arrow != all.end())) {
        throw line.error(needs_outcome ? verb + " needs an outcome (-> ...)" : verb + " has no outcome");
    }
    if (c.times > 1 && !needs_outcome) throw line.error(verb + " is not repeated");
    if (in_group && !needs_outcome) throw line.error("a group holds calls of natives only");
    if (needs_outcome) c.expected = parse_outcome(line, toks(arrow + 1, all.end()));
    if (in_group && !c.expected->prints.empty()) throw line.error("group steps print nothing");
    return c;
}

[[noreturn]] void fail_at(const std::string &source, int line, const std::string &what) {
    throw table_error(source + ":" + std::to_string(line) + ": " + what);
}

std::vector<const call *> calls_of(const row &r, const std::string &source) {
    std::vector<const call *> calls;
    for (const step &s : r.steps) {
        if (const group *g = std::get_if<group>(&s)) {
            if (g->calls.empty()) fail_at(source, g->line, "a group without steps");
            for (const call &c : g->calls) calls.push_back(&c);
        } else {
            calls.push_back(&std::get<call>(s));
        }
    }
    return calls;
}

// Only a stand-in row makes a call fail or drops the privilege.
void check_lane(const call &c, bool stand_in_only, const std::string &source) {
    if (stand_in_only) return;
    if (c.what == action::fail) {
        fail_at(source, c.line, R"(only the stand-in can make a call fail: say "only on stand-in")");
    }
    if (c.what == action::drop_privilege) {
        fail_at(source, c.line, R"(only the stand-in can drop the privilege: say "only on stand-in")");
    }
}

// The tokens a call names are the row's.
void check_call(const call &c, const std::set<std::string> &names, const std::set<std::string> &later,
                bool stand_in_only, const std::string &source) {
    const auto known = [&](const std::string &name) { return name == process || names.count(name) != 0; };
    check_lane(c, stand_in_only, source);
    const bool names_token =
        c.what == action::close || c.what == action::open || (c.what == action::set0 && c.arg == holder::token);
    if (names_token && names.count(c.name) == 0) fail_at(source, c.line, "no token " + c.name);
    if (c.what == action::open && later.count(c.name) == 0) {
        fail_at(source, c.line, "token " + c.name + R"( is not one "opened later")");
    }
    if (!c.expected) return;
    if (c.expected->who.kind != acting_kind::self && !known(c.expected->who.token)) {
        fail_at(source, c.line, "no token " + c.expected->who.token);
    }
    for (const text &t : c.expected->prints) {
        if (!t.literal && !known(t.name_of)) fail_at(source, c.line, "no token " + t.name_of);
    }
    const std::optional<text> &r = c.expected->returned;
    if (r && !r->literal && !known(r->name_of)) fail_at(source, c.line, "no token " + r->name_of);
    const bool whoami0 = c.what == action::whoami0;
    if (whoami0 && c.expected->says_returned == c.expected->raised_class.has_value()) {
        fail_at(source, c.line, "whoami0 either returns or raises, and the outcome says which");
    }
    if (!whoami0 && c.expected->says_returned) fail_at(source, c.line, "only whoami0 returns a value");
}

// What a row may name, and what only the stand-in can do.
void check(const row &r, const std::string &source) {
    std::set<std::string> names;
    std::set<std::string> later;
    for (const token_declaration &t : r.tokens) {
        names.insert(t.name);
        if (t.later) later.insert(t.name);
    }
    const bool stand_in_only = r.only == lane::stand_in;
    if (!stand_in_only && !r.users.empty()) {
        fail_at(source, r.line,
                "row " + r.name + " declares user " + r.users[0].name +
                    R"(, which only the stand-in can make: say "only on stand-in")");
    }
    for (const call *c : calls_of(r, source)) check_call(*c, names, later, stand_in_only, source);
}

std::string sha256_hex(const std::string &bytes) {
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    BYTE digest[32];
    DWORD length = sizeof digest;
    const bool ok =
        CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash) &&
        CryptHashData(hash, reinterpret_cast<const BYTE *>(bytes.data()), static_cast<DWORD>(bytes.size()), 0) &&
        CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0);
    const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
    if (hash != 0) CryptDestroyHash(hash);
    if (provider != 0) CryptReleaseContext(provider, 0);
    if (!ok) throw table_error("SHA-256 of the table: error " + std::to_string(code));
    std::string hex;
    for (const BYTE b : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    return hex;
}

}  // namespace

const char *phrase(lane l) {
    switch (l) {
    case lane::stand_in:
        return "only on stand-in";
    case lane::wine:
        return "only under wine";
    case lane::both:
        break;
    }
    return "";
}

namespace {

// Reads the table a line at a time into `out`.
class table_parser {
  public:
    explicit table_parser(std::string source) : source_(std::move(source)) {}

    void line(int number, const std::string &raw) {
        const line_reader line(source_, number, without_comment(raw, source_, number));
        if (line.text().find_first_not_of(' ') == std::string::npos) return;
        const std::size_t indent = line.indent();
        if (indent == 0) {
            row_head(line);
            return;
        }
        if (current_ == nullptr) throw line.error("an indented line before the first row");
        if (open_group_ != nullptr && indent > group_indent_) {
            open_group_->calls.push_back(parse_call(line, line.tokens(), true));
            return;
        }
        open_group_ = nullptr;
        if (line.body().rfind("only ", 0) == 0) {
            only(line);
        } else {
            entry(line, indent);
        }
    }

    scenario_table finish() {
        for (const row &r : out_.rows) check(r, source_);
        return std::move(out_);
    }

  private:
    void row_head(const line_reader &line) {
        open_group_ = nullptr;
        const toks t = line.tokens();
        if (t.size() != 2 || !t[0].is("row") || !is_row_name(t[1].text)) {
            throw line.error(R"(expected "row <name>" at the start of a line)");
        }
        if (!row_names_.insert(t[1].text).second) throw line.error("a second row named " + t[1].text);
        out_.rows.emplace_back();
        current_ = &out_.rows.back();
        current_->name = t[1].text;
        current_->line = line.number();
        token_names_.clear();
    }

    void only(const line_reader &line) {
        if (current_->only != lane::both || !current_->users.empty() || !current_->tokens.empty() ||
            !current_->steps.empty()) {
            throw line.error(R"("only ..." must be the row's first line)");
        }
        const std::string body = line.body();
        const std::size_t colon = body.find(':');
        const std::string which = colon == std::string::npos ? body : body.substr(0, colon);
        current_->only = which == phrase(lane::stand_in) ? lane::stand_in
                         : which == phrase(lane::wine)   ? lane::wine
                                                         : lane::both;
        std::string why = colon == std::string::npos ? std::string() : body.substr(colon + 1);
        why.erase(0, why.find_first_not_of(' '));
        if (current_->only == lane::both || why.empty()) {
            throw line.error(R"(expected "only on stand-in: <why>" or "only under wine: <why>")");
        }
        current_->why = why;
    }

    void entry(const line_reader &line, std::size_t indent) {
        const toks t = line.tokens();
        if (t[0].is("user")) {
            if (!current_->tokens.empty() || !current_->steps.empty())
                throw line.error("users come before tokens and steps");
            current_->users.push_back(parse_user(line, t));
        } else if (t[0].is("token")) {
            if (!current_->steps.empty()) throw line.error("tokens come before the steps");
            token_declaration declared = parse_token(line, t);
            if (!token_names_.insert(declared.name).second) throw line.error("a second token named " + declared.name);
            current_->tokens.push_back(std::move(declared));
        } else if (t[0].is("at")) {
            current_->steps.emplace_back(parse_group_head(line, t));
            open_group_ = &std::get<group>(current_->steps.back());
            group_indent_ = indent;
        } else {
            current_->steps.emplace_back(parse_call(line, t, false));
        }
    }

    std::string source_;
    scenario_table out_;
    std::set<std::string> row_names_;
    std::set<std::string> token_names_;
    row *current_ = nullptr;
    group *open_group_ = nullptr;
    std::size_t group_indent_ = 0;
};

}  // namespace

scenario_table parse_table(const std::string &text, const std::string &source) {
    table_parser parser(source);
    std::istringstream lines(text);
    std::string raw;
    int number = 0;
    while (std::getline(lines, raw)) parser.line(++number, raw);
    return parser.finish();
}

scenario_table read_table(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw table_error("cannot open the scenario table " + path);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t slash = path.find_last_of("/\\");
    scenario_table table = parse_table(bytes, slash == std::string::npos ? path : path.substr(slash + 1));
    table.sha256 = sha256_hex(bytes);
    return table;
}

// ---- The canonical form ---------------------------------------------------------------------

std::string canonical(const call &c) {
    std::string s = c.thread.empty() ? std::string() : c.thread + ": ";
    switch (c.what) {
    case action::set0:
        s += "set0 ";
        if (c.arg == holder::token) {
            s += c.value == 0 ? c.name : c.name + " with low bits " + std::to_string(c.value);
        } else if (c.arg == holder::value) {
            s += std::to_string(c.value);
        } else {
            for (const holder_phrase &h : holder_phrases) {
                if (h.kind == c.arg) s += h.words;
            }
        }
        break;
    case action::restore0:
        s += "restore0";
        break;
    case action::whoaminow0:
        s += "whoaminow0";
        break;
    case action::whoami0:
        s += "whoami0";
        break;
    case action::close:
        s += "close " + c.name;
        break;
    case action::open:
        s += "open " + c.name;
        break;
    case action::drop_privilege:
        s += "drop the impersonate privilege";
        break;
    case action::hide:
        s += "hide " + c.name;
        break;
    case action::unhide:
        s += "unhide";
        break;
    case action::end:
        s += "end";
        break;
    case action::fail:
        s += "fail " + c.name + " with " + std::to_string(c.value);
        if (c.nth != 1) s += " at call " + std::to_string(c.nth);
        if (c.sticky) s += " from then on";
        break;
    }
    if (c.times > 1) s += " (" + std::to_string(c.times) + " times)";
    return s;
}

std::string canonical(const acting &a) {
    switch (a.kind) {
    case acting_kind::self:
        return "self";
    case acting_kind::token:
        return a.token;
    case acting_kind::copy:
        return "copy of " + a.token;
    }
    return {};
}

std::string canonical(const text &t) { return t.literal ? quoted(*t.literal) : "name of " + t.name_of; }

std::string canonical_raised(const std::string &class_name, const std::string &message) {
    return "raises " + class_name + " " + quoted(message);
}

std::string canonical_returns(const std::optional<text> &returned) {
    return "returns " + (returned ? canonical(*returned) : std::string("null"));
}

std::string canonical_prints(const std::vector<std::string> &items) {
    std::string s = "prints ";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : " and ") + items[i];
    return s;
}

}  // namespace wine_test::table
