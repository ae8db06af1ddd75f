// The natives that ask about and open the calling thread's token, under wine: what the pool guard
// and the carried context rely on, against wine's own token functions.
#pragma once

namespace wine_test {

// A process scenario: impersonating0, openThreadToken0 and openProcessToken0 as
// the thread acts as itself, under a token and under an anonymous one; the handles they give put
// the same identity into effect on another thread.
void run_thread_token_natives();

}  // namespace wine_test
