// The body of POST /v1/model-credential as the local API reads it.
#include <ks/base/json.hpp>
#include <ks/local/grant.hpp>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool repeated = false;
    auto parsed =
        ks::json::parse(text, {.duplicates = ks::json::Duplicates::LastWins, .allow_bom = true, .repeated = &repeated});
    if (!parsed) return 0;
    if (auto ask = ks::local::read_ask(*parsed)) (void)ks::local::is_session_id(ask->session);
    return 0;
}
