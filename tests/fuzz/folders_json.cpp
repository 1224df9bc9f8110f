// folders.json as the store reads it, and the written form read back.
#include <ks/local/folders.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto list = ks::local::parse_folders(text);
    if (!list) return 0;
    // Whatever reads must write and read back to the same list.
    auto written = ks::local::folders_text(*list);
    if (!written) std::abort(); // read bindings are always text
    auto again = ks::local::parse_folders(*written);
    if (!again || *again != *list) std::abort();
    return 0;
}
