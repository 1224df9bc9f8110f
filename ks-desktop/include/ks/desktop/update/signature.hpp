#pragma once
// The signature check of a downloaded update: a minisign signature (prehashed "ED" or legacy
// "Ed") made with the updater's key, whose trusted comment names the version it was signed for.
#include "ks/desktop/update/error.hpp"

#include <span>
#include <string_view>

namespace ks::desktop::update {

// Checks `bytes` against the signature text (base64 of a minisign signature file) with the
// public key (base64 of a minisign public-key file), then the signed version against the
// announced one. Nothing on success, else the failure.
Result<void> verify_signature(std::span<const unsigned char> bytes, std::string_view signature,
                              std::string_view announced_version, std::string_view pubkey, bool require_signed_version);

} // namespace ks::desktop::update
