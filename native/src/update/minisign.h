#pragma once
// Verification of minisign signatures (Ed25519), the form releases are signed in.
#include <string>

#include "platform/result.h"

namespace qox::update {

/// Checks `signature_text` (the whole .minisig file: untrusted comment,
/// signature, trusted comment, global signature) over `data` against
/// `public_key_text` (the .pub file's two lines, or only its key line).
/// Both the prehashed ("ED", BLAKE2b-512) and the plain ("Ed") forms are
/// accepted; the trusted comment's signature is always checked. The error
/// names what did not match.
Status verify_minisign(const std::string& data, const std::string& signature_text,
                       const std::string& public_key_text);

/// Standard base64 decoding; nothing on bad input.
std::optional<std::string> base64_decode(const std::string& text);

}  // namespace qox::update
