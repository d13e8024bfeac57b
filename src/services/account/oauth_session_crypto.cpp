/*
 * Turns the per-user key into an AES key and uses it to encrypt and decrypt the session text. The
 * key passes through HMAC-SHA-256 with a fixed label, Base64 and scrypt; the same user key
 * therefore gives the same session key each time. Encryption puts a fresh random IV before the
 * ciphertext and encodes both as Base64, and decryption undoes these steps in reverse, checking
 * encoding and lengths before the cipher runs.
 */
#include "services/account/oauth_session_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "core/base64.h"
#include "core/utf8.h"

namespace pixtrove {
namespace {

constexpr std::size_t kIvSize = 16;
constexpr std::size_t kBlock = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest entry off OpenSSL's per-thread error queue, so a second call reports the next
// entry or "unknown error".
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

std::string session_passphrase(const UserKey& user_key) {
  // A label-bound digest of the user key, so the passphrase is useless for the
  // key's other purposes.
  static constexpr std::string_view kLabel = "pixtrove oauth-session passphrase";
  unsigned char digest[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), user_key.data(), static_cast<int>(user_key.size()),
       reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), digest, &length);
  // The 32 digest bytes become 44 characters of text.
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

SessionKey derive_session_key(const UserKey& user_key) {
  const std::string passphrase = session_passphrase(user_key);
  SessionKey key{};
  // 32 MiB covers the 16 MiB table the parameters need.
  EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(kSessionScryptSalt),
                 std::strlen(kSessionScryptSalt), kSessionScryptN, kSessionScryptR, kSessionScryptP,
                 32ull << 20, key.data(), key.size());
  OPENSSL_cleanse(const_cast<char*>(passphrase.data()), passphrase.size());
  return key;
}

// The round trip catches spare bits that a decoder may ignore: "QR==" could decode to "A", but "A"
// encodes as "QQ==", so the text is refused.
std::optional<std::string> strict_base64_decode(std::string_view text) {
  auto decoded = base64_decode(text);
  // Canonical means the text is exactly what encoding the bytes gives back.
  if (!decoded || base64_encode(*decoded) != text) return std::nullopt;
  return decoded;
}

Result<std::string> encrypt_session_payload(const SessionKey& key, std::string_view plaintext) {
  unsigned char iv[kIvSize];
  if (RAND_bytes(iv, sizeof iv) != 1) return AppError::other("cipher init: " + openssl_error_text());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv) != 1) {
    return AppError::other("cipher init: " + openssl_error_text());
  }
  std::string out(reinterpret_cast<const char*>(iv), kIvSize);
  // Padding adds 1 to 16 bytes, so one extra block is enough room. A plaintext of 20 bytes gives
  // 32 bytes of ciphertext, 48 with the IV; one of 16 bytes also grows to 32.
  out.resize(kIvSize + plaintext.size() + kBlock);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kIvSize;
  int written = 0, final_written = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &final_written) != 1) {
    return AppError::other("encrypt failed: " + openssl_error_text());
  }
  out.resize(kIvSize + static_cast<std::size_t>(written + final_written));
  return base64_encode(out);
}

Result<std::string> decrypt_session_payload(const SessionKey& key, std::string_view file_text) {
  // Blanks around the text, such as a final newline, have to go first, since the strict decoding
  // would refuse them.
  const std::string_view text = trim_unicode_white_space(file_text);
  auto data = strict_base64_decode(text);
  if (!data) return AppError::other("invalid oauth session encoding: not canonical standard Base64");
  // Exactly 16 bytes is an IV with no ciphertext. Even an empty plaintext encrypts to one full
  // block of padding, so valid data has at least 32 bytes.
  if (data->size() <= kIvSize) return AppError::other("encrypted oauth session payload is too short");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), bytes) != 1) {
    return AppError::other("cipher init: " + openssl_error_text());
  }
  const std::size_t cipher_size = data->size() - kIvSize;
  if (cipher_size % kBlock != 0) return AppError::other("decrypt failed: length is not a whole number of blocks");
  std::string plain(cipher_size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0, final_written = 0;
  if (EVP_DecryptUpdate(ctx.get(), dst, &written, bytes + kIvSize, static_cast<int>(cipher_size)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &final_written) != 1) {
    // Emptying the queue keeps this failure's entries from being reported by a later
    // openssl_error_text() call on the same thread.
    ERR_clear_error();
    return AppError::other("decrypt failed: bad padding");
  }
  // The padding is removed in the final step, so the text is 1 to 16 bytes shorter than the
  // ciphertext.
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

}  // namespace pixtrove
