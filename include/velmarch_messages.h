// Every text that Velmarch raises or prints, written once for the library and its C++ tests.
//
// Java callers see the messages in the exceptions of set0, restore0 and whoami0; the lines go to
// standard output, each followed by a newline. A %d stands for a Windows error code, in decimal.
// The texts are the library's interface and keep their wording, misspellings included.
#pragma once

namespace velmarch::messages {

// ---- Raised by set0 ---------------------------------------------------------------------------
constexpr char null_holder[] = "the token holder passed to set0 is null";  // a NullPointerException
constexpr char invalid_field[] = "invalid field: impersonationToken";
constexpr char virtual_thread[] = "set0 cannot impersonate on a virtual thread: its carrier thread is shared";
constexpr char thread_kind_unknown[] = "set0 cannot tell whether it runs on a virtual thread";
constexpr char impersonation_failed[] = "Couldn't impersonate the user %d";
constexpr char set0_fallback_failed[] = "Couldnt SetThreadToken or ImpersonateLoggedOnUser %d";
constexpr char not_recorded[] = "Couldn't record the access token in the thread's history %d";

// ---- Raised by restore0 -----------------------------------------------------------------------
constexpr char restore_failed[] = "Couldn't restore user impersonation %d";
constexpr char restore0_fallback_failed[] = "Couldnt SetThreadToken or ImpersonateLoggedOnUser (%d) in restore0";
constexpr char revert_failed[] = "Couldn't revert to self %d";
constexpr char history_unreadable[] = "Couldn't read the thread's history %d";

// ---- Raised by duplicate0 and close0, for owned tokens; printed as they are when
// UnsupportedOperationException cannot be found ------------------------------------------------
constexpr char duplicate_failed[] = "Couldn't duplicate the access token handle %d";
constexpr char close_failed[] = "Couldn't close the access token handle %d";

// ---- Printed instead when UnsupportedOperationException cannot be found -----------------------
constexpr char set0_failure_line[] = "Couldn't set the thread's access token";
constexpr char restore0_failure_line[] = "Bad scene in Velmarch_restore";

// ---- Printed when a thread's history grows ----------------------------------------------------
constexpr char growth_line[] = "Allocating a larger stack to prevent overflow";

// ---- Printed by whoaminow0 when it cannot name the user, raised by whoami0 --------------------
constexpr char no_thread_token[] = "No thread token %d";  // whoaminow0 prints the process's user next
constexpr char no_token_at_all[] = "Couldnt open thread or process token %d";
constexpr char user_unreadable[] = "Couldnt GetTokenInformation %d";
constexpr char sid_unmapped[] = "Couldnt LookupAccountSid %d";

// ---- Raised by the natives that ask about or open the calling thread's token -------------------
constexpr char thread_token_unknown[] = "Couldn't tell whether the thread acts under a token %d";
constexpr char thread_token_unopened[] = "Couldn't open the thread's token %d";
constexpr char process_token_unopened[] = "Couldn't open the process's token %d";

}  // namespace velmarch::messages
