#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding).
#include <optional>
#include <string>
#include <string_view>

namespace pixtrove {

std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of four, padding only at the
// end. Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// Canonical only: the standard alphabet, "=" padding required, no white space, and
// the unused bits of the last symbol zero. The fault describes the first problem,
// e.g. "invalid symbol 0x0a at offset 76".
struct Base64Decoded {
  std::optional<std::string> bytes;
  std::string fault;  // empty when decoded
};
Base64Decoded base64_decode_canonical(std::string_view text);

}  // namespace pixtrove
