#pragma once
// UTF-8 checks and repair for texts that come from outside (paths, query strings, bodies of
// answers, environment variables).
#include <string>
#include <string_view>

namespace ks::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool valid(std::string_view bytes) noexcept;

// The bytes as text, each ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// web's decoders do).
std::string lossy(std::string_view bytes);

} // namespace ks::utf8
