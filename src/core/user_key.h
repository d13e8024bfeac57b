#pragma once
// One random key per user, kept in a 0600 file of the data directory, that protects
// the secrets the program must keep in its files (the proxy password, the session
// passphrase). There is no built-in key: without the file nothing can be unprotected.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

inline constexpr const char* kUserKeyFileName = "user.key";

using UserKey = std::array<unsigned char, 32>;

std::filesystem::path user_key_path(const std::filesystem::path& data_dir);

// The key in the file, or nothing when the file does not exist. A file that is
// there but is not a key of ours (wrong size, not a regular file, another owner) is
// an error and stays as it is.
Result<std::optional<UserKey>> load_user_key(const std::filesystem::path& key_file);

// As load_user_key, but a missing file is created once with fresh random bytes. Two
// processes creating it at the same moment end up with the same key.
Result<UserKey> load_or_create_user_key(const std::filesystem::path& key_file);

// AES-256-GCM with a fresh nonce, as standard Base64 text.
Result<std::string> protect_secret(const UserKey& key, std::string_view clear);
// The clear text, or nothing when `text` is not a secret protected with this key.
std::optional<std::string> unprotect_secret(const UserKey& key, std::string_view text);

}  // namespace pixtrove
