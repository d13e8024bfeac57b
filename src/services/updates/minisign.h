#pragma once
// Minisign signatures of update packages, checked with OpenSSL: Ed25519 over the
// file ("Ed", legacy) or over its BLAKE2b-512 digest ("ED"), the key id, and the
// global signature over the trusted comment.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file (comment line, key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The form the build carries: Base64 of that file's text.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_text);
// The text of a .minisig file (four lines).
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// The value after "version:" in a trusted comment (tokens split at white space).
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

// BLAKE2b-512 of a stream fed in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(const void* data, std::size_t size);
  std::array<unsigned char, 64> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks the key id, the signature over the regular file open as `fd` (its whole
// content from the start, whatever the descriptor's offset: hashed in pieces for
// "ED", mapped for "Ed") and the global signature. The caller unpacks from the same
// descriptor, so the bytes checked are the bytes used. Fails with a text naming
// what did not match.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, int fd);

}  // namespace pixtrove
