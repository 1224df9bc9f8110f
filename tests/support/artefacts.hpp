#pragma once
// Where tests keep what they leave behind for a person to look at (screenshots).
#include <filesystem>

namespace ks::test {

// KS_ARTEFACTS, else <build_dir>/artefacts; created when missing.
std::filesystem::path artefacts_dir(const std::filesystem::path& build_dir);

} // namespace ks::test
