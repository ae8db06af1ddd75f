// How the wine scenarios report a fault: one line on standard error that names the case, what was
// expected and what was seen. Standard output is left to the library, whose lines are compared.
#pragma once

#include <string>

namespace wine_test {

// Records a fault of the running scenario; safe from any thread.
void fail(const std::string &where, const std::string &expected, const std::string &seen);

// The number of faults recorded so far in this process.
int fault_count();

// Writes a note (not a fault) on standard error, e.g. why a scenario is skipped.
void note(const std::string &text);

void expect_equal(const std::string &where, const std::string &expected, const std::string &seen);
void expect_equal(const std::string &where, long long expected, long long seen);

// The bytes in quotes, as the scenario table's outcomes write them: printable ASCII as it is,
// except that " and \ are escaped, and every other byte (a newline too, so that a missing one
// shows; also ; [ and ], which CMake's lists take apart) as \xNN.
std::string quoted(const std::string &bytes);

}  // namespace wine_test
