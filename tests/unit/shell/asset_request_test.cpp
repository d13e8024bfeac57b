// What an asset URL is answered with: scope, stores, symlinks, missing files, ranges.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/asset_request.h"
#include "shell/scopes.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove::shell;
using pixtrove::testing::TempDir;

namespace {

// Builds a real directory tree for each test, because the decisions depend on resolved symlinks
// and on files that exist.
class AssetRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"scope/sub", "outside", "data", "flat/sub", "single"}) fs::create_directories(root() / d);
    // Each file holds the word "content", which is where the size of 7 bytes expected further down
    // comes from.
    for (const char* f : {"scope/a.png", "scope/sub/b.MP4", "outside/secret.txt", "data/settings.json",
                          "data/oauth-session.json", "data/capture-history.json", "data/persisted-scope.json",
                          "data/proxy-password.key", "data/settings.json.tmp", "data/thumbnails-cache.json",
                          "data/own-captures.json", "data/own-captures.json.log", "data/import-journal.json",
                          "data/import-settings.json", "data/import-capture-history.json",
                          "data/backup-set-folders.json", "data/.own-captures.json.Ab12Cd",
                          "data/.settings.json.Ab12Cd", "data/.backup-set-folders.json.Ab12Cd", "flat/a.png", "flat/sub/b.png", "single/file.png", "single/other.png"}) {
      tmp_.write(f, "content");
    }
    // Two links lead out of the allowed tree, one leads to a store in the data directory and one
    // stays inside the scope. Only the last may be served, so the target decides and not the place
    // of the link.
    fs::create_symlink(root() / "outside/secret.txt", root() / "scope/link-out");
    fs::create_symlink(root() / "outside", root() / "scope/linkdir");
    fs::create_symlink(root() / "data/settings.json", root() / "scope/settings-link");
    fs::create_symlink(root() / "scope/a.png", root() / "scope/link-in");

    // The three kinds differ in reach: a Tree includes its subfolders, a Directory only the files
    // directly in it, and a File just that one path.
    scope_.allow({ScopeEntry::Kind::Tree, root() / "scope"});
    scope_.allow({ScopeEntry::Kind::Tree, root() / "data"});
    scope_.allow({ScopeEntry::Kind::Directory, root() / "flat"});
    scope_.allow({ScopeEntry::Kind::File, root() / "single/file.png"});
    // The data directory is also allowed as a tree above, so a 403 for a store in it comes from
    // this setting and not from the scope.
    scope_.set_data_dir(root() / "data");
  }

  const fs::path& root() const { return tmp_.path(); }
  // The path is joined without being normalised, so ".." segments reach the decision as written.
  int status(const std::string& relative) const {
    return decide_asset_request((root() / relative).string(), std::nullopt, scope_).status;
  }

  TempDir tmp_;
  PathScope scope_;
};

}  // namespace

TEST_F(AssetRequest, scope_symlinks_and_missing_files) {
  // Scope is judged before existence: a missing file inside the scope gives 404, but one outside
  // gives 403, the same answer as for a file that is there.
  const std::pair<const char*, int> cases[] = {
      {"scope/a.png", 200},
      {"scope/sub/b.MP4", 200},
      {"scope/missing.png", 404},
      {"scope/sub", 404},  // a folder is not a file
      {"outside/secret.txt", 403},
      {"outside/missing.png", 403},
      {"scope/../outside/secret.txt", 403},
      {"scope/sub/../a.png", 200},
      {"scope/link-out", 403},
      {"scope/linkdir/secret.txt", 403},
      {"scope/link-in", 200},
      {"flat/a.png", 200},
      {"flat/sub/b.png", 403},  // a flat folder allows only its own files
      {"single/file.png", 200},
      {"single/other.png", 403},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(status(path), expected) << path;
}

TEST_F(AssetRequest, the_data_directory_stores_are_never_served) {
  // The thumbnails cache is the counterexample that shows the directory as a whole is not blocked.
  // The settings link has a harmless name within the scope and is refused for what it resolves to.
  const std::pair<const char*, int> cases[] = {
      {"data/settings.json", 403},       {"data/oauth-session.json", 403},
      {"data/capture-history.json", 403}, {"data/persisted-scope.json", 403},
      {"data/proxy-password.key", 403},  {"data/settings.json.tmp", 403},
      {"scope/settings-link", 403},      {"data/thumbnails-cache.json", 200},
      {"data/own-captures.json", 403},   {"data/own-captures.json.log", 403},
      {"data/import-journal.json", 403}, {"data/import-settings.json", 403},
      {"data/import-capture-history.json", 403}, {"data/backup-set-folders.json", 403},
      // The temporary file of a write under way is the store's content too.
      {"data/.own-captures.json.Ab12Cd", 403},   {"data/.settings.json.Ab12Cd", 403},
      {"data/.backup-set-folders.json.Ab12Cd", 403},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(status(path), expected) << path;
}

TEST_F(AssetRequest, paths_that_are_not_absolute_are_refused) {
  // The last path names an existing, allowed file followed by a NUL byte. It is built as a
  // std::string because a C string would end at that byte and hide it.
  for (const std::string& path : {std::string(), std::string("scope/a.png"), std::string("./a.png"),
                                 (root() / "scope/a.png").string() + std::string(1, '\0')}) {
    EXPECT_EQ(decide_asset_request(path, std::nullopt, scope_).status, 403) << path;
  }
}

// Asking through the link must yield the canonical path of its target. The type lookup ignores
// case, as "b.MP4" shows.
TEST_F(AssetRequest, answer_names_the_resolved_file_and_its_type) {
  const AssetAnswer a = decide_asset_request((root() / "scope/link-in").string(), std::nullopt, scope_);
  EXPECT_EQ(a.file, fs::canonical(root() / "scope/a.png"));
  EXPECT_EQ(a.size, 7u);
  EXPECT_EQ(a.content_type, "image/png");
  EXPECT_EQ(decide_asset_request((root() / "scope/sub/b.MP4").string(), std::nullopt, scope_).content_type,
            "video/mp4");
}

TEST_F(AssetRequest, one_byte_range_is_partial_and_capped) {
  const fs::path big = root() / "scope/big.webm";
  tmp_.write("scope/big.webm", "");
  // Grows the file to 1,100,000 bytes without writing them, enough to exceed the cap on a partial
  // answer.
  fs::resize_file(big, 1100000);
  struct Case {
    const char* header;
    int status;
    std::uint64_t first, last;
  };
  // A partial answer carries at most 1,024,000 bytes, so a start at 100 ends at 100 + 1024000 - 1
  // = 1024099. A suffix counts from the end: "-10" starts at 1099990, and one longer than the file
  // starts at 0. An end equal to the file size is already one past the last byte and gives 416.
  // Headers that cannot be read as one byte range are ignored, and the whole file is answered with
  // 200 and no cap.
  const Case cases[] = {
      {"bytes=0-9", 206, 0, 9},
      {"bytes=0-", 206, 0, 1023999},
      {"bytes=100-1099999", 206, 100, 1024099},
      {"bytes=1099999-1099999", 206, 1099999, 1099999},
      {"bytes=-10", 206, 1099990, 1099999},
      {"bytes=-5000000", 206, 0, 1023999},
      {" Bytes=5 - 6 ", 206, 5, 6},
      {"bytes=10-5", 416, 0, 0},
      {"bytes=1100000-", 416, 0, 0},
      {"bytes=0-1100000", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=0-1,5-6", 200, 0, 1099999},  // several ranges: the whole file
      {"items=0-1", 200, 0, 1099999},
      {"bytes=abc", 200, 0, 1099999},
      {"bytes=1-2-3", 200, 0, 1099999},
  };
  for (const Case& c : cases) {
    const AssetAnswer a = decide_asset_request(big.string(), std::string_view(c.header), scope_);
    EXPECT_EQ(a.status, c.status) << c.header;
    // A 416 answer has no range whose ends could be compared.
    if (a.status == 416) continue;
    EXPECT_EQ(a.first, c.first) << c.header;
    EXPECT_EQ(a.last, c.last) << c.header;
  }
  // An empty file has no first byte, so even "bytes=0-" cannot be satisfied, while a request
  // without a range still succeeds.
  tmp_.write("scope/empty.png", "");
  EXPECT_EQ(decide_asset_request((root() / "scope/empty.png").string(), std::string_view("bytes=0-"), scope_).status,
            416);
  EXPECT_EQ(decide_asset_request((root() / "scope/empty.png").string(), std::nullopt, scope_).status, 200);
}
