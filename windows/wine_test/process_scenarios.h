// The wine scenarios that are not rows of the table, because they need what a row cannot say: the
// process ended abruptly, thousands of threads and the heap they leave, the loader's slots, a
// second load of the library. Each runs in a child process of its own; the parent compares what
// reached the child's standard output, exactly, and its exit code.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace wine_test {

struct process_scenario {
    const char *name;
    void (*run)();                     // in the child; faults go through check.h
    std::string (*expected_output)();  // in the parent: the library's lines, exactly
    DWORD expected_exit_code;          // 0, or the code a scenario that terminates itself uses
};

const std::vector<process_scenario> &process_scenarios();

}  // namespace wine_test
