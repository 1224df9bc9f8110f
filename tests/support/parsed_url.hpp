#pragma once
// A URL the test writes out as text, parsed; a text that is not a URL fails the test loudly.
#include <ks/base/url.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace ks::test {

inline ks::url::Url url(std::string_view text) {
    auto parsed = ks::url::Url::parse(text);
    if (!parsed) throw std::invalid_argument("not a URL: " + std::string(text));
    return *parsed;
}

} // namespace ks::test
