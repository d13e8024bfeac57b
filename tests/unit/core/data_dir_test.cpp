#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "core/data_dir.h"
#include "platform/executable.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove;

namespace {

struct Case {
  const char* name;
  const char* executable;  // nullptr: the system cannot tell
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> env;
  const char* expected;  // nullptr: "Cannot resolve user data directory"
};

DataDirSources sources_for(const Case& c) {
  DataDirSources s;
  if (c.executable) s.executable = fs::path(c.executable);
  s.env = [env = c.env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  s.read_file = [files = c.files](const fs::path& p) -> std::optional<std::string> {
    auto it = files.find(p.string());
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

const std::map<std::string, std::string> kHome = {{"HOME", "/home/ann"}};

}  // namespace

TEST(DataDir, rule_picks_override_then_program_folder_then_roaming) {
  const std::string utf16_bom_text("\xFF\xFE/\0d\0", 6);
  const Case cases[] = {
      {"override absolute, trimmed", "/home/ann/pix/pixtrove",
       {{"/home/ann/pix/data-directory.txt", "  /srv/PixData \t\r\n"}}, kHome, "/srv/PixData"},
      {"override relative lies beside the executable", "/home/ann/pix/pixtrove",
       {{"/home/ann/pix/data-directory.txt", "data\n"}}, kHome, "/home/ann/pix/data"},
      {"unicode white space is trimmed", "/home/ann/pix/pixtrove",
       {{"/home/ann/pix/data-directory.txt", "\xE3\x80\x80\xC2\xA0/x y\xE2\x80\xA8"}}, kHome, "/x y"},
      {"second line becomes part of the path", "/a/pixtrove",
       {{"/a/data-directory.txt", "/d\n# note\n"}}, kHome, "/d\n# note"},
      {"only white space is ignored", "/a/pixtrove", {{"/a/data-directory.txt", " \n\t "}}, kHome,
       "/home/ann/.config/pixtrove-app-client"},
      {"empty file is ignored", "/a/pixtrove", {{"/a/data-directory.txt", ""}}, kHome,
       "/home/ann/.config/pixtrove-app-client"},
      {"UTF-16 with byte-order mark is ignored", "/a/pixtrove", {{"/a/data-directory.txt", utf16_bom_text}},
       kHome, "/home/ann/.config/pixtrove-app-client"},
      {"unknown executable skips the override", nullptr, {{"/a/data-directory.txt", "/d"}}, kHome,
       "/home/ann/.config/pixtrove-app-client"},
      {"override wins over the program-folder rule", "/usr/lib/pixtrove/pixtrove",
       {{"/usr/lib/pixtrove/data-directory.txt", "/d"}}, {{"PROGRAMDATA", "/var/lib"}}, "/d"},
      {"under /usr uses PROGRAMDATA", "/usr/lib/pixtrove/pixtrove", {},
       {{"PROGRAMDATA", "/var/lib"}, {"HOME", "/home/ann"}}, "/var/lib/pixtrove-app-client"},
      {"any /opt/ folder counts, as a substring", "/home/ann/opt/x/opt/pixtrove", {},
       {{"PROGRAMDATA", "/var/lib"}}, "/var/lib/pixtrove-app-client"},
      {"under /usr without PROGRAMDATA uses roaming", "/usr/bin/pixtrove", {},
       {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/pixtrove-app-client"},
      {"PROGRAMDATA that is not UTF-8 is not used", "/opt/pixtrove/pixtrove", {},
       {{"PROGRAMDATA", "/var/\xFF"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/pixtrove-app-client"},
      {"elsewhere PROGRAMDATA is ignored", "/home/ann/pix/pixtrove", {},
       {{"PROGRAMDATA", "/var/lib"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/pixtrove-app-client"},
      {"XDG_CONFIG_HOME wins over HOME", "/a/pixtrove", {},
       {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/ann"}}, "/cfg/pixtrove-app-client"},
      {"relative XDG_CONFIG_HOME is not used", "/a/pixtrove", {},
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/ann"}}, "/home/ann/.config/pixtrove-app-client"},
      {"no roaming folder at all fails", "/a/pixtrove", {}, {}, nullptr},
      {"under /usr with neither fails", "/usr/bin/pixtrove", {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = resolve_data_dir(sources_for(c));
    if (c.expected) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result.value(), fs::path(c.expected));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), "Cannot resolve user data directory");
    }
  }
}

TEST(DataDir, program_folder_test_is_about_system_wide_folders_only) {
  EXPECT_TRUE(is_under_program_files(fs::path("/usr/bin/pixtrove")));
  EXPECT_TRUE(is_under_program_files(fs::path("/opt/pixtrove/pixtrove")));
  EXPECT_FALSE(is_under_program_files(fs::path("/home/ann/usr/pixtrove")));
  EXPECT_FALSE(is_under_program_files(fs::path("/home/ann/options/pixtrove")));
  EXPECT_FALSE(is_under_program_files(std::nullopt));
}

class DataDirOnDisk : public ::testing::Test {
 protected:
  pixtrove::testing::TempDir temp_;
  const fs::path& root_ = temp_.path();
};

TEST_F(DataDirOnDisk, the_running_test_resolves_from_the_real_environment_and_creates_nothing) {
  const auto exe = platform::current_executable();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::exists(*exe));
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  const auto dir = resolve_data_dir();
  ASSERT_TRUE(dir.ok());
  if (!fs::exists(exe->parent_path() / kDataDirOverrideFile)) {
    EXPECT_EQ(dir.value(), root_ / "cfg" / kDataFolderName);
  }
  EXPECT_FALSE(fs::exists(root_ / "cfg"));
}

TEST_F(DataDirOnDisk, private_dir_is_created_0700_with_its_parents_and_is_idempotent) {
  const fs::path dir = root_ / "a" / "b" / kDataFolderName;
  const mode_t old_mask = ::umask(0);
  const Status first = ensure_private_dir(dir);
  ::umask(old_mask);
  ASSERT_TRUE(first.ok()) << first.error().message();
  for (const auto& p : {root_ / "a", root_ / "a" / "b", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  EXPECT_TRUE(ensure_private_dir(dir).ok());
}

TEST_F(DataDirOnDisk, private_dir_over_a_file_fails_with_an_io_error) {
  temp_.write("file", "x");
  const Status s = ensure_private_dir(root_ / "file" / "sub");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(ensure_private_dir(root_ / "file").ok());
}

// The override file is read at every start: a FIFO or device in its place must not
// stall it, and counts as no override.
TEST(DataDirOverride, only_a_regular_file_is_read) {
  pixtrove::testing::TempDir dir;
  const auto file = dir.path() / "data-directory.txt";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_data_dir_override(file), std::nullopt);
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(read_data_dir_override(file), std::nullopt);
  fs::remove(file);
  dir.write("data-directory.txt", " /srv/pix \n");
  EXPECT_EQ(read_data_dir_override(file), " /srv/pix \n");
  EXPECT_EQ(read_data_dir_override(dir.path() / "missing.txt"), std::nullopt);
}
