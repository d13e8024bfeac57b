// The rule of which files lie in a save folder as captures.
#include <gtest/gtest.h>

#include <vector>

#include "services/library/capture_deletion.h"

using namespace pixtrove;
namespace fs = std::filesystem;

TEST(CaptureDeletionRule, captures_in_a_save_folder_or_its_date_subfolder_only) {
  using V = CaptureFileVerdict;
  // One folder ends in a slash, which must make no difference to the match.
  const std::vector<fs::path> folders{"/home/u/Pictures", "/data/shots/", "/home/u/Videos"};
  const struct {
    const char* path;
    V verdict;
  } cases[] = {
      {"/home/u/Pictures/Pixtrove_2026.png", V::Capture},
      {"/home/u/Pictures/2026-01-02/Shot.jpg", V::Capture},
      {"/data/shots/a.webp", V::Capture},
      {"/data/shots//a.png", V::Capture},
      {"/home/u/Videos/2026-01-02/Clip.mp4", V::Capture},
      {"/home/u/Videos/c.webm", V::Capture},
      {"/home/u/Videos/c.mkv", V::Capture},
      {"/home/u/Videos/c.mov", V::Capture},
      {"/home/u/Pictures/a/b/deep.png", V::NotInSaveFolder},
      {"/home/u/victim.txt", V::NotInSaveFolder},
      {"/home/u/.ssh/id_rsa", V::NotInSaveFolder},
      {"/etc/passwd", V::NotInSaveFolder},
      {"/home/u/photo.png", V::NotInSaveFolder},
      {"/home/u/PicturesX/a.png", V::NotInSaveFolder},
      {"/home/u/Pictures/../photo.png", V::NotInSaveFolder},
      {"/home/u/Pictures/2026/../a.png", V::NotInSaveFolder},
      {"/home/u/Pictures/./a.png", V::NotInSaveFolder},
      {"Pictures/a.png", V::NotInSaveFolder},
      {"", V::NotInSaveFolder},
      {"/home/u/Pictures/a\n.png", V::NotInSaveFolder},
      {"/home/u/Pictures", V::NotInSaveFolder},
      {"/home/u/Pictures/", V::NotInSaveFolder},
      {"/home/u/Pictures/notes.txt", V::NotCaptureFile},
      {"/home/u/Pictures/a.PNG", V::NotCaptureFile},
      {"/home/u/Pictures/a.png.sh", V::NotCaptureFile},
      {"/home/u/Pictures/.png", V::NotCaptureFile},
      {"/home/u/Pictures/2026-01-02/id_rsa", V::NotCaptureFile},
  };
  // The paths are judged as text; none of them needs to exist. One folder level below a save
  // folder is allowed, two are not. Matching goes by whole components, so PicturesX is not
  // Pictures, and .. is refused even where it would resolve into the folder, as in
  // /home/u/Pictures/2026/../a.png.
  for (const auto& c : cases) EXPECT_EQ(capture_file_verdict(c.path, folders), c.verdict) << c.path;
  // Without a save folder nothing can be a capture, whatever its name.
  EXPECT_EQ(capture_file_verdict("/home/u/Pictures/a.png", {}), V::NotInSaveFolder);
}

TEST(CaptureDeletionRule, save_folders_come_from_every_save_block_custom_and_default) {
  AppSettings settings;
  // The mode is pictures, yet the custom path below still counts as a save folder.
  settings.capture.saveLocationMode = "pictures";
  settings.capture.customSavePath = " /data/shots/ ";
  settings.video.saveLocationMode = "custom";
  settings.video.customSavePath = "/data/clips";
  settings.videoEvidence.customSavePath = "/";  // never the whole disk
  const auto folders = capture_save_folders(settings, fs::path("/home/u/Pictures"), fs::path("/home/u/Videos"));
  // Custom folders come first, then the defaults; the blanks and the end slash of /data/shots/ are
  // gone.
  EXPECT_EQ(folders, (std::vector<fs::path>{"/data/shots", "/data/clips", "/home/u/Pictures", "/home/u/Videos"}));

  settings = AppSettings{};
  settings.capture.customSavePath = "relative/dir";
  // A relative path is dropped and an absent default adds nothing, so the list may be empty.
  EXPECT_EQ(capture_save_folders(settings, std::nullopt, std::nullopt), std::vector<fs::path>{});
}
