/*
 * Checks the pieces that keep stored passwords unreadable: the Base64 codec, the key file and the
 * protection of secrets with that key. Keys are created in temporary folders, also by several
 * threads at once, and then used to protect, open and tamper with secrets. The codec is tested
 * first because protected secrets travel as Base64 text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "core/user_key.h"
#include "unit/services/settings/settings_test_support.h"

using namespace pixtrove;
using namespace settings_test;

TEST(SettingsBase64, encodes_and_decodes_strictly) {
  // The last case carries a zero byte, so its length is given explicitly; a plain literal would
  // end at that byte. Its bytes 00 FF 10 split into the six-bit values 0, 15, 60 and 16, which are
  // A, P, 8 and Q.
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\x10", 3), "AP8Q"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  // Refused are missing or misplaced padding, whitespace at either end, the URL alphabet's "-" and
  // data after the padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(SettingsUserKey, is_created_once_private_and_then_kept) {
  TempDir dir;
  auto file = user_key_path(dir.path());
  auto missing = load_user_key(file);
  ASSERT_TRUE(missing.ok());
  // A missing file is a success holding an empty optional, separate from an error. That is why the
  // loaded key is dereferenced twice at the end of this test.
  EXPECT_FALSE(missing->has_value());

  // Several creators at once all end with the one key that reached the disk.
  std::vector<UserKey> keys(8);
  std::vector<std::thread> creators;
  for (auto& key : keys) {
    // Each thread writes to its own element, so the vector needs no lock; the file is the one
    // thing they compete for.
    creators.emplace_back([&key, &file] { key = *load_or_create_user_key(file); });
  }
  for (auto& t : creators) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::file_size(file), sizeof(UserKey));
  // Creators that lost the race must not leave temporary files beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(**load_user_key(file), keys.front());
}

TEST(SettingsUserKey, a_file_that_is_no_key_is_refused_and_left_alone) {
  TempDir dir;
  auto file = user_key_path(dir.path());
  write_file(file, std::string(31, 'k'));
  EXPECT_FALSE(load_or_create_user_key(file).ok());
  EXPECT_EQ(read_file(file), std::string(31, 'k'));

  fs::remove(file);
  write_file(dir.path() / "elsewhere", std::string(32, 'k'));
  // The target has 32 bytes, so unlike the 31-byte file above it is not turned down for its
  // length: the link itself is the reason.
  fs::create_symlink(dir.path() / "elsewhere", file);
  EXPECT_FALSE(load_or_create_user_key(file).ok());
  EXPECT_TRUE(fs::is_symlink(file));
}

TEST(SettingsUserKey, protected_secrets_open_only_with_their_key_and_unchanged) {
  TempDir dir;
  auto key = *load_or_create_user_key(dir.path() / "a.key");
  auto other = *load_or_create_user_key(dir.path() / "b.key");
  const std::string secret = "p\xc3\xa4ss word";
  auto first = *protect_secret(key, secret);
  auto second = *protect_secret(key, secret);
  EXPECT_NE(first, second);  // a fresh nonce every time
  EXPECT_EQ(unprotect_secret(key, first), secret);
  EXPECT_EQ(unprotect_secret(key, second), secret);
  EXPECT_FALSE(unprotect_secret(other, first).has_value());

  auto bytes = *base64_decode(first);
  // Flips the lowest bit of one byte per round, at offsets 0, 7, 14 and so on, so that samples
  // from the whole stored value are shown to be covered by the integrity check.
  for (std::size_t i = 0; i < bytes.size(); i += 7) {
    auto tampered = bytes;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    EXPECT_FALSE(unprotect_secret(key, base64_encode(tampered)).has_value()) << i;
  }
  EXPECT_FALSE(unprotect_secret(key, base64_encode(bytes.substr(0, 20))).has_value());
  // The clear secret contains a space and non-ASCII bytes, so it is not even valid Base64.
  EXPECT_FALSE(unprotect_secret(key, secret).has_value());
}
