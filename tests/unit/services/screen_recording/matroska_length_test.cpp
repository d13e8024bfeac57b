/*
 * Checks matroska_video_seconds against real files that ffmpeg makes once for the whole suite,
 * using the length ffprobe reports as an independent reference. The tests cover a whole file,
 * copies cut short at several points, a file whose sound outlasts its picture, and inputs that
 * must give no length. They share the fixture files, so each test derives its own inputs from them
 * and leaves the originals as they are.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/screen_recording/matroska_length.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {
namespace fs = std::filesystem;

// True only when the shell command exits with status 0. Callers put paths in single quotes, so a
// path must not contain one.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Answers -1 when ffprobe prints nothing, which no expected length comes near, so the comparison
// fails instead of passing by chance.
double probed_seconds(const fs::path& file) {
  std::string out;
  const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'";
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, p)) out += line;
    ::pclose(p);
  }
  return out.empty() ? -1 : std::stod(out);
}

// Keeps the first part of the file's bytes, wherever that falls inside a block. The percentage
// names the copy: 0.5 gives cut-50.mkv.
fs::path cut_copy(const testing::TempDir& dir, const fs::path& file, double fraction) {
  const std::string whole = testing::read_all(file);
  const fs::path cut = dir.path() / ("cut-" + std::to_string(static_cast<int>(fraction * 100)) + ".mkv");
  dir.write(cut.filename().string(), whole.substr(0, static_cast<std::size_t>(whole.size() * fraction)));
  return cut;
}

class MatroskaLength : public ::testing::Test {
 protected:
  // dir_ has to exist before the commands are built, since video() and the other paths read it.
  // The first failing command skips the rest and leaves ok_ false, which SetUp turns into a
  // failure of each test.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    // As the recorder's encoder writes it (B-frames, clusters closed every second),
    // and a file with a sound track that runs on after the picture.
    ok_ = run("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30 -t 3 -c:v libx264 -preset veryfast "
              "-pix_fmt yuv420p -cluster_time_limit 1000 '" + video().string() + "'") &&
          run("ffmpeg -loglevel error -y -t 2 -f lavfi -i testsrc2=size=320x240:rate=30 -t 4 -f lavfi "
              "-i sine=sample_rate=48000 -map 0:v -map 1:a -c:v libx264 -preset veryfast -c:a pcm_s16le '" +
              with_sound().string() + "'") &&
          run("ffmpeg -loglevel error -y -f lavfi -i sine=sample_rate=48000 -t 2 -c:a pcm_s16le '" +
              sound_only().string() + "'");
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(ok_) << "ffmpeg could not make the fixtures"; }

  static fs::path video() { return dir_->path() / "video.mkv"; }
  static fs::path with_sound() { return dir_->path() / "with-sound.mkv"; }
  static fs::path sound_only() { return dir_->path() / "sound.mkv"; }
  static testing::TempDir* dir_;
  static bool ok_;
};
testing::TempDir* MatroskaLength::dir_ = nullptr;
bool MatroskaLength::ok_ = false;

// Matches the fixtures' rate of 30. Three seconds are 90 frames and the last starts at 89/30 =
// 2.967 s, so 3.0 is reached only if that frame's own length counts.
constexpr double kFrame = 1.0 / 30;

TEST_F(MatroskaLength, whole_file_matches_its_own_duration) {
  const auto seconds = matroska_video_seconds(video(), kFrame);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 3.0, 0.002);
  EXPECT_NEAR(*seconds, probed_seconds(video()), 0.002);
}

// A killed writer's file: what a stream copy of it keeps is what is counted.
TEST_F(MatroskaLength, cut_file_counts_only_whole_blocks) {
  for (double fraction : {0.2, 0.5, 0.77, 0.95}) {
    const fs::path cut = cut_copy(*dir_, video(), fraction);
    const fs::path copied = dir_->path() / "copied.mkv";
    ASSERT_TRUE(run("ffmpeg -loglevel quiet -y -i '" + cut.string() + "' -map 0:v:0 -c copy '" + copied.string() + "'"));
    const auto seconds = matroska_video_seconds(cut, kFrame);
    ASSERT_TRUE(seconds) << fraction;
    EXPECT_NEAR(*seconds, probed_seconds(copied), 0.002) << fraction;
    // The cut copy still begins with the header of the whole file, so a length taken from there
    // would come out as 3.0.
    EXPECT_LT(*seconds, 3.0) << fraction;
  }
}

TEST_F(MatroskaLength, only_the_picture_counts) {
  const auto seconds = matroska_video_seconds(with_sound(), kFrame);
  ASSERT_TRUE(seconds);
  // The sound runs for 4 s, so the length of the whole container would miss this by two seconds.
  EXPECT_NEAR(*seconds, 2.0, 0.002);
  EXPECT_FALSE(matroska_video_seconds(sound_only(), kFrame));
}

TEST_F(MatroskaLength, what_is_no_matroska_video_has_no_length) {
  testing::TempDir dir;
  const std::string head = testing::read_all(video()).substr(0, 200);
  const std::string cases[] = {
      "",
      "plain text, no EBML at all",
      std::string("\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x00", 12),  // header size past the end
      std::string(64, '\0'),
      std::string(4096, '\xFF'),
      head,  // headers, no cluster yet
  };
  int i = 0;
  for (const auto& bytes : cases) {
    const fs::path file = dir.write("case" + std::to_string(i++) + ".mkv", bytes);
    // The counter has already moved on, so a failure for case0.mkv prints 1.
    EXPECT_FALSE(matroska_video_seconds(file, kFrame)) << i;
  }
  EXPECT_FALSE(matroska_video_seconds(dir.path() / "missing.mkv", kFrame));
  EXPECT_FALSE(matroska_video_seconds(dir.path(), kFrame));
  // A FIFO with no writer would block an ordinary open for ever; a link is not followed.
  const fs::path fifo = dir.path() / "fifo.mkv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(matroska_video_seconds(fifo, kFrame));
  // The target is a valid video, so only the link itself can be the reason for the refusal.
  fs::create_symlink(video(), dir.path() / "link.mkv");
  EXPECT_FALSE(matroska_video_seconds(dir.path() / "link.mkv", kFrame));
}

}  // namespace
}  // namespace pixtrove
