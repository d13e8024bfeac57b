/*
 * Round-trips a recording's manifest through a temporary folder and checks how a start time is
 * chosen. write_recording_manifest stores a VideoExportPlan, and read_recording_manifest reads it
 * back with a second plan to fall back on. Bad or absent content must give that fallback
 * unchanged. recording_started_at takes only the folder and draws on both its manifest and its
 * modification time, so the last test controls both.
 */
#include <gtest/gtest.h>

#include "services/screen_recording/recording_recovery.h"
#include "unit/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

namespace pixtrove {
namespace {

TEST(RecordingManifest, keeps_what_recovery_needs_of_the_recording) {
  testing::TempDir dir;
  VideoExportPlan made;
  made.fps = 60;
  made.sampleRateHz = 44100;
  made.container = "webm";
  made.codec = "opus";
  made.include = false;
  made.inputMode = "microphone";
  ASSERT_TRUE(write_recording_manifest(dir.path(), made));
  // The fallback here is a default plan, so a field that was not stored would come back as its
  // default and fail wherever the value above differs from it.
  const VideoExportPlan read = read_recording_manifest(dir.path(), VideoExportPlan{});
  EXPECT_EQ(read.fps, 60u);
  EXPECT_EQ(read.sampleRateHz, 44100u);
  EXPECT_EQ(read.container, "webm");
  EXPECT_EQ(read.codec, "opus");  // WebM takes no AAC, whatever the settings say now
  EXPECT_FALSE(read.include);
  EXPECT_EQ(read.inputMode, "microphone");
}

TEST(RecordingManifest, values_out_of_range_keep_the_settings) {
  // The first two documents are well-formed objects with unusable values, such as a rate of 7 or a
  // number where a string belongs. The rest are not an object, not JSON, or empty.
  const char* documents[] = {
      R"({"fps":7,"sampleRateHz":12345,"container":"../x","inputMode":"all","include":"yes"})",
      R"({"fps":-30,"sampleRateHz":4.8e4,"container":5})",
      "[1,2,3]",
      "not json",
      "",
  };
  for (const char* text : documents) {
    testing::TempDir dir;
    dir.write(kRecordingManifestName, text);
    EXPECT_EQ(read_recording_manifest(dir.path(), VideoExportPlan{}), VideoExportPlan{}) << text;
  }
  // No file is written here: a missing manifest must act like an unreadable one.
  testing::TempDir none;
  EXPECT_EQ(read_recording_manifest(none.path(), VideoExportPlan{}), VideoExportPlan{});
}


// A recovered recording is named by when it was made: the manifest's start, else the
// folder's time; a start that cannot be right (future, negative, no number) is not taken.
TEST(RecordingManifest, the_start_of_a_recording_is_read_back_for_its_name) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  {
    testing::TempDir dir;
    ASSERT_TRUE(write_recording_manifest(dir.path(), VideoExportPlan{}));
    EXPECT_LE(abs(duration_cast<milliseconds>(recording_started_at(dir.path()) - now).count()), 5000);
  }
  const auto folder_time = now - minutes(7);
  // Cut to whole seconds because the folder's time is set below with zero nanoseconds; the
  // expected value is rebuilt from this same count.
  const auto folder_seconds = duration_cast<seconds>(folder_time.time_since_epoch()).count();
  const auto manifest_time = now - minutes(3);
  const auto manifest_ms = duration_cast<milliseconds>(manifest_time.time_since_epoch()).count();
  const auto future_ms = duration_cast<milliseconds>((now + hours(2)).time_since_epoch()).count();
  const struct {
    std::string manifest;
    bool from_manifest;
  } cases[] = {
      {"{\"startedAtMs\":" + std::to_string(manifest_ms) + "}", true},
      {"{\"startedAtMs\":" + std::to_string(future_ms) + "}", false},
      {R"({"startedAtMs":-5})", false},
      {R"({"startedAtMs":"yesterday"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (!c.manifest.empty()) dir.write(kRecordingManifestName, c.manifest);
    const struct timespec times[2] = {{folder_seconds, 0}, {folder_seconds, 0}};
    // Must come after the manifest is written, since creating a file in a folder updates the
    // folder's modification time. The 7 and 3 minute offsets then show which source was used.
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
    const auto expected = c.from_manifest ? time_point_cast<milliseconds>(manifest_time)
                                          : time_point_cast<milliseconds>(system_clock::time_point(seconds(folder_seconds)));
    EXPECT_EQ(time_point_cast<milliseconds>(recording_started_at(dir.path())), expected) << c.manifest;
  }
}

}  // namespace
}  // namespace pixtrove
