#include "worker_thread.h"

#include "check.h"

namespace wine_test {
namespace {

constexpr DWORD timeout_ms = 120000;

}  // namespace

worker_thread::worker_thread(std::string name, const velmarch_library &library, token_fixture &tokens)
    : name_(std::move(name)),
      library_(library),
      tokens_(tokens),
      go_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      done_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    thread_.reset(CreateThread(nullptr, 0, main, this, 0, nullptr));
    if (!thread_.is_open() || !go_.is_open() || !done_.is_open()) {
        fail("thread " + name_, "a thread and its two events", error_text(GetLastError()));
        ExitProcess(1);
    }
}

worker_thread::~worker_thread() { end(); }

DWORD WINAPI worker_thread::main(LPVOID self) {
    auto &me = *static_cast<worker_thread *>(self);
    step_runner runner(me.library_, me.tokens_);  // on this thread, whose JNIEnv it is
    for (;;) {
        WaitForSingleObject(me.go_.get(), INFINITE);
        if (me.stopping_) return 0;
        me.work_(runner);
        SetEvent(me.done_.get());
    }
}

void worker_thread::start(std::function<void(step_runner &)> work) {
    if (ended_) {
        fail("thread " + name_, "a thread that has not ended", "it has ended");
        ExitProcess(1);
    }
    work_ = std::move(work);
    SetEvent(go_.get());
}

void worker_thread::wait() {
    if (WaitForSingleObject(done_.get(), timeout_ms) != WAIT_OBJECT_0) {
        fail("thread " + name_, "its work done within " + std::to_string(timeout_ms / 1000) + " s", "not done");
        ExitProcess(1);
    }
}

void worker_thread::end() {
    if (ended_) return;
    ended_ = true;
    stopping_ = true;
    SetEvent(go_.get());
    if (WaitForSingleObject(thread_.get(), timeout_ms) != WAIT_OBJECT_0) {
        fail("thread " + name_, "ended within " + std::to_string(timeout_ms / 1000) + " s", "still running");
        ExitProcess(1);
    }
}

}  // namespace wine_test
