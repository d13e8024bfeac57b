/*
 * Checks how temporaries named after the process that made them are recognised and swept once that
 * process is gone. A name carries a kind, a process id and a start time; parse_owned_name reads
 * them, sweep_choice decides from the name alone, and sweep_owned_temporaries applies the choice
 * to a real folder. The sweep tests pass only_100_runs in place of a real process check, so their
 * results do not depend on what runs on the machine. The last tests cover how the identity itself
 * is read and compared.
 */
#include "core/owned_temporaries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <set>

#include "platform/process_identity.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using platform::ProcessIdentity;

// OwnedKind::Reservation is not in this list, so the tests that loop over it or sweep with it do
// not cover that kind.
constexpr std::array kAllKinds{OwnedKind::RecordingFolder, OwnedKind::SnapshotFolder, OwnedKind::VideoTemp,
                               OwnedKind::DownloadTemp, OwnedKind::UpdateFolder, OwnedKind::ImportStaging};
// Process 100 started at tick 555 still runs; every other owner is gone.
bool only_100_runs(const ProcessIdentity& who) { return who == ProcessIdentity{100, 555}; }

// A name is a kind's prefix, the process id, the start time and a non-empty ending, joined by
// dashes. Only the leading dot tells a VideoTemp from a RecordingFolder.
TEST(OwnedTemporaries, names_of_ours_carry_their_owner) {
  struct Case {
    std::string_view name;
    std::optional<OwnedKind> kind;
    pid_t pid = 0;
    std::uint64_t start = 0;
  };
  // The refused rows fix the limits: an ending without slash or space, plain digits only (so not
  // "1e3"), an id above zero and within the range Linux hands out (99999999 is beyond it), and a
  // start time that fits 64 bits. Case counts, and the prefix must open the name.
  const Case cases[] = {
      {"pixtrove-video-100-555-3f1c2a9e-0b7d-4c51-9a0e-1b2c3d4e5f60", OwnedKind::RecordingFolder, 100, 555},
      {"pixtrove-snapshot-7-1-Ab3dEf", OwnedKind::SnapshotFolder, 7, 1},
      {".pixtrove-video-42-99-x1Y2z3.mp4", OwnedKind::VideoTemp, 42, 99},
      {".pixtrove-download-42-99-x1Y2z3", OwnedKind::DownloadTemp, 42, 99},
      {".pixtrove-update-42-99-x1Y2z3", OwnedKind::UpdateFolder, 42, 99},
      {".pixtrove-import-42-99-x1Y2z3", OwnedKind::ImportStaging, 42, 99},
      // Names from before owners were recorded, or of someone else: not ours to judge.
      {"pixtrove-video-3f1c2a9e-0b7d-4c51-9a0e-1b2c3d4e5f60", std::nullopt},
      {".pixtrove-download-XyZ123", std::nullopt},
      {"pixtrove-video-100-555-", std::nullopt},
      {"pixtrove-video-100-555-a/b", std::nullopt},
      {"pixtrove-video-100-555-a b", std::nullopt},
      {"pixtrove-video-0-555-abc", std::nullopt},
      {"pixtrove-video--5-555-abc", std::nullopt},
      {"pixtrove-video-99999999-555-abc", std::nullopt},
      {"pixtrove-video-100-99999999999999999999999-abc", std::nullopt},
      {"pixtrove-video-1e3-555-abc", std::nullopt},
      {"Pixtrove-video-100-555-abc", std::nullopt},
      {"pixtrove-videos-100-555-abc", std::nullopt},
      {"x.pixtrove-video-100-555-abc", std::nullopt},
      {".settings.json.AbCdEf", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_owned_name(c.name);
    // Stops at a mismatch, so below this line both optionals are filled or both are empty and
    // *c.kind can be read.
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->kind, *c.kind) << c.name;
    EXPECT_EQ(parsed->owner, (ProcessIdentity{c.pid, c.start})) << c.name;
  }
}

TEST(OwnedTemporaries, new_names_parse_back_to_this_process) {
  const auto self = platform::own_process_identity();
  EXPECT_GT(self.start_time, 0u);
  for (OwnedKind kind : kAllKinds) {
    // The prefix leaves the ending open and the parser refuses an empty one, so a sample ending is
    // added.
    const auto parsed = parse_owned_name(owned_name_prefix(kind) + "Xy12Zq");
    ASSERT_TRUE(parsed) << owned_name_prefix(kind);
    EXPECT_EQ(parsed->kind, kind);
    EXPECT_EQ(parsed->owner, self);
  }
}

// No files are touched here. Folders of dead owners are to be recovered and temporary files
// removed, but only if their kind is in the list given; anything else is left.
TEST(OwnedTemporaries, the_sweep_chooses_only_dead_owners_of_the_kinds_asked) {
  const std::array work{OwnedKind::RecordingFolder, OwnedKind::SnapshotFolder};
  const std::array save{OwnedKind::VideoTemp, OwnedKind::DownloadTemp};
  struct Case {
    std::string_view name;
    bool work_folder;  // swept as the temporary folder (else as a save folder)
    SweepChoice expected;
  };
  // The same .mkv name with dead owner 101 appears twice: Leave with the work list, which lacks
  // VideoTemp, and Remove with the save list, which has it. The update name is left because
  // UpdateFolder is not in the save list.
  const Case cases[] = {
      {"pixtrove-video-101-555-abc", true, SweepChoice::Recover},
      {"pixtrove-video-100-556-abc", true, SweepChoice::Recover},  // the id reused by a later process
      {"pixtrove-video-100-555-abc", true, SweepChoice::Leave},    // its owner still runs
      {"pixtrove-snapshot-101-555-abc", true, SweepChoice::Recover},
      {"pixtrove-snapshot-100-555-abc", true, SweepChoice::Leave},
      {".pixtrove-video-101-555-abc.mkv", true, SweepChoice::Leave},  // not a kind of that folder
      {".pixtrove-video-101-555-abc.mkv", false, SweepChoice::Remove},
      {".pixtrove-download-101-555-abc", false, SweepChoice::Remove},
      {".pixtrove-download-100-555-abc", false, SweepChoice::Leave},
      {"pixtrove-video-101-555-abc", false, SweepChoice::Leave},
      {".pixtrove-update-101-555-abc", false, SweepChoice::Leave},
      {"holiday.mp4", false, SweepChoice::Leave},
      {"pixtrove-video-3f1c2a9e", true, SweepChoice::Leave},
  };
  for (const auto& c : cases) {
    const auto kinds = c.work_folder ? std::span<const OwnedKind>(work) : std::span<const OwnedKind>(save);
    EXPECT_EQ(sweep_choice(c.name, kinds, only_100_runs), c.expected) << c.name;
  }
}

class OwnedSweep : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The file sits one level down, so every folder made here has nested content for the sweep to
  // deal with.
  fs::path folder(const std::string& name) {
    fs::create_directories(dir.path() / name / "inner");
    dir.write(name + "/inner/data", "x");
    return dir.path() / name;
  }
  // Lists the top level only; a set makes the comparison independent of directory order.
  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(OwnedSweep, removes_what_dead_owners_left_and_hands_over_their_recordings) {
  const fs::path clip = folder("pixtrove-snapshot-101-1-aaaaaa");
  folder("pixtrove-snapshot-100-555-bbbbbb");
  const fs::path recording = folder("pixtrove-video-101-1-cccccc");
  folder("pixtrove-video-100-555-dddddd");
  dir.write(".pixtrove-download-101-1-eeeeee", "half");
  dir.write("pixtrove-snapshot-notours", "x");

  SweepResult result = sweep_owned_temporaries(dir.path(), kAllKinds, only_100_runs);
  // Only the download file counts as removed; the two folders of process 101 are handed over
  // instead.
  EXPECT_EQ(result.removed, 1u);
  // Directory iteration has no fixed order; once sorted, "pixtrove-snapshot" comes before
  // "pixtrove-video".
  std::sort(result.to_recover.begin(), result.to_recover.end());
  EXPECT_EQ(result.to_recover, (std::vector<fs::path>{clip, recording}));
  // The folders to recover must still be on disk, since the sweep reports them and does not delete
  // them.
  EXPECT_EQ(left(), (std::set<std::string>{"pixtrove-snapshot-101-1-aaaaaa", "pixtrove-snapshot-100-555-bbbbbb",
                                           "pixtrove-video-101-1-cccccc", "pixtrove-video-100-555-dddddd",
                                           "pixtrove-snapshot-notours"}));
}

// Each candidate names process 101, which is gone, so the name alone would have it recovered. What
// holds it back is a link two levels down, being a link itself, a link directly inside, or another
// user as owner.
TEST_F(OwnedSweep, leaves_links_and_what_a_link_or_another_user_holds) {
  const fs::path outside = folder("elsewhere");
  const fs::path linked = folder("pixtrove-snapshot-101-1-linked");
  fs::create_symlink(outside / "inner", linked / "inner" / "escape");
  fs::create_directory_symlink(outside, dir.path() / "pixtrove-snapshot-101-1-itself");
  const fs::path with_link = folder("pixtrove-video-101-1-withlink");
  fs::create_symlink(outside / "inner" / "data", with_link / "audio.pcm");
  const fs::path foreign = folder("pixtrove-snapshot-101-1-foreign");
  // Giving a folder away takes root. Without it the folder stays with the current user and,
  // holding no links, is expected among those to recover.
  const bool can_chown = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;

  const SweepResult result = sweep_owned_temporaries(dir.path(), kAllKinds, only_100_runs);
  // Only the foreign folder, when it could not be given away, is ours to hand over.
  EXPECT_EQ(result.to_recover, can_chown ? std::vector<fs::path>{} : std::vector<fs::path>{foreign});
  EXPECT_TRUE(fs::is_symlink(linked / "inner" / "escape"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "pixtrove-snapshot-101-1-itself"));
  // The links point here, so losing this file would mean the sweep had followed one.
  EXPECT_TRUE(fs::exists(outside / "inner" / "data"));
  EXPECT_TRUE(fs::is_symlink(with_link / "audio.pcm"));
  EXPECT_TRUE(fs::exists(foreign / "inner" / "data"));
  EXPECT_EQ(result.removed, 0u);
}

TEST(ProcessIdentity, start_time_is_field_22_after_the_command_name) {
  // The state S is field 3 and the number 1 is field 4, so the value after 18 is field 22.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21";
  EXPECT_EQ(platform::start_time_from_stat("123 (pixtrove)" + tail), 987654u);
  // A command name may itself contain spaces and parentheses, so fields are counted from the last
  // closing one.
  EXPECT_EQ(platform::start_time_from_stat("123 (a) b) (c d)" + tail), 987654u);
  // Too few fields, no parenthesis or a negative value give no start time rather than a wrong one.
  EXPECT_EQ(platform::start_time_from_stat("123 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(platform::start_time_from_stat("no parenthesis" + tail), std::nullopt);
  EXPECT_EQ(platform::start_time_from_stat("1 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -4 20"), std::nullopt);
}

// User and system CPU time: fields 14 and 15, counted as the start time is. A
// process that runs has some; none that does not.
TEST(ProcessIdentity, cpu_time_is_fields_14_and_15) {
  const std::string stat = "123 (a) b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21";
  // After the state, the number n stands in field n + 3: 11 in field 14 and 12 in field 15.
  EXPECT_EQ(platform::stat_field(stat, 14), 11u);
  EXPECT_EQ(platform::stat_field(stat, 15), 12u);
  EXPECT_EQ(platform::stat_field(stat, 3), std::nullopt);  // the state, a letter
  EXPECT_EQ(platform::stat_field(stat, 2), std::nullopt);  // the name: not a number field
  // Work until the kernel has counted a tick of it (a fresh test may have none yet).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // volatile keeps the compiler from dropping the loop, which would leave no CPU time to count.
  volatile std::uint64_t spin = 0;
  // The ten-second limit turns a count that never rises into a failure instead of a hang.
  while (platform::process_cpu_ticks(::getpid()).value_or(0) == 0 && std::chrono::steady_clock::now() < limit) {
    for (int i = 0; i < 10'000'000; ++i) spin = spin + 1;
  }
  EXPECT_GT(platform::process_cpu_ticks(::getpid()).value_or(0), 0u);
  EXPECT_EQ(platform::process_cpu_ticks(-1), std::nullopt);
}

TEST(ProcessIdentity, running_means_the_same_id_and_start) {
  const auto self = platform::own_process_identity();
  EXPECT_TRUE(platform::process_is_running(self));
  // Same id with another start time: a later process that was given a used id must not pass for
  // the owner.
  EXPECT_FALSE(platform::process_is_running({self.pid, self.start_time + 1}));
  // Linux keeps process ids below 4194304, so no process can have this one.
  EXPECT_FALSE(platform::process_is_running({4194304, 1}));
}

}  // namespace
}  // namespace pixtrove
