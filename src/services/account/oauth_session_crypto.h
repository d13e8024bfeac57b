#pragma once
// The session file's protection: Base64 of (IV ‖ AES-256-CBC ciphertext) with a key
// from scrypt. The scrypt passphrase comes from the per-user key (core/user_key.h),
// so no built-in secret protects the session.
#include <array>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/user_key.h"

namespace pixtrove {

using SessionKey = std::array<unsigned char, 32>;

// scrypt parameters of the session key: N = 2^14, r = 8, p = 1, 32 bytes.
inline constexpr std::uint64_t kSessionScryptN = 16384;
inline constexpr std::uint64_t kSessionScryptR = 8;
inline constexpr std::uint64_t kSessionScryptP = 1;
inline constexpr const char* kSessionScryptSalt = "pxsv";

// The scrypt passphrase that the user key stands for (text, never logged).
std::string session_passphrase(const UserKey& user_key);
SessionKey derive_session_key(const UserKey& user_key);

Result<std::string> encrypt_session_payload(const SessionKey& key, std::string_view plaintext);
Result<std::string> decrypt_session_payload(const SessionKey& key, std::string_view file_text);

// Standard alphabet, canonical '=' padding, zero bits after the data; anything
// else gives nothing.
std::optional<std::string> strict_base64_decode(std::string_view text);

}  // namespace pixtrove
