#pragma once
// A minisign key pair made with the real minisign program at test time, and
// signatures made with it, in the forms the feed carries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base64.h"
#include "unit/temp_dir.h"

namespace pixtrove::testing {

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

class MinisignKeys {
 public:
  MinisignKeys() {
    const std::string cmd = "minisign -G -W -p " + shell_quote(pub().string()) + " -s " + shell_quote(key().string()) +
                            " </dev/null >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::filesystem::path pub() const { return dir_.path() / "minisign.pub"; }
  std::filesystem::path key() const { return dir_.path() / "minisign.key"; }
  // The form the build carries: Base64 of the public-key file.
  std::string pub_base64() const { return base64_encode(read_all(pub())); }

  // The .minisig text of `file` with `trusted` as its trusted comment.
  std::string sign(const std::filesystem::path& file, const std::string& trusted, bool legacy = false) const {
    const auto sig = dir_.path() / "out.minisig";
    std::filesystem::remove(sig);
    const std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quote(key().string()) +
                            " -m " + shell_quote(file.string()) + " -t " + shell_quote(trusted) + " -x " +
                            shell_quote(sig.string()) + " </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_all(sig);
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace pixtrove::testing
