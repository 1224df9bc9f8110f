/*
 * Resolves the artefacts folder: KS_ARTEFACTS when set and not empty, else the build folder's
 * artefacts, created when missing.
 */
#include "artefacts.hpp"

#include <cstdlib>

namespace ks::test {

std::filesystem::path artefacts_dir(const std::filesystem::path& build_dir) {
    const char* dir = std::getenv("KS_ARTEFACTS");
    std::filesystem::path path = dir && *dir ? std::filesystem::path(dir) : build_dir / "artefacts";
    std::filesystem::create_directories(path);
    return path;
}

} // namespace ks::test
