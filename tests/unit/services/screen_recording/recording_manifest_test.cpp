#include <gtest/gtest.h>

#include "services/screen_recording/recording_recovery.h"
#include "unit/temp_dir.h"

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
  const VideoExportPlan read = read_recording_manifest(dir.path(), VideoExportPlan{});
  EXPECT_EQ(read.fps, 60u);
  EXPECT_EQ(read.sampleRateHz, 44100u);
  EXPECT_EQ(read.container, "webm");
  EXPECT_EQ(read.codec, "opus");  // WebM takes no AAC, whatever the settings say now
  EXPECT_FALSE(read.include);
  EXPECT_EQ(read.inputMode, "microphone");
}

TEST(RecordingManifest, values_out_of_range_keep_the_settings) {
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
  testing::TempDir none;
  EXPECT_EQ(read_recording_manifest(none.path(), VideoExportPlan{}), VideoExportPlan{});
}

}  // namespace
}  // namespace pixtrove
