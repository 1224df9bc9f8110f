#pragma once
// A BROWSER program for tests: it appends each argument it is started with to a record, one
// per line, and ends at once. Programs that run side by side may append in any order.
#include "file_contents.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace ks::test {

class RecordingBrowser {
public:
    // Writes the program into the folder, which must exist.
    explicit RecordingBrowser(const std::filesystem::path& folder)
        : program_(folder / "browser"), record_(folder / "browser.record") {
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record_.string() << "'\n";
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }

    // The value for BROWSER.
    const std::filesystem::path& program() const { return program_; }
    const std::filesystem::path& record() const { return record_; }
    // Everything recorded so far.
    std::string text() const { return read_file(record_); }
    // How many addresses were recorded so far.
    std::size_t launches() const {
        const auto all = text();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    }

private:
    std::filesystem::path program_;
    std::filesystem::path record_;
};

} // namespace ks::test
