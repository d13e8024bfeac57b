// What a start does with the record of a name held for a save that an instance no
// longer running left behind.
#include "core/name_reservation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "core/owned_temporaries.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {
namespace fs = std::filesystem;

std::map<std::string, std::string> contents_of(const testing::TempDir& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    contents[entry.path().filename().string()] = testing::read_all(entry.path());
  }
  return contents;
}

std::string identity_of(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return "0 0";
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// Only the empty file the record names by its identity goes: not the capture that
// took its place, not an empty file of another, not one the record never got to
// name (logged instead), not one outside the folder.
TEST(NameReservation, a_left_record_frees_only_the_empty_file_it_made) {
  static constexpr OwnedKind kReservations[] = {OwnedKind::Reservation};
  const std::string record = ".pixtrove-reservation-1-1-Ab12Cd";  // an instance no longer running
  const struct {
    const char* what;
    const char* content;      // what the name holds
    bool same_file;           // the record names that file's identity
    bool cut_short;           // the record ends after the name
    const char* named;        // the name in the record
    bool removed;
  } cases[] = {
      {"the empty file it made", "", true, false, "Shot.png", true},
      {"the capture that replaced it", "picture", false, false, "Shot.png", false},
      {"another empty file", "", false, false, "Shot.png", false},
      {"a record cut short", "", true, true, "Shot.png", false},
      {"a name with a folder in it", "", true, false, "./Shot.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    dir.write("Shot.png", c.content);
    std::string text = std::string(c.named) + "\n";
    if (!c.cut_short) {
      text += c.same_file ? identity_of(dir.path() / "Shot.png") : "1 1";
      text += "\n";
    }
    dir.write(record, text);
    const SweepResult swept = sweep_owned_temporaries(dir.path(), kReservations);
    EXPECT_EQ(swept.removed, 1u);
    std::map<std::string, std::string> expected;
    if (!c.removed) expected["Shot.png"] = c.content;
    EXPECT_EQ(contents_of(dir), expected) << "the record goes in every case";
  }
}

}  // namespace
}  // namespace pixtrove
