// The body of POST /v1/chrome/send through the bridge's checks.
#include <ks/base/json.hpp>
#include <ks/local/chrome.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ks::local::chrome::Bridge bridge;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = ks::json::parse(text, {.duplicates = ks::json::Duplicates::LastWins, .allow_bom = true});
    if (!parsed) return 0;
    // Whatever was read can be written again: its depth is bounded.
    (void)ks::json::compact(*parsed);
    // No link exists: nothing may ever count as sent.
    if (ks::local::chrome::send_to_chrome(bridge, *parsed) == ks::local::chrome::SendOutcome::Sent) std::abort();
    return 0;
}
