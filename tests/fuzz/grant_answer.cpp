// The organization's grant answer, and the date-time written back from it.
#include <ks/local/grant.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto granted = ks::local::read_granted(text);
    if (auto t = ks::local::DateTime::parse(text)) {
        // What is written reads back as the same instant and offset.
        auto again = ks::local::DateTime::parse(t->format());
        if (!again || *again != *t) std::abort();
        (void)t->later_than(std::chrono::system_clock::now(), std::chrono::seconds(60)); // run for its faults only
    }
    if (!granted) return 0;
    auto json = ks::local::granted_json(*granted);
    auto back = ks::local::read_granted(json);
    if (!back || back->credential != granted->credential || !(back->expires_at == granted->expires_at)) std::abort();
    return 0;
}
