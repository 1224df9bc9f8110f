#pragma once
// Whole files as bytes, for tests that look at what the code under test wrote.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ks::test {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace ks::test
