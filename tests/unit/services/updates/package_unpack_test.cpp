/*
 * Packs lists of entries into real archives, unpacks them and checks which are accepted and what
 * ends up on disk. The fixture's unpack builds the archive anew and empties the destination each
 * time, so one test can try many packages in a row. Unpacking and the layout check are separate
 * steps: a package may unpack without error and still be refused by check_unpacked_layout, which
 * looks at what the last unpack left in the destination.
 */
#include "services/updates/package_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include "package_archive.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

using testing::ArchiveEntry;
using testing::install_entries;
using testing::TempDir;

class PackageUnpackTest : public ::testing::Test {
 protected:
  Status unpack(const std::vector<ArchiveEntry>& entries, const UnpackLimits& limits = {}) {
    const auto archive = dir.path() / "package.tar.gz";
    std::filesystem::remove(archive);
    EXPECT_TRUE(testing::write_tar_gz(archive, entries));
    // Files left by an earlier package could make the layout check find something that the current
    // package lacks.
    std::filesystem::remove_all(dest());
    std::filesystem::create_directory(dest());
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AppError::from_errno(errno);
    Status done = unpack_update_package(fd, dest(), limits);
    ::close(fd);
    return done;
  }
  std::filesystem::path dest() const { return dir.path() / "dest"; }
  TempDir dir;
};

TEST_F(PackageUnpackTest, AWholeInstallUnpacksBelowItsTopFolderAndPassesTheLayoutCheck) {
  auto done = unpack(install_entries("2.1.4"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(dest() / "pixtrove"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dest() / "locales" / "en.json"));
  EXPECT_TRUE(check_unpacked_layout(dest(), "2.1.4"));
  // A leading v on the expected version makes no difference, but the number itself must match the
  // manifest.
  EXPECT_TRUE(check_unpacked_layout(dest(), "v2.1.4"));
  EXPECT_FALSE(check_unpacked_layout(dest(), "2.1.5"));
}

TEST_F(PackageUnpackTest, RefusesHostileEntries) {
  const std::string top = "pixtrove-2.1.4/";
  // The extra entry follows a complete good install, so it alone sets the package apart from one
  // that is accepted.
  auto with = [&](ArchiveEntry extra) {
    auto entries = install_entries("2.1.4");
    entries.push_back(std::move(extra));
    return entries;
  };
  struct Case {
    const char* what;
    std::vector<ArchiveEntry> entries;
  };
  const Case cases[] = {
      {"dot-dot", with({top + "../escape", "x", AE_IFREG, 0644, "", false})},
      {"dot-dot inside", with({top + "locales/../../escape", "x", AE_IFREG, 0644, "", false})},
      {"absolute", with({"/tmp/pixtrove-escape", "x", AE_IFREG, 0644, "", false})},
      {"symlink", with({top + "link", "", AE_IFLNK, 0777, "/etc/passwd", false})},
      {"hard link", with({top + "hard", "", AE_IFREG, 0644, top + "pixtrove", true})},
      {"character device", with({top + "dev", "", AE_IFCHR, 0644, "", false})},
      {"fifo", with({top + "fifo", "", AE_IFIFO, 0644, "", false})},
      {"duplicate", with({top + "pixtrove", "again", AE_IFREG, 0755, "", false})},
      {"second top folder", with({"other/file", "x", AE_IFREG, 0644, "", false})},
      {"control character", with({top + "bad\x01name", "x", AE_IFREG, 0644, "", false})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(unpack(c.entries)) << c.what;
    // With the top folder taken off, both dot-dot names lead from dest to `escape` beside it,
    // which is the path looked at here.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape")) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/pixtrove-escape"));
}

TEST_F(PackageUnpackTest, RefusesPackagesOverTheLimits) {
  auto big = install_entries("2.1.4");
  big.push_back({"pixtrove-2.1.4/blob", std::string(10'000, 'b'), AE_IFREG, 0644, "", false});
  // The blob's 10,000 bytes exceed the 5,000 allowed while the 7 entries stay far below 100, so it
  // is the size limit that refuses.
  EXPECT_FALSE(unpack(big, {.max_total_bytes = 5'000, .max_entries = 100}));
  // install_entries gives six entries, folders included. Three is too few and six is just enough,
  // so the entry limit is inclusive.
  EXPECT_FALSE(unpack(install_entries("2.1.4"), {.max_total_bytes = 1 << 20, .max_entries = 3}));
  EXPECT_TRUE(unpack(install_entries("2.1.4"), {.max_total_bytes = 1 << 20, .max_entries = 6}));
}

TEST_F(PackageUnpackTest, DropsSetuidAndWriteBitsForOthers) {
  auto entries = install_entries("2.1.4");
  entries[1].mode = 04777;  // the executable
  ASSERT_TRUE(unpack(entries));
  struct stat st {};
  ASSERT_EQ(::stat((dest() / "pixtrove").c_str(), &st), 0);
  // 04777 loses the setuid bit and the write bits of group and others, which leaves 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(PackageUnpackTest, LayoutCheckNamesWhatIsMissingOrWrong) {
  // Drops the entries whose name contains `name`; "/locales" takes the folder and the file in it.
  // The executable has its own word, `exe`, because searching for "/pixtrove" would also hit the
  // manifest.
  auto without = [&](const std::string& name) {
    auto entries = install_entries("2.1.4");
    std::erase_if(entries, [&](const ArchiveEntry& e) {
      return e.name.find(name) != std::string::npos || (name == "exe" && e.name.ends_with("/pixtrove"));
    });
    return entries;
  };
  for (const char* missing : {"/pixtrove-package.json", "/CHANGELOG.md", "/locales", "exe"}) {
    // Unpacking has to succeed here, so that the refusal comes from the layout check and not from
    // the unpacker.
    ASSERT_TRUE(unpack(without(missing))) << missing;
    EXPECT_FALSE(check_unpacked_layout(dest(), "2.1.4")) << missing;
  }
  auto no_exec = install_entries("2.1.4");
  // The executable is present but has no execute bit, which the layout check must notice as well.
  no_exec[1].mode = 0644;
  ASSERT_TRUE(unpack(no_exec));
  EXPECT_FALSE(check_unpacked_layout(dest(), "2.1.4"));
  auto system_kind = install_entries("2.1.4");
  // Only the kind changes; the version still matches.
  system_kind.back().content = testing::package_manifest("2.1.4", "system");
  ASSERT_TRUE(unpack(system_kind));
  EXPECT_FALSE(check_unpacked_layout(dest(), "2.1.4"));
}

}  // namespace
}  // namespace pixtrove
