#include "stdout_capture.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "check.h"
#include "token_fixture.h"

namespace wine_test {

stdout_capture::stdout_capture() {
    std::fflush(stdout);
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) {
        fail("stdout_capture: CreatePipe", "a pipe", error_text(GetLastError()));
        ExitProcess(1);
    }
    read_end_.reset(read_end);
    // The runtime's descriptor owns the write end from here on, and _dup2 gives descriptor 1 a copy.
    const int pipe_fd = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_TEXT);
    saved_stdout_ = _dup(1);
    if (pipe_fd < 0 || saved_stdout_ < 0 || _dup2(pipe_fd, 1) != 0) {
        fail("stdout_capture", "standard output moved to a pipe", "the runtime's descriptors refused");
        ExitProcess(1);
    }
    _close(pipe_fd);
}

stdout_capture::~stdout_capture() {
    std::fflush(stdout);
    _dup2(saved_stdout_, 1);
    _close(saved_stdout_);
}

std::string stdout_capture::take() {
    std::string bytes;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(read_end_.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!ReadFile(read_end_.get(), chunk.data(), available, &got, nullptr) || got == 0) break;
        bytes.append(chunk, 0, got);
    }
    // Exactly the runtime's text mode undone: a "\r" the library printed itself stays.
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    return text;
}

}  // namespace wine_test
