#include "sync_faults.hpp"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>

namespace sync_faults {
namespace {
std::atomic<Fail> failing{Fail::Nothing};
} // namespace

Guard::Guard(Fail what) {
    failing = what;
}
Guard::~Guard() {
    failing = Fail::Nothing;
}

} // namespace sync_faults

// Calls from the program's code (the static ks-base included) bind to this definition.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    const auto what = sync_faults::failing.load();
    if (what != sync_faults::Fail::Nothing) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && (what == sync_faults::Fail::Folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}
