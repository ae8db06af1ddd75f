// The wine scenarios. Each runs in a child process of its own whose standard output is a pipe that
// the parent reads: what the library printed is compared exactly, and the child's own checks report
// on standard error and through its exit code.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace wine_test {

struct scenario {
    const char *name;
    void (*run)();                     // in the child; faults go through check.h
    std::string (*expected_output)();  // in the parent: the library's lines, exactly
    DWORD expected_exit_code;          // 0, or the code a scenario that terminates itself uses
};

const std::vector<scenario> &all_scenarios();

}  // namespace wine_test
