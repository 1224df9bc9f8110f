#pragma once
// UTF-8 checks and repair for texts that come from outside (paths, query strings, bodies of
// answers, environment variables).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ks::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool valid(std::string_view bytes) noexcept;

// The bytes as text, each ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// web's decoders do).
std::string lossy(std::string_view bytes);

// The code point of the well-formed sequence starting at bytes[i], and i moved past it; none
// (i unchanged) when the sequence there is ill-formed.
std::optional<char32_t> decode(std::string_view bytes, std::size_t& i) noexcept;

// Whether the code point has the Unicode White_Space property.
bool white_space(char32_t c) noexcept;

} // namespace ks::utf8
