/*
 * Checks how a session is written, encrypted, found again and removed, on real files in the test's
 * own data directory. The session file depends on a user key beside it: the first save creates
 * that key, and the session key is derived from it, so most tests save once before they build
 * encrypted content by hand. A load turns to older stores when the session file is absent and
 * moves what it finds there into the current form.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <thread>

#include "core/base64.h"
#include "core/user_key.h"
#include "core/utf8.h"
#include "unit/services/account/oauth_test_support.h"
#include "services/account/oauth_session_crypto.h"

namespace pixtrove {
namespace {

using testing::SessionTest;

class SessionStore : public SessionTest {
 protected:
  std::filesystem::path file() const { return data_dir() / "oauth-session.json"; }
  // Reads the user key from disk on every call, so the result follows a replaced key file. The
  // user key must already exist, which a prior save ensures.
  SessionKey key() const {
    auto user_key = load_user_key(user_key_path(data_dir()));
    return derive_session_key(user_key->value());
  }
  std::string encrypted(std::string_view plain) const { return *encrypt_session_payload(key(), plain); }
  // Keeps two outcomes apart: a failed load is recorded as a test failure, while a load that finds
  // no session just returns nullopt. EXPECT_FALSE(loaded()) therefore demands a quiet "signed
  // out", not an error.
  std::optional<StoredSession> loaded() {
    auto result = load_session();
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : std::nullopt;
  }
  const StoredSession sample{"acc", "ref", 1'700'000'000'000, R"({"name":"N"})"};
};

TEST_F(SessionStore, saves_compact_sorted_json_under_a_new_iv_each_time) {
  // The user info is embedded as JSON, not as a quoted string, and becomes null when absent. An
  // empty refresh token stays as an empty string.
  EXPECT_EQ(stored_session_to_json(sample),
            R"({"access_token":"acc","expires_at":1700000000000,"refresh_token":"ref","user_info":{"name":"N"}})");
  EXPECT_EQ(stored_session_to_json({"a", "", 1, std::nullopt}),
            R"({"access_token":"a","expires_at":1,"refresh_token":"","user_info":null})");
  ASSERT_TRUE(save_session(sample));
  const std::string first = testing::read_all(file());
  ASSERT_TRUE(save_session(sample));
  const std::string second = testing::read_all(file());
  // The same session is saved twice, so only the encryption can make the two files differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(*decrypt_session_payload(key(), second), stored_session_to_json(sample));
  auto back = loaded();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refresh_token, "ref");
  EXPECT_EQ(back->user_info, R"({"name":"N"})");
  struct stat st {};
  ASSERT_EQ(::stat(user_key_path(data_dir()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionStore, the_key_is_scrypt_of_the_user_key_passphrase) {
  ASSERT_TRUE(save_session(sample));
  auto user_key = load_user_key(user_key_path(data_dir()))->value();
  const std::string passphrase = session_passphrase(user_key);
  unsigned char expected[32];
  // Computes the key directly with OpenSSL to pin salt, cost 16384, block size 8, parallelism 1
  // and length. Changing any of them would leave sessions already on disk unreadable.
  ASSERT_EQ(EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>("pxsv"), 4,
                           16384, 8, 1, 64 << 20, expected, 32),
            1);
  EXPECT_EQ(std::memcmp(derive_session_key(user_key).data(), expected, 32), 0);
}

// The start derives the key ahead on a worker; a key made from a user key that has
// since been replaced must not encrypt or decrypt anything.
TEST_F(SessionStore, a_key_prepared_ahead_serves_only_the_user_key_it_was_made_from) {
  std::thread(begin_session_key_preparation()).join();  // no session yet: nothing is derived
  ASSERT_TRUE(save_session(sample));
  // Joining at once makes sure the preparation has finished before the load that may use its key.
  std::thread(begin_session_key_preparation()).join();
  auto back = loaded();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "acc");

  // Prepares a key from the old user key, which is then deleted. The save has to notice the
  // change: key() derives from the new file, so the decryption below works only if the save did
  // not use the prepared key.
  std::thread(begin_session_key_preparation()).join();
  std::filesystem::remove(user_key_path(data_dir()));
  std::filesystem::remove(file());
  ASSERT_TRUE(save_session(sample));  // under a fresh user key
  EXPECT_EQ(*decrypt_session_payload(key(), testing::read_all(file())), stored_session_to_json(sample));
  back = loaded();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->refresh_token, "ref");
}

TEST_F(SessionStore, plain_json_is_migrated_once_to_the_encrypted_form) {
  std::filesystem::create_directories(data_dir());
  // The leading blanks check that plain JSON is recognised behind white space. The temporary
  // stream closes at the end of the statement, so the text is on disk before the load.
  std::ofstream(file()) << "  " << stored_session_to_json(sample);
  auto back = loaded();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "acc");
  const std::string now_on_disk = testing::read_all(file());
  EXPECT_NE(now_on_disk.front(), '{');
  EXPECT_EQ(loaded()->access_token, "acc");
}

TEST_F(SessionStore, bad_files_read_as_no_session_and_never_replace_the_key) {
  ASSERT_TRUE(save_session(sample));
  const std::string key_before = testing::read_all(user_key_path(data_dir()));
  const std::string good = testing::read_all(file());
  // The saved file ends in a newline; without it the rows below can cut the base64 text at exact
  // positions.
  const std::string good_b64(trim_unicode_white_space(good));
  // A repeated key is refused instead of letting one value win, and 2.0 and 1e12 are refused
  // because an expiry must be written as an integer. In the tail bits row "B" stands for 000001,
  // and before a single "=" its last two bits belong to no byte, so they must be zero.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"blanks", " \n\t "},
      {"duplicate key", R"({"access_token":"a","access_token":"b","refresh_token":"","expires_at":1})"},
      {"fractional expiry", R"({"access_token":"a","refresh_token":"","expires_at":2.0})"},
      {"exponent expiry", R"({"access_token":"a","refresh_token":"","expires_at":1e12})"},
      {"no refresh token", R"({"access_token":"a","expires_at":1})"},
      {"unpadded", good_b64.substr(0, good_b64.find('='))},
      {"short", base64_encode(std::string(16, 'x'))},
      {"not whole blocks", base64_encode(std::string(25, 'x'))},
      {"bad padding", encrypted("x").substr(0, 4) + base64_encode(std::string(32, 'z'))},
      {"non-zero tail bits", good_b64.substr(0, good_b64.size() - 2) + "B="},
      {"deep", std::string(100, '[')},
      {"binary", std::string("\xff\xfe\x00\x01", 4)},
  };
  for (const auto& c : cases) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_FALSE(loaded()) << c.name;
  }
  EXPECT_EQ(testing::read_all(user_key_path(data_dir())), key_before);

  // The good content still loads with extra line endings, so surrounding white space is not what
  // made the rows fail.
  std::ofstream(file(), std::ios::trunc) << good << "\r\n";
  EXPECT_TRUE(loaded()) << "line endings";

  // A link in the file's place is not followed.
  const auto elsewhere = home.write("elsewhere.json", good);
  std::filesystem::remove(file());
  // The link leads to a valid session, so only the link itself can be the reason for finding none.
  std::filesystem::create_symlink(elsewhere, file());
  EXPECT_FALSE(loaded());
  // Removes the link and not its target; otherwise the next write would go through it into the
  // other file.
  std::filesystem::remove(file());

  // A lost or damaged user key: signed out, and the damaged key stays as it is.
  std::ofstream(file()) << good;
  std::filesystem::remove(user_key_path(data_dir()));
  EXPECT_FALSE(loaded());
  // The mode is set to 0600 so that the content alone is at fault. Saving fails too, because
  // replacing a damaged key would give up everything encrypted under the original.
  std::ofstream(user_key_path(data_dir())) << "short";
  ::chmod(user_key_path(data_dir()).c_str(), 0600);
  EXPECT_FALSE(loaded());
  EXPECT_FALSE(save_session(sample));
  EXPECT_EQ(testing::read_all(user_key_path(data_dir())), "short");
}

TEST_F(SessionStore, legacy_stores_are_migrated_in_order_and_removed_by_a_sign_out) {
  ASSERT_TRUE(save_session(sample));  // creates the user key
  // The load looks at the older stores once the session file is gone. The user key stays, since
  // their content is encrypted under it as well.
  std::filesystem::remove(file());
  const auto paths = legacy_token_store_paths();
  ASSERT_EQ(paths.size(), 2u);
  for (const auto& p : paths) std::filesystem::create_directories(p.parent_path());
  // A store whose tokens are null holds no session, so the search goes on to the second path.
  std::ofstream(paths[0]) << encrypted(R"({"tokens":null,"other":1})");
  std::ofstream(paths[1]) << encrypted(
      R"({"tokens":{"accessToken":"old-a","refreshToken":"old-r","expiresAt":5,"userInfo":{"name":"L"}}})");
  auto back = loaded();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "old-a");
  EXPECT_EQ(back->user_info, R"({"name":"L"})");
  EXPECT_TRUE(std::filesystem::exists(file()));

  ASSERT_TRUE(clear_session_storage());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(paths[1]));
  // A store left behind by the sign-out would be migrated again here and sign the user back in.
  EXPECT_FALSE(loaded());

  ::setenv("PROGRAMDATA", (home.path() / "programdata").c_str(), 1);
  // With PROGRAMDATA set two more paths join the two from before; it is unset again so that later
  // tests don't see them.
  EXPECT_EQ(legacy_token_store_paths().size(), 4u);
  ::unsetenv("PROGRAMDATA");
}

TEST_F(SessionStore, a_legacy_store_that_is_not_text_ends_the_load_with_an_error) {
  ASSERT_TRUE(save_session(sample));
  std::filesystem::remove(file());
  const auto path = legacy_token_store_paths()[0];
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string("\xff\xfe", 2);
  // Calls load_session directly because loaded() would record the expected error as a failure.
  // Similar bytes in the session file itself only read as no session.
  EXPECT_FALSE(load_session());
}

// A credential store in memory with a single entry, given out only for the exact service and user
// names the load asks for. A removal clears it whatever names are passed.
class OneEntryStore : public CredentialStore {
 public:
  std::optional<std::string> entry;
  std::optional<std::string> read_password(const std::string& s, const std::string& u) override {
    return s == "pixtrove" && u == "oauth_session_v2" ? entry : std::nullopt;
  }
  void remove(const std::string&, const std::string&) override { entry.reset(); }
};

TEST_F(SessionStore, a_credential_entry_is_migrated_and_deleted) {
  auto store = std::make_shared<OneEntryStore>();
  store->entry = stored_session_to_json(sample);
  set_credential_store(store);
  auto back = loaded();
  // Takes the filled store out before the first assertion, which could end the test early and
  // leave its entry to later tests. The local pointer keeps it alive for the check that the entry
  // was deleted.
  set_credential_store(std::make_shared<OneEntryStore>());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "acc");
  EXPECT_FALSE(store->entry);
  EXPECT_TRUE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace pixtrove
