// The growing path scopes and what is kept of them across restarts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell/scopes.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove::shell;
using pixtrove::testing::read_all;
using pixtrove::testing::TempDir;

namespace {

// Points HOME and the XDG folders into a temporary folder for one test.
class PrivateHome : public ::testing::Test {
 protected:
  // Folders come first, so the variables point at places that exist. Under home only Pictures is
  // made, which means the $VIDEO pattern further down has to resolve to a folder that is not
  // there.
  void SetUp() override {
    for (const char* d : {"home", "config", "share", "home/Pictures"}) fs::create_directories(tmp_.path() / d);
    // The last argument 1 replaces a value inherited from the real session. Without it the code
    // under test would read the developer's own folders.
    setenv("HOME", (tmp_.path() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp_.path() / "share").c_str(), 1);
  }
  fs::path home() const { return tmp_.path() / "home"; }
  // gtest builds a new fixture object for each test, so no test sees another's files.
  TempDir tmp_;
};

}  // namespace

TEST_F(PrivateHome, the_home_folder_its_ancestors_and_system_trees_are_too_broad) {
  // The link's own path does not look like the home folder, so its row holds only if links are
  // resolved before comparing.
  fs::create_symlink(home(), tmp_.path() / "home-link");
  fs::create_directories(tmp_.path() / "saves");
  fs::create_symlink("/etc", tmp_.path() / "saves/etc-link");
  const char* user = std::getenv("USER");
  // Each row pairs a path with the expected verdict. The false rows matter as much as the true
  // ones: "/etcetera" starts with the text "/etc" but is another folder, so a plain string prefix
  // test would fail here.
  const std::pair<fs::path, bool> cases[] = {
      {"/", true},
      {"/..", true},
      {"", true},
      {"relative/folder", true},
      {home(), true},
      {home() / "", true},
      {home() / "sub/..", true},
      {tmp_.path() / "home-link", true},
      {tmp_.path(), true},  // an ancestor of the home folder
      {tmp_.path().parent_path(), true},
      {"/etc", true},
      {"/etc/ssl", true},
      {"/proc/self", true},
      {"/sys", true},
      {"/dev/shm", true},
      {"/boot", true},
      {"/usr/share", true},
      {"/var/tmp/x", true},
      {"/bin", true},
      {"/lib64", true},
      {"/libx32/x", true},
      {"/sbin", true},
      {"/run", true},
      {"/run/user/0", true},
      {"/run/media/someone-else/stick", true},
      {tmp_.path() / "saves/etc-link", true},  // a link into a system tree
      {tmp_.path() / "saves/etc-link/ssl", true},
      {home() / "Pictures", false},
      {tmp_.path() / "saves", false},
      {"/srv/captures", false},
      {"/mnt/disk/shots", false},
      {"/media/stick", false},
      {"/etcetera", false},
  };
  for (const auto& [path, broad] : cases) EXPECT_EQ(is_too_broad_for_scope(path), broad) << path;
  // Below /run/media only the user's own folder is narrow enough, and the name depends on who runs
  // the test. The check is therefore made only when both the effective user and USER are root; the
  // table holds the opposite case with someone-else.
  if (user && ::geteuid() == 0 && std::string(user) == "root") {
    EXPECT_FALSE(is_too_broad_for_scope("/run/media/root/stick"));
  }
}

TEST_F(PrivateHome, configured_patterns_resolve_to_our_folders) {
  const auto appdata = resolve_scope_pattern("$APPDATA/**");
  ASSERT_TRUE(appdata);
  EXPECT_EQ(appdata->kind, ScopeEntry::Kind::Tree);
  EXPECT_EQ(appdata->path, tmp_.path() / "config/app.pixtrove.client");
  const auto local = resolve_scope_pattern("$APPLOCALDATA/**");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->path, tmp_.path() / "share/app.pixtrove.client");
  const auto pictures = resolve_scope_pattern("$PICTURES/**");
  ASSERT_TRUE(pictures);
  EXPECT_EQ(pictures->path, home() / "Pictures");
  const auto videos = resolve_scope_pattern("$VIDEO/**");
  ASSERT_TRUE(videos);
  EXPECT_EQ(videos->kind, ScopeEntry::Kind::Tree);
  EXPECT_EQ(videos->path, home() / "Videos");
  // An unknown variable gives no entry, not a path with the variable's name left in it.
  EXPECT_FALSE(resolve_scope_pattern("$NOWHERE/**"));
  const auto flat = resolve_scope_pattern("/srv/media/*");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->kind, ScopeEntry::Kind::Directory);
  EXPECT_EQ(flat->path, "/srv/media");
  // The pattern is well formed, but what remains after the ending is the root, which is too broad.
  EXPECT_FALSE(resolve_scope_pattern("/**"));
}

TEST_F(PrivateHome, persisted_scopes_round_trip_privately_and_drop_broad_entries) {
  const fs::path file = tmp_.path() / "persisted-scope.json";
  // A file that does not exist loads as empty scopes and not as an error, unlike the unreadable
  // text at the end of this test.
  EXPECT_TRUE(load_persisted_scopes(file)->fs.empty());  // none yet

  // All three kinds occur, and the two lists differ, so a kind lost in writing or the lists
  // swapped in reading would show up in the comparisons.
  const PersistedScopes written{{{ScopeEntry::Kind::Tree, "/srv/captures"}},
                                {{ScopeEntry::Kind::File, "/srv/one.png"}, {ScopeEntry::Kind::Directory, "/srv/flat"}}};
  ASSERT_TRUE(save_persisted_scopes(file, written).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 leaves reading and writing to
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto read = load_persisted_scopes(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fs, written.fs);
  EXPECT_EQ(read->asset, written.asset);

  // Four of the five entries must go, each for its own reason: the root is too broad, "rel" is
  // relative, home is too broad and "odd" is no known kind. The number 7 in place of the asset
  // list reads as an empty list and does not spoil the rest.
  tmp_.write("persisted-scope.json",
             R"({"fs":[{"path":"/","kind":"tree"},{"path":"rel","kind":"tree"},{"path":")" + home().string() +
                 R"(","kind":"tree"},{"path":"/ok","kind":"odd"},{"path":"/srv/x","kind":"file"}],"asset":7})");
  const auto filtered = load_persisted_scopes(file);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->fs, (std::vector<ScopeEntry>{{ScopeEntry::Kind::File, "/srv/x"}}));
  EXPECT_TRUE(filtered->asset.empty());

  tmp_.write("persisted-scope.json", "{not json");
  // Bad entries are dropped one by one, but text that does not parse fails the whole load.
  EXPECT_FALSE(load_persisted_scopes(file).ok());
}

// The process-wide scopes: seeded from the data directory's scope file, grown by
// allow_path_in_scopes and written back.
TEST_F(PrivateHome, allowed_paths_grow_both_scopes_and_survive_a_restart) {
  // The scope file and the stores live in this folder, which is not the app.pixtrove.client folder
  // that $APPDATA resolves to.
  const fs::path data_dir = tmp_.path() / "config/pixtrove-app-client";
  fs::create_directories(data_dir);
  fs::create_directories(tmp_.path() / "earlier");
  fs::create_directories(tmp_.path() / "saves/deep");
  tmp_.write("earlier/old.png", "x");
  tmp_.write("saves/deep/new.png", "x");
  tmp_.write("config/pixtrove-app-client/settings.json", "{}");
  // Written before the test first asks a scope, because seeding reads it. The first list, fs, is
  // empty and the second, asset, holds "earlier", which explains the different answers for old.png
  // below.
  ASSERT_TRUE(save_persisted_scopes(data_dir / kPersistedScopeFile,
                                    {{}, {{ScopeEntry::Kind::Tree, tmp_.path() / "earlier"}}})
                  .ok());

  EXPECT_TRUE(asset_scope().is_allowed(tmp_.path() / "earlier/old.png"));
  EXPECT_FALSE(fs_scope().is_allowed(tmp_.path() / "earlier/old.png"));
  EXPECT_FALSE(asset_scope().is_allowed(tmp_.path() / "saves/deep/new.png"));

  // With true the folder is taken as a Tree, so new.png is covered although it lies one level
  // further down in "deep".
  ASSERT_TRUE(allow_path_in_scopes(tmp_.path() / "saves", true).ok());
  EXPECT_TRUE(asset_scope().is_allowed(tmp_.path() / "saves/deep/new.png"));
  EXPECT_TRUE(fs_scope().is_allowed(tmp_.path() / "saves/deep/new.png"));

  // The data directory may be allowed, its stores still are not.
  ASSERT_TRUE(allow_path_in_scopes(data_dir, true).ok());
  // Both files lie inside a Tree that was just allowed, so the refusal of stores has to win over a
  // matching entry.
  EXPECT_FALSE(asset_scope().is_allowed(data_dir / "settings.json"));
  EXPECT_FALSE(fs_scope().is_allowed(data_dir / kPersistedScopeFile));

  for (const fs::path& broad : {fs::path("/"), home(), fs::path("relative")}) {
    EXPECT_FALSE(allow_path_in_scopes(broad, true).ok()) << broad;
    // The path comes out as x directly in the home folder, which no accepted entry covers. It
    // would be allowed if the refused home folder or root had been added in spite of the error.
    EXPECT_FALSE(asset_scope().is_allowed(tmp_.path() / "home/Pictures/../x"));
  }

  const auto kept = load_persisted_scopes(data_dir / kPersistedScopeFile);
  ASSERT_TRUE(kept);
  // Entries keep their order: the seeded one first, then the allowed ones as they came. The three
  // refused paths left nothing behind, and "earlier" did not spread to the fs list.
  EXPECT_EQ(kept->asset, (std::vector<ScopeEntry>{{ScopeEntry::Kind::Tree, tmp_.path() / "earlier"},
                                                  {ScopeEntry::Kind::Tree, tmp_.path() / "saves"},
                                                  {ScopeEntry::Kind::Tree, data_dir}}));
  EXPECT_EQ(kept->fs, (std::vector<ScopeEntry>{{ScopeEntry::Kind::Tree, tmp_.path() / "saves"},
                                               {ScopeEntry::Kind::Tree, data_dir}}));
  EXPECT_NE(read_all(data_dir / kPersistedScopeFile).find("saves"), std::string::npos);
}

// Folders the settings name are set anew at each start and never written to the
// scope file; a folder the user picked is kept. A hard link to a store is refused
// by what it is, not by its name.
TEST_F(PrivateHome, settings_folders_follow_the_settings_and_stores_are_refused_by_identity) {
  const fs::path data_dir = tmp_.path() / "config/pixtrove-app-client";
  fs::create_directories(data_dir);
  for (const char* d : {"from-settings", "picked", "other"}) fs::create_directories(tmp_.path() / d);
  tmp_.write("from-settings/a.png", "x");
  tmp_.write("other/b.png", "x");
  tmp_.write("config/pixtrove-app-client/user.key", "secret");
  tmp_.write("config/pixtrove-app-client/settings.json", "{}");

  // Two of the five folders are accepted. The three that are too broad come back in the order
  // given, so the caller can tell which ones were left out.
  const auto refused =
      set_settings_folders_in_scopes({data_dir, tmp_.path() / "from-settings", "/etc", home(), fs::path("/")});
  EXPECT_EQ(refused, (std::vector<fs::path>{"/etc", home(), "/"}));
  EXPECT_TRUE(asset_scope().is_allowed(tmp_.path() / "from-settings/a.png"));
  EXPECT_TRUE(fs_scope().is_allowed(tmp_.path() / "from-settings/a.png"));
  EXPECT_FALSE(asset_scope().is_allowed("/etc/hostname"));

  ASSERT_TRUE(allow_path_in_scopes(tmp_.path() / "picked", true).ok());
  // Both folders are in scope by now, but only the picked one may reach the file. If
  // "from-settings" were saved too, it would stay allowed after the settings stopped naming it.
  const auto kept = load_persisted_scopes(data_dir / kPersistedScopeFile);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->asset, (std::vector<ScopeEntry>{{ScopeEntry::Kind::Tree, tmp_.path() / "picked"}}));

  // The settings changed: the old folder drops out at once.
  set_settings_folders_in_scopes({data_dir, tmp_.path() / "other"});
  // The second call replaces the earlier list and does not add to it.
  EXPECT_FALSE(asset_scope().is_allowed(tmp_.path() / "from-settings/a.png"));
  EXPECT_TRUE(asset_scope().is_allowed(tmp_.path() / "other/b.png"));

  // Hard links in a folder in scope to the key and the settings file.
  fs::create_hard_link(data_dir / "user.key", tmp_.path() / "other/innocent.png");
  fs::create_hard_link(data_dir / "settings.json", tmp_.path() / "other/notes.txt");
  // The folder is in scope and the name looks harmless, so only the identity of the file behind
  // the link can give the key away.
  EXPECT_FALSE(asset_scope().is_allowed(tmp_.path() / "other/innocent.png"));
  EXPECT_FALSE(fs_scope().is_allowed(tmp_.path() / "other/notes.txt"));
  // An ordinary neighbour stays allowed, which shows that the refusal hits the linked files and
  // not the folder.
  EXPECT_TRUE(asset_scope().is_allowed(tmp_.path() / "other/b.png"));

  // A folder in scope later replaced by a link to a system tree is out of scope.
  fs::remove_all(tmp_.path() / "other");
  fs::create_symlink("/etc", tmp_.path() / "other");
  // The path still matches the entry for "other" letter by letter. The refusal therefore depends
  // on resolving links when the question is asked, not when the folder was added.
  EXPECT_FALSE(asset_scope().is_allowed(tmp_.path() / "other/hostname"));
}
