/*
 * Parses minisign keys and signatures and checks them against an open package file. The parsers
 * turn text into fixed-size fields, refusing any other line count or decoded length, so the later
 * steps can copy and compare without further bounds checks. Verification goes from the cheap to
 * the costly: key id, file type, the signature over the content, then the second signature that
 * covers the comment. Reading leaves the descriptor's offset alone, so the caller can go on using
 * it.
 */
#include "services/updates/minisign.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base64.h"

namespace pixtrove {
namespace {

constexpr std::size_t kMaxSignatureFile = 4096;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines split at "\n" (a "\r" before it dropped); one empty last line is the file's end.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A single final line break adds no line: "a\nb\n" gives two lines, while "a\nb\n\n" gives three
  // with an empty last one, which the parsers below drop.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

AppError bad(std::string what) { return AppError::other("Invalid signature data: " + std::move(what)); }

// The exact length is what keeps the fixed-offset copies in the parsers inside the decoded bytes.
std::optional<std::string> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* sig, const unsigned char* msg,
                    std::size_t msg_size) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest argument is null and the message goes in with
  // one call. A result other than 1, negative errors included, counts as a failed check.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, msg, msg_size) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The legacy form signs the whole file: mapped so a large package is not copied.
bool verify_file_legacy(const std::array<unsigned char, 32>& key, const unsigned char* sig, int fd,
                        std::size_t size) {
  // mmap refuses a length of zero, so an empty file is checked as an empty message without a
  // mapping.
  if (size == 0) return ed25519_verify(key, sig, reinterpret_cast<const unsigned char*>(""), 0);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return false;
  ::madvise(map, size, MADV_SEQUENTIAL);
  const bool ok = ed25519_verify(key, sig, static_cast<const unsigned char*>(map), size);
  ::munmap(map, size);
  return ok;
}

// The prehashed form signs the BLAKE2b-512 digest; read with positioned reads so
// the descriptor's offset is left to the caller.
Result<std::array<unsigned char, 64>> blake2b_of(int fd) {
  Blake2b512 hash;
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (true) {
    // A short read is not the end of the file; the loop moves `at` by what came and stops at a
    // read of zero bytes.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AppError::io("cannot read the package");
    if (n == 0) return hash.finish();
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  if (file_text.size() > kMaxSignatureFile) return bad("public key too long");
  auto lines = lines_of(file_text);
  if (lines.size() == 3 && lines[2].empty()) lines.pop_back();
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return bad("public key is not a minisign key file");
  }
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which gives the offsets 2 and 10
  // below.
  const auto raw = decode_exact(lines[1], 42);
  if (!raw || raw->compare(0, 2, "Ed") != 0) return bad("public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_text) {
  if (base64_text.empty()) return bad("no public key is built in");
  // Two layers of Base64: this one yields the text of the key file, whose second line is Base64
  // again and is decoded by the call below.
  auto text = base64_decode(base64_text);
  if (!text) return bad("public key is not Base64");
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  if (file_text.size() > kMaxSignatureFile) return bad("signature too long");
  auto lines = lines_of(file_text);
  if (lines.size() == 5 && lines[4].empty()) lines.pop_back();
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return bad("not a minisign signature");
  }
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  const auto raw = decode_exact(lines[1], 74);
  if (!raw) return bad("signature line is not valid Base64 of 74 bytes");
  MinisignSignature sig;
  // The two forms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0) return bad("unsupported signature algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept without its prefix, because the global signature covers the bare comment text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = decode_exact(lines[3], 64);
  if (!global) return bad("global signature is not valid Base64 of 64 bytes");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// The first token with a value wins: "timestamp:1 version:2.3.0" gives "2.3.0", and a bare
// "version:" is passed over.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kKey = "version:";
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
    const std::string_view token = comment.substr(start, i - start);
    if (token.substr(0, kKey.size()) == kKey && token.size() > kKey.size()) {
      return std::string(token.substr(kKey.size()));
    }
  }
  return std::nullopt;
}

struct Blake2b512::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Blake2b512::Blake2b512() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_blake2b512(), nullptr); }
// Defined here and not in the header, since unique_ptr needs the complete Impl to destroy it.
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

// Ends the digest. The context is initialised in the constructor alone, so a further stream needs
// a new object.
std::array<unsigned char, 64> Blake2b512::finish() {
  std::array<unsigned char, 64> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, int fd) {
  // Compared first so that a wrong key gets its own message before the package is read. The id
  // only selects a key; the signatures are the proof.
  if (sig.key_id != key.key_id) return AppError::other("Signature was made with another key");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return AppError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return AppError::io("the package is not a regular file");
  bool file_ok = false;
  if (sig.prehashed) {
    auto digest = blake2b_of(fd);
    if (!digest) return digest.error();
    file_ok = ed25519_verify(key.key, sig.signature.data(), digest->data(), digest->size());
  } else {
    file_ok = verify_file_legacy(key.key, sig.signature.data(), fd, static_cast<std::size_t>(st.st_size));
  }
  if (!file_ok) return AppError::other("Signature verification failed");
  // The message is the 64 signature bytes followed by the comment. This ties the comment to this
  // very signature, so a comment taken from another release fails even though the same key signed
  // it.
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global_message.data()),
                      global_message.size())) {
    return AppError::other("Trusted comment signature verification failed");
  }
  return {};
}

}  // namespace pixtrove
