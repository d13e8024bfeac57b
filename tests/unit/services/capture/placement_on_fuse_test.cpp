// Saves into a folder on a real FUSE mount (unit/fuse_mount.h).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "services/capture/file_exists_prompt.h"
#include "unit/fuse_mount.h"

namespace pixtrove {
namespace {
namespace fs = std::filesystem;

class PlacementOnFuseMount : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so where no mount can be made the
  // test is reported as skipped with the mount's own reason.
  void SetUp() override {
    if (!fuse_.unavailable().empty()) GTEST_SKIP() << fuse_.unavailable();
  }
  // The judge and the hook are set through free functions and would outlast the test, while its
  // lambdas capture by reference; left in place they could be called after the fixture is gone.
  void TearDown() override {
    set_overwrite_judge(nullptr);
    set_placement_step_hook(nullptr);
  }
  // The map sorts by name, so a comparison does not depend on the order in which the directory
  // lists its entries. Hidden files are listed too, which lets a leftover fail the test.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(mount_)) {
      found[entry.path().filename().string()] = testing::read_all(entry.path());
    }
    return found;
  }
  Result<fs::path> place(const char* content, bool replace) {
    // Every save starts from a freshly written file at the same temporary name; a successful
    // placement must leave nothing there, which the final listing checks.
    std::ofstream(mount_ / ".tmp") << content;
    const SaveTarget target{mount_, "Shot", "png"};
    return place_file(mount_ / ".tmp", {target.planned_path(), replace}, target);
  }

  testing::FuseMount fuse_;
  // Bound to the path held by fuse_, so fuse_ has to stay declared above it: members are
  // initialized in the order of declaration.
  const fs::path& mount_ = fuse_.path();
};

// A free name, the next number past a file of the user's, "overwrite" of the app's
// own capture, and a put-back of one edited while it was set aside.
TEST_F(PlacementOnFuseMount, saves_take_free_names_and_overwrite_only_the_apps_own) {
  auto first = place("first", false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->filename(), "Shot.png");
  std::ofstream(mount_ / "Shot (2).png") << "photo";
  auto second = place("second", false);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->filename(), "Shot (3).png");

  set_overwrite_judge([&](const fs::path& path, const struct stat&) { return path == mount_ / "Shot.png"; });
  auto third = place("third", true);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(third->filename(), "Shot.png");

  // Changes the set-aside file in the middle of the save, as a program that still has it open
  // could.
  set_placement_step_hook([&](std::string_view step, const fs::path&) {
    if (step != "aside") return;
    for (const auto& entry : fs::directory_iterator(mount_)) {
      if (entry.path().filename().string().find(".kept-") != std::string::npos) {
        std::ofstream(entry.path(), std::ios::app) << ", drawn over";
      }
    }
  });
  // The judge still agrees to Shot.png, but the file set aside has changed since, so it goes back
  // to its name with the added text and the save takes number 4, as 2 and 3 are in use.
  auto fourth = place("fourth", true);
  ASSERT_TRUE(fourth.ok()) << fourth.error().message();
  EXPECT_EQ(fourth->filename(), "Shot (4).png");

  EXPECT_EQ(contents(), (std::map<std::string, std::string>{{"Shot.png", "third, drawn over"},
                                                           {"Shot (2).png", "photo"},
                                                           {"Shot (3).png", "second"},
                                                           {"Shot (4).png", "fourth"}}))
      << "nothing kept aside, no empty file or record, nothing at the temporary name";
}

}  // namespace
}  // namespace pixtrove
