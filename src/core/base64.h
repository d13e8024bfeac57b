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

}  // namespace pixtrove
