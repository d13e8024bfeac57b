/*
 * Keeps a random key in a file of the user and uses it to turn secrets into authenticated Base64
 * text and back. load_or_create_user_key loads, creates the file if it is missing, then loads
 * again, so the key it returns is the one on disk. protect_secret and unprotect_secret share one
 * byte layout and must change together, or stored secrets become unreadable. Loading and
 * encrypting report errors, whereas a failed decryption gives just an empty optional.
 */
#include "core/user_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/base64.h"
#include "platform/atomic_file.h"

namespace pixtrove {
namespace {

// Layout of a protected secret: version, nonce, cipher text, tag.
constexpr unsigned char kFormatVersion = 1;
// OpenSSL's default nonce length for GCM, which is why neither direction sets a length on the
// context; another size would need that extra call in both.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

AppError io_error(const std::filesystem::path& file, const std::string& what) {
  return AppError::io(what + ": " + file.string());
}

// The key appears whole or not at all, and an existing key file is never replaced
// (a concurrent creator wins; its key is the one read back).
Status create_key_file(const std::filesystem::path& key_file) {
  UserKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return AppError::other("No random bytes for the user key");
  }
  return platform::write_file_atomically(
      key_file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), platform::IfExists::Keep);
}

}  // namespace

std::filesystem::path user_key_path(const std::filesystem::path& data_dir) {
  return data_dir / kUserKeyFileName;
}

Result<std::optional<UserKey>> load_user_key(const std::filesystem::path& key_file) {
  // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link; links
  // among the parent folders are still followed.
  FdCloser fd{::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ENOENT) return std::optional<UserKey>{};
    if (errno == ELOOP) return io_error(key_file, "The user key file is a symbolic link");
    return AppError::from_errno(errno);
  }
  struct stat st {};
  // The checks question the open descriptor, not the path, so they concern the very file that is
  // read below even if the name is given to another file meanwhile.
  if (::fstat(fd.fd, &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return io_error(key_file, "The user key file is not a file of this user");
  }
  if (st.st_size != static_cast<off_t>(sizeof(UserKey))) {
    return io_error(key_file, "The user key file is damaged");
  }
  // Access for group or others is taken away: 0644 & 077 is 044, not zero, so the mode becomes
  // 0600.
  if ((st.st_mode & 077) != 0) ::fchmod(fd.fd, 0600);
  UserKey key{};
  std::size_t got = 0;
  // A read may deliver fewer bytes than asked, so the loop goes on at the offset reached. End of
  // file before 32 bytes means the file shrank after the size check and counts as damage.
  while (got < key.size()) {
    auto n = ::read(fd.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return io_error(key_file, "The user key file is damaged");
    got += static_cast<std::size_t>(n);
  }
  return std::optional<UserKey>{key};
}

Result<UserKey> load_or_create_user_key(const std::filesystem::path& key_file) {
  auto existing = load_user_key(key_file);
  if (!existing) return existing.error();
  // The outer dereference opens the Result, the inner one the optional; an empty optional means
  // there is no file yet.
  if (*existing) return **existing;
  if (auto created = create_key_file(key_file); !created) return created.error();
  auto loaded = load_user_key(key_file);
  if (!loaded) return loaded.error();
  // The file can be removed between its creation and this second load; that is reported, not
  // retried.
  if (!*loaded) return io_error(key_file, "The user key file vanished");
  return **loaded;
}

Result<std::string> protect_secret(const UserKey& key, std::string_view clear) {
  // GCM cipher text is as long as the clear text, so a 5-byte secret takes 1 + 12 + 5 + 16 = 34
  // bytes before Base64.
  std::string out(1 + kNonceSize + clear.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kFormatVersion;
  unsigned char* nonce = bytes + 1;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + clear.size();
  // GCM must not use a nonce twice with one key, so each call draws a new one; the same secret
  // therefore gives different text each time.
  if (RAND_bytes(nonce, kNonceSize) != 1) return AppError::other("No random bytes for a nonce");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int final_len = 0;
  // The order matters: the tag exists only after the final step. A null context or a failing call
  // stops the chain.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + len, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return AppError::other("Secret encryption failed");
  return base64_encode(out);
}

std::optional<std::string> unprotect_secret(const UserKey& key, std::string_view text) {
  auto decoded = base64_decode(text);
  // The minimum is 29 bytes, an empty secret. Without this check the subtraction for cipher_size
  // could wrap around.
  if (!decoded || decoded->size() < 1 + kNonceSize + kTagSize) return std::nullopt;
  auto* bytes = reinterpret_cast<unsigned char*>(decoded->data());
  if (bytes[0] != kFormatVersion) return std::nullopt;
  unsigned char* nonce = bytes + 1;
  unsigned char* cipher = nonce + kNonceSize;
  std::size_t cipher_size = decoded->size() - 1 - kNonceSize - kTagSize;
  unsigned char* tag = cipher + cipher_size;
  std::string clear(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int final_len = 0;
  // The tag must be set before the final step, which compares it. Until that step succeeds the
  // bytes in clear are unverified, so they are returned only afterwards; a wrong key or altered
  // cipher text ends in nullopt.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) == 1;
  if (!ok) return std::nullopt;
  return clear;
}

}  // namespace pixtrove
