// identity0 under wine, checked against wine's own functions; a scenario of process_scenarios().
#pragma once

namespace wine_test {

// The SID and account identity0 gives, for the process and for a thread under copies of the
// process's token at each level, against ConvertSidToStringSidW and LookupAccountSidW.
void run_identity();

}  // namespace wine_test
