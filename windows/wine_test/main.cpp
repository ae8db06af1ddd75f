// The wine test program. `velmarch_wine_test --rows <scenarios.json> [--outcomes <folder>] <name>`
// runs the row of the scenario table (the JSON the build writes of it), or the scenario of
// process_scenarios.h, of that name in a child process of its own (`--child`), whose standard
// output is a pipe: the parent compares what arrived there with the lines the scenario expects, and
// the child's exit code with the one it expects. A row's child writes what it saw to
// <folder>/<name>.txt. `--list` names the rows this lane runs and the other scenarios, once every
// row has been read. Exit codes: 0 passed, 1 failed, 2 misused.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "process_scenarios.h"
#include "row_runner.h"
#include "scenario_rows.h"
#include "token_fixture.h"

namespace wine_test {
namespace {

struct arguments {
    std::string rows;
    std::string outcomes;
    std::string name;
    bool list = false;
    bool child = false;
};

bool parse_arguments(int argc, char **argv, arguments &out) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--rows" || arg == "--outcomes") && i + 1 < argc) {
            (arg == "--rows" ? out.rows : out.outcomes) = argv[++i];
        } else if (arg == "--list") {
            out.list = true;
        } else if (arg == "--child") {
            out.child = true;
        } else if (arg.rfind("--", 0) != 0 && out.name.empty()) {
            out.name = arg;
        } else {
            return false;
        }
    }
    return !out.rows.empty() && (out.list != !out.name.empty());
}

const process_scenario *find_process_scenario(const std::string &name) {
    for (const process_scenario &s : process_scenarios()) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

const table::row *find_row(const table::scenario_table &t, const std::string &name) {
    for (const table::row &r : t.rows) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

std::wstring program_path() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return {path, length};
}

std::wstring widen(const std::string &text) {
    std::wstring out;
    for (const char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

HANDLE inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

struct child_outcome {
    std::string output;
    DWORD exit_code;
};

// Runs the child with standard output a pipe, standard error ours, and no standard input.
bool run_child(const arguments &args, child_outcome &outcome) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) {
        fail(args.name + ": CreatePipe", "a pipe", error_text(GetLastError()));
        return false;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const unique_handle output(read_end);
    unique_handle child_output(write_end);
    const unique_handle input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr));
    const unique_handle errors(inheritable_copy(GetStdHandle(STD_ERROR_HANDLE)));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = child_output.get();
    startup.hStdError = errors.get();
    const std::wstring program = program_path();
    std::wstring command = L"\"" + program + L"\" --child --rows \"" + widen(args.rows) + L"\"";
    if (!args.outcomes.empty()) command += L" --outcomes \"" + widen(args.outcomes) + L"\"";
    command += L" " + widen(args.name);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        fail(args.name + ": CreateProcessW", "a child process", error_text(GetLastError()));
        return false;
    }
    const unique_handle process(child.hProcess);
    const unique_handle thread(child.hThread);
    child_output.reset();  // so that the pipe ends when the child's copies do

    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) outcome.output.append(buffer, got);
    if (WaitForSingleObject(process.get(), 300000) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        fail(args.name + ": the child", "ended within 5 minutes", "still running");
        return false;
    }
    GetExitCodeProcess(process.get(), &outcome.exit_code);
    return true;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

void compare_output(const std::string &name, const std::string &expected, const std::string &seen) {
    if (expected == seen) return;
    const std::vector<std::string> want = lines_of(expected);
    const std::vector<std::string> got = lines_of(seen);
    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    const std::string line = std::to_string(i + 1);
    fail(name + ": the child's standard output, line " + line + " (of " + std::to_string(want.size()) + " expected, " +
             std::to_string(got.size()) + " seen)",
         i < want.size() ? quoted(want[i]) : "no more lines", i < got.size() ? quoted(got[i]) : "no more lines");
}

// The C runtime writes standard output in text mode, so each "\n" printed reaches the pipe as
// "\r\n". Undoing exactly that leaves what was printed; a "\r" printed by the library stays.
std::string from_text_mode(const std::string &bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

// A row's child captures what the library prints step by step, so nothing reaches the parent.
int run_parent(const arguments &args, const std::string &expected_output, DWORD expected_exit_code) {
    child_outcome outcome{};
    if (!run_child(args, outcome)) return 1;
    expect_equal(args.name + ": the child's exit code", static_cast<long long>(expected_exit_code),
                 static_cast<long long>(outcome.exit_code));
    compare_output(args.name, expected_output, from_text_mode(outcome.output));
    if (fault_count() != 0) return 1;
    std::printf("PASS %s\n", args.name.c_str());
    return 0;
}

int run(const arguments &args) {
    table::scenario_table t;
    try {
        t = table::read_table(args.rows);
    } catch (const table::table_error &e) {
        std::fprintf(stderr, "FAIL the scenario rows: %s\n", e.what());
        return 1;
    }
    if (args.list) {
        for (const table::row &r : t.rows) {
            if (r.runs_here) std::printf("%s\n", r.name.c_str());
        }
        for (const process_scenario &s : process_scenarios()) std::printf("%s\n", s.name);
        return 0;
    }
    const process_scenario *s = find_process_scenario(args.name);
    const table::row *r = find_row(t, args.name);
    if (s == nullptr && (r == nullptr || !r->runs_here)) {
        std::fprintf(stderr, "no scenario or row for this lane named %s; --list names them\n", args.name.c_str());
        return 2;
    }
    if (!args.child)
        return run_parent(args, s != nullptr ? s->expected_output() : std::string(),
                          s != nullptr ? s->expected_exit_code : 0);
    if (s != nullptr) {
        s->run();
    } else {
        run_row(t, *r, args.outcomes.empty() ? std::string() : args.outcomes + "/" + r->name + ".txt");
    }
    return fault_count() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace wine_test

int main(int argc, char **argv) {
    wine_test::arguments args;
    if (!wine_test::parse_arguments(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: velmarch_wine_test --rows <scenarios.json> [--outcomes <folder>] (<name> | --list)\n");
        return 2;
    }
    return wine_test::run(args);
}
