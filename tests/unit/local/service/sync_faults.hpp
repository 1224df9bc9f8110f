#pragma once
// Failures of fsync on demand, for the moments of a file write that a test cannot otherwise
// make fail: this program's own fsync stands in for the C library's (sync_faults.cpp).
namespace sync_faults {

enum class Fail { Nothing, Files, Folders };

// Until the guard ends, fsync of regular files or of folders fails with EIO.
class Guard {
public:
    explicit Guard(Fail what);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

} // namespace sync_faults
