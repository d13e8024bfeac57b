/*
 * Runs signatures made by the real minisign program, and altered copies of them, through the
 * parser and the verifier. SetUp makes a fresh key pair, writes the file to be signed and parses
 * the public key; tests then sign that file and hand the text to verify_text, which parses it and
 * passes the result on to verify_file. The parameterised tests run once for each signature form.
 * The MinisignFormat tests build their input by hand and need no key pair.
 */
#include "services/updates/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "minisign_cli.h"

namespace pixtrove {
namespace {

using testing::MinisignKeys;
using testing::TempDir;

class MinisignTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.ok()) << "minisign could not make a key pair";
    file = dir.write("package.tar.gz", std::string(200'000, 'p') + "end");
    auto key = parse_minisign_public_key_base64(keys.pub_base64());
    ASSERT_TRUE(key) << key.error().message();
    public_key = *key;
  }
  bool legacy() const { return GetParam(); }

  // A parse error and a failed check come back through the same Status, so a caller that expects a
  // refusal need not know which step refused.
  Status verify_text(const std::string& sig_text) {
    auto sig = parse_minisign_signature(sig_text);
    if (!sig) return sig.error();
    return verify_file(*sig);
  }

  // Opens the file anew on each call and moves the descriptor to `offset` before the check, so one
  // signature can be checked from different starting positions.
  Status verify_file(const MinisignSignature& sig, off_t offset = 0) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AppError::from_errno(errno);
    ::lseek(fd, offset, SEEK_SET);
    Status checked = verify_minisign(public_key, sig, fd);
    // The caller reads on from where it was: the check leaves the offset alone.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), offset);
    ::close(fd);
    return checked;
  }

  MinisignKeys keys;
  TempDir dir;
  std::filesystem::path file;
  MinisignPublicKey public_key;
};

TEST_P(MinisignTest, AcceptsTheToolsOwnSignatureAndReadsItsVersion) {
  const std::string text = keys.sign(file, "version:2.1.4", legacy());
  auto sig = parse_minisign_signature(text);
  ASSERT_TRUE(sig) << sig.error().message();
  // The tool prehashes unless it is given -l, so the flag is the opposite of the parameter.
  EXPECT_EQ(sig->prehashed, !legacy());
  EXPECT_EQ(trusted_comment_version(sig->trusted_comment), "2.1.4");
  EXPECT_TRUE(verify_file(*sig));
  // The whole file counts, wherever the descriptor stands.
  EXPECT_TRUE(verify_file(*sig, 150'000));
}

TEST_P(MinisignTest, RefusesEveryTampering) {
  const std::string good = keys.sign(file, "version:2.1.4", legacy());
  ASSERT_FALSE(good.empty());
  const auto line_start = [&](int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find('\n', at) + 1;
    return at;
  };
  // The new character always differs from the old one and stays in the Base64 alphabet, so the
  // line still decodes and the changed bytes reach the signature check.
  auto with_char = [&](std::size_t at) {
    std::string s = good;
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // The global signature covers the trusted comment too, so a new version text beside the old
  // signatures has to fail.
  std::string other_comment = good;
  other_comment.replace(line_start(2), good.find('\n', line_start(2)) - line_start(2), "trusted comment: version:9.9.9");

  MinisignKeys other;
  ASSERT_TRUE(other.ok());
  const std::string by_other_key = other.sign(file, "version:2.1.4", legacy());

  struct Case {
    const char* what;
    std::string text;
  };
  // Character 20 of the signature line falls in decoded byte 15 (20 / 4 * 3), past the 2 algorithm
  // bytes and the 8 key ID bytes, so the signature proper is hit.
  const Case cases[] = {
      {"byte of the signature", with_char(line_start(1) + 20)},
      {"byte of the global signature", with_char(line_start(3) + 10)},
      {"trusted comment replaced", other_comment},
      {"another key", by_other_key},
      {"garbage", "untrusted comment: x\nnot base64\ntrusted comment: version:2.1.4\nAAAA\n"},
      {"empty", ""},
      {"missing line", good.substr(0, line_start(3))},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_text(c.text)) << c.what;

  // A flipped byte of the file anywhere: start, middle, end.
  const std::string content = testing::read_all(file);
  // Each round starts from the intact content and flips one bit, so exactly one byte differs from
  // what was signed.
  for (std::size_t at : {std::size_t{0}, content.size() / 2, content.size() - 1}) {
    std::string changed = content;
    changed[at] ^= 0x01;
    dir.write("package.tar.gz", changed);
    EXPECT_FALSE(verify_text(good)) << "file byte " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(BothForms, MinisignTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Legacy" : "Prehashed"; });

TEST(MinisignFormat, RefusesAnotherAlgorithmAndLooseBase64) {
  // "Ex" is no minisign algorithm; the rest is well formed.
  const std::string raw = "Ex" + std::string(72, '\x01');
  // The first blob has 74 bytes (2 algorithm, 8 key ID, 64 signature) and the second 64, the
  // lengths the format asks for, so only the algorithm is left to refuse.
  const std::string sig = "untrusted comment: x\n" + base64_encode(raw) + "\ntrusted comment: version:1.0.0\n" +
                          base64_encode(std::string(64, '\x02')) + "\n";
  EXPECT_FALSE(parse_minisign_signature(sig));
  // Here the algorithm is a known one, and the flaw is the space in front of the Base64 text.
  const std::string loose = "untrusted comment: x\n " + base64_encode("Ed" + std::string(72, '\x01')) +
                            "\ntrusted comment: version:1.0.0\n" + base64_encode(std::string(64, '\x02')) + "\n";
  EXPECT_FALSE(parse_minisign_signature(loose));
  EXPECT_FALSE(parse_minisign_public_key_base64(""));
  EXPECT_FALSE(parse_minisign_public_key_base64("bm90IGEga2V5"));
}

// The token may stand first or after a space, and it ends at a tab. In `file:version:2.1.4` it is
// only part of another token, and `version:` alone carries no value.
TEST(MinisignFormat, TrustedCommentVersionIsItsOwnToken) {
  EXPECT_EQ(trusted_comment_version("version:2.1.4"), "2.1.4");
  EXPECT_EQ(trusted_comment_version("timestamp:1 version:2.1.4\tfile:x"), "2.1.4");
  EXPECT_FALSE(trusted_comment_version("timestamp:1 file:version:2.1.4"));
  EXPECT_FALSE(trusted_comment_version("version:"));
  EXPECT_FALSE(trusted_comment_version(""));
}

}  // namespace
}  // namespace pixtrove
