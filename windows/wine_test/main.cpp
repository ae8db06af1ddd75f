// The wine test program. `velmarch_wine_test <scenario>` runs the scenario in a child process of its
// own (`--child <scenario>`), whose standard output is a pipe: the parent compares what arrived there
// with the lines the scenario expects of the library, and the child's exit code with the one it
// expects. `--list` names the scenarios. Exit codes: 0 passed, 1 failed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "scenarios.h"
#include "tokens.h"

namespace wine_test {
namespace {

const scenario *find_scenario(const char *name) {
    for (const scenario &s : all_scenarios()) {
        if (std::strcmp(s.name, name) == 0) return &s;
    }
    return nullptr;
}

std::wstring program_path() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return {path, length};
}

std::wstring widen(const char *text) {
    std::wstring out;
    for (; *text != '\0'; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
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

// Runs `--child <name>` with standard output a pipe, standard error ours, and no standard input.
bool run_child(const scenario &s, child_outcome &outcome) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherited, 0)) {
        fail(std::string(s.name) + ": CreatePipe", "a pipe", error_text(GetLastError()));
        return false;
    }
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    unique_handle output(read_end);
    unique_handle child_output(write_end);
    unique_handle input(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr));
    unique_handle errors(inheritable_copy(GetStdHandle(STD_ERROR_HANDLE)));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = child_output.get();
    startup.hStdError = errors.get();
    const std::wstring program = program_path();
    std::wstring command = L"\"" + program + L"\" --child " + widen(s.name);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        fail(std::string(s.name) + ": CreateProcessW", "a child process", error_text(GetLastError()));
        return false;
    }
    unique_handle process(child.hProcess);
    unique_handle thread(child.hThread);
    child_output.reset();  // so that the pipe ends when the child's copies do

    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) outcome.output.append(buffer, got);
    if (WaitForSingleObject(process.get(), 300000) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        fail(std::string(s.name) + ": the child", "ended within 5 minutes", "still running");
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

void compare_output(const scenario &s, const std::string &expected, const std::string &seen) {
    if (expected == seen) return;
    const std::vector<std::string> want = lines_of(expected);
    const std::vector<std::string> got = lines_of(seen);
    std::size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    const std::string line = std::to_string(i + 1);
    fail(std::string(s.name) + ": the library's standard output, line " + line + " (of " + std::to_string(want.size()) +
             " expected, " + std::to_string(got.size()) + " seen)",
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

int run_parent(const scenario &s) {
    child_outcome outcome{};
    if (!run_child(s, outcome)) return 1;
    expect_equal(std::string(s.name) + ": the child's exit code", static_cast<long long>(s.expected_exit_code),
                 static_cast<long long>(outcome.exit_code));
    compare_output(s, s.expected_output(), from_text_mode(outcome.output));
    if (fault_count() != 0) return 1;
    std::printf("PASS %s\n", s.name);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: velmarch_wine_test <scenario> | --list\n");
    return 2;
}

}  // namespace
}  // namespace wine_test

int main(int argc, char **argv) {
    using namespace wine_test;
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const scenario &s : all_scenarios()) std::printf("%s\n", s.name);
        return 0;
    }
    const bool child = argc == 3 && std::strcmp(argv[1], "--child") == 0;
    if (!child && argc != 2) return usage();
    const scenario *s = find_scenario(argv[child ? 2 : 1]);
    if (s == nullptr) {
        std::fprintf(stderr, "no scenario named %s; --list names them\n", argv[child ? 2 : 1]);
        return 2;
    }
    if (!child) return run_parent(*s);
    s->run();
    return fault_count() == 0 ? 0 : 1;
}
