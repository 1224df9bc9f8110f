#pragma once
// What a fuzz target does when its own harness fails (a socket that cannot be made, a server
// that cannot be reached, a folder that cannot be written): that is no finding. It says what
// failed and ends with a status of its own, which run.sh and the test command's driver report
// apart from a finding; _exit, so that libFuzzer's exit hook does not save the input as a crash.
#include <sysexits.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string_view>

namespace ks::fuzz {

inline constexpr int harness_failure_status = EX_OSERR; // 71, which run.sh looks for

[[noreturn]] inline void harness_failed(std::string_view what, int error = 0) {
    std::cerr << "fuzz harness failure (not a finding): " << what;
    if (error != 0) std::cerr << ": " << std::strerror(error);
    std::cerr << std::endl;
    ::_exit(harness_failure_status);
}

} // namespace ks::fuzz
