/*
 * Checks how an FFmpeg program is found, how its output is read and how a run of it ends. Small
 * shell scripts written to a temporary folder take the place of FFmpeg, so exit codes, floods of
 * output and hangs can be produced at will. The lookup takes its places as plain arguments, so the
 * tests need not touch the environment. A run gives an error only when the child cannot be
 * started; a bad exit or a kill is reported inside a successful result.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include "unit/temp_dir.h"
#include "services/encoding/ffmpeg_locator.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parent folders are made first because the names contain subfolders. With executable false the
// file gets mode 0644, which the lookup must pass over.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body, bool executable = true) {
  fs::create_directories((dir.path() / name).parent_path());
  const fs::path file = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), executable ? 0755 : 0644);
  return file;
}

TEST(FfmpegLookup, order_of_the_places) {
  TempDir dir;
  const auto beside = script(dir, "app/ffmpeg", "");
  const auto named = script(dir, "app/ffmpeg-x86_64-unknown-linux-gnu", "");
  const auto in_bin = script(dir, "dir/bin/ffmpeg", "");
  const auto in_dir = script(dir, "dir/ffmpeg", "");
  const auto only_dir = script(dir, "only/ffmpeg", "");
  const auto on_path = script(dir, "path2/ffmpeg", "");
  script(dir, "noexec/ffmpeg", "", false);
  fs::create_directories(dir.path() / "folder/ffmpeg");  // a folder of that name does not count
  const std::string root = dir.path().string();
  // Everything before path2 must be skipped: a missing folder, an empty entry, a relative entry, a
  // file without execute permission and a folder called ffmpeg.
  const std::string path = root + "/path1::relative:" + root + "/noexec:" + root + "/folder:" + root + "/path2";

  struct Case {
    // The places are tried in field order and the first usable file wins. A given file that does
    // not exist falls through to the app folder, where the name with the target suffix beats plain
    // ffmpeg. The third place is trimmed, counts as unset when blank, and is searched in its bin
    // folder before the folder itself.
    FfmpegPlaces places;
    std::optional<fs::path> want;
  } cases[] = {
      {{named, dir.path() / "app", root + "/dir", path}, named},
      {{dir.path() / "gone", dir.path() / "app", std::nullopt, std::nullopt}, named},
      {{std::nullopt, dir.path() / "app", std::nullopt, std::nullopt}, named},
      {{std::nullopt, dir.path() / "none", "  " + root + "/dir  ", path}, in_bin},
      {{std::nullopt, std::nullopt, root + "/only", path}, only_dir},
      {{std::nullopt, std::nullopt, "   ", path}, on_path},
      {{std::nullopt, std::nullopt, std::nullopt, "relative:" + root + "/noexec"}, std::nullopt},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  (void)beside;
  (void)in_dir;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto found = find_ffmpeg_in(cases[i].places);
    if (cases[i].want) {
      ASSERT_TRUE(found.ok()) << i;
      EXPECT_EQ(*found, *cases[i].want) << i;
    } else {
      ASSERT_FALSE(found.ok()) << i;
      EXPECT_TRUE(found.error().message().starts_with("FFmpeg not found.")) << found.error().message();
      EXPECT_NE(found.error().message().find("FFMPEG_DIR"), std::string::npos);
    }
  }
}

TEST(FfmpegLookup, relative_path_entries_are_never_searched) {
  TempDir dir;
  script(dir, "bin/ffmpeg", "");
  // The working directory is moved to where bin/ffmpeg exists, so the relative entries would find
  // it if they were searched. It is put back before the temporary folder goes away.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto found = find_ffmpeg_in({std::nullopt, std::nullopt, std::nullopt, std::string("bin:.:bin/")});
  fs::current_path(previous);
  EXPECT_FALSE(found.ok());
}

TEST(FfmpegDuration, reads_only_the_first_duration_line) {
  // A line counts only with exactly two leading spaces, and the first such line decides, even when
  // it says N/A. Hours, minutes and seconds must all be there: 00:01:02.50 gives 62.5, while 00:05
  // gives nothing. Text after the seconds is ignored, so 10.5:99 reads as 10.5.
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"Input #0\n  Duration: 00:01:02.50, start: 0.000000, bitrate: 1 kb/s\n", 62.5},
      {"  Duration: 01:00:00.00\r\n", 3600},
      {" Duration: 00:00:01.00, x\n", std::nullopt},
      {"\tDuration: 00:00:01.00, x\n", std::nullopt},
      {"  Duration: N/A, start: 0\n", std::nullopt},
      {"  Duration: N/A\n  Duration: 00:00:05.00\n", std::nullopt},
      {"  Duration: 00:05\n", std::nullopt},
      {"  Duration: 00:00:10.5:99, x\n", 10.5},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ffmpeg_duration(c.text), c.want) << c.text;
  }
}

TEST(FfmpegRun, error_text_of_a_run) {
  // Output that is blank after trimming gets a fixed text, so a silent crash still has a message.
  EXPECT_EQ(ffmpeg_error_text("\n"), "FFmpeg exited abnormally (no error output; possible crash)");
  EXPECT_EQ(ffmpeg_error_text("  disk full \n"), "disk full");
}

TEST(FfmpegRun, child_output_exit_and_time_limit) {
  TempDir dir;
  const auto noisy = script(dir, "noisy", "printf ' broken input \\n' >&2; echo out; exit 3");
  auto out = run_ffmpeg_output(noisy, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit.code, 3);
  EXPECT_EQ(out->error_bytes, " broken input \n");  // standard output is not captured
  // The last argument sends standard output into error_bytes as well.
  auto merged = run_ffmpeg_output(noisy, {}, std::nullopt, true);
  ASSERT_TRUE(merged.ok());
  EXPECT_NE(merged->error_bytes.find("out"), std::string::npos);

  // Much error output never blocks the child; only a bounded part of it is kept.
  const auto flood = script(dir, "flood", "head -c 5000000 /dev/zero | tr '\\0' x >&2; exit 0");
  // Five million bytes are far more than a pipe holds, so the child would never finish if its
  // output were not drained while it runs. What is kept must stay under 2097152 bytes.
  auto flooded = run_ffmpeg_output(flood, {});
  ASSERT_TRUE(flooded.ok());
  EXPECT_TRUE(flooded->exit.success());
  EXPECT_LT(flooded->error_bytes.size(), 2u << 20);

  // exec replaces the shell with sleep, so the kill hits sleep itself. Otherwise sleep could
  // outlive the shell and keep the pipe open.
  const auto hang = script(dir, "hang", "exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto killed = run_ffmpeg_output(hang, {}, std::chrono::milliseconds(200));
  ASSERT_TRUE(killed.ok());
  EXPECT_TRUE(killed->killed);
  EXPECT_EQ(killed->exit.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  auto missing = run_ffmpeg_output(dir.path() / "nothing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("Failed to run ffmpeg: ")) << missing.error().message();
}

TEST(FfmpegRun, arguments_reach_the_child_one_by_one) {
  TempDir dir;
  const auto echo = script(dir, "echo", "for a in \"$@\"; do printf '[%s]' \"$a\" >&2; done");
  // A shell between the caller and the child would split the first argument, expand the second,
  // run the third and lose the empty one.
  auto out = run_ffmpeg_output(echo, {"a b", "$HOME", "; rm -rf /", ""});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->error_bytes, "[a b][$HOME][; rm -rf /][]");
}

}  // namespace
}  // namespace pixtrove
