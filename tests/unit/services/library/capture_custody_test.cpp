// Which files each road may delete, overwrite, send, archive or place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "services/library/backup_set_folders.h"
#include "services/library/capture_custody.h"
#include "services/library/own_captures.h"
#include "unit/temp_dir.h"

using namespace pixtrove;
using pixtrove::testing::TempDir;
namespace fs = std::filesystem;
using R = CustodyReason;

namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, 'p');

// Makes missing parent folders and replaces what the file held. The stream is a temporary, closed
// at the end of its statement, so the bytes are written out before the path is returned.
fs::path put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

// Both settings belong to the process, not to this object. Without the destructor a later test
// would still use store files in a folder already removed.
struct Stores {
  explicit Stores(const fs::path& data) {
    set_own_captures_file(data / "own-captures.json");
    set_backup_set_folders_file(data / "backup-set-folders.json");
  }
  ~Stores() {
    set_own_captures_file(std::nullopt);
    set_backup_set_folders_file(std::nullopt);
  }
};

// Every folder the user has reached through a link, as on a second disk: the home
// itself, Pictures and Videos inside it, and the custom folder.
struct LinkedHome {
  // Declared first because the paths below are built from it. Members are destroyed in reverse, so
  // stores lets go of its files before the folder goes.
  TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path pictures = home / "Pictures";
  fs::path videos = home / "Videos";
  fs::path custom = home / "Shots";
  fs::path documents = home / "Documents";
  fs::path elsewhere = dir.path() / "elsewhere";
  Stores stores{dir.path() / "data"};

  LinkedHome() {
    for (const char* real : {"real-home", "disk/Pics", "disk/Vids", "disk/Shots", "real-home/Documents", "elsewhere"}) {
      fs::create_directories(dir.path() / real);
    }
    // The home link must come first: pictures, videos and custom are spelled through home, so the
    // next three links are really made inside real-home. Documents gets no link of its own.
    fs::create_directory_symlink(dir.path() / "real-home", home);
    fs::create_directory_symlink(dir.path() / "disk/Pics", pictures);
    fs::create_directory_symlink(dir.path() / "disk/Vids", videos);
    fs::create_directory_symlink(dir.path() / "disk/Shots", custom);
  }

  // The settings are the same for both values of the flag, which only decides whether Documents,
  // the custom video folder, is listed as set by a backup.
  SaveFolders folders(bool documents_by_backup) const {
    AppSettings settings;
    settings.capture.customSavePath = custom.string();
    settings.video.customSavePath = documents.string();
    std::vector<fs::path> by_backup;
    if (documents_by_backup) by_backup.push_back(documents);
    return save_folders_of(settings, pictures, videos, by_backup);
  }
};

// Judges the opened descriptor together with the path. O_NOFOLLOW makes open fail on a link in the
// last component only. A failed open is reported as Link, so a missing file would read as Link
// too. O_NONBLOCK keeps a FIFO without a writer from hanging the test.
CustodyReason sending(const fs::path& path, SendRoad road, const SaveFolders& folders) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return R::Link;
  const CustodyReason reason = judge_sending(path.string(), fd, road, folders).reason;
  ::close(fd);
  return reason;
}

// Deleting and overwriting judge the file as it is found, its last component not followed.
CustodyReason found(const fs::path& path, CustodyVerdict (*judge)(std::string_view, const struct stat&)) {
  struct stat st {};
  // A path that is not there comes out as NotRegularFile, so a row with that reason needs its file
  // to exist to prove anything.
  if (::lstat(path.c_str(), &st) != 0) return R::NotRegularFile;
  return judge(path.string(), st).reason;
}

}  // namespace

TEST(CaptureCustody, each_road_judges_by_ownership_and_where_the_file_really_lies) {
  LinkedHome h;
  const fs::path own_shot = put(h.pictures / "2026-01-02" / "Shot.png", kPng);
  // The literal is split because in one piece the f of ftyp would be read as a further hex digit
  // of \x18. The length 12 is given since the first byte is NUL.
  const fs::path own_clip = put(h.videos / "Clip.mp4", std::string("\0\0\0\x18" "ftypisom", 12) + "data");
  const fs::path own_custom = put(h.custom / "Custom.png", kPng);
  const fs::path own_edited = put(h.elsewhere / "edited.png", kPng);
  const fs::path own_replaced = put(h.elsewhere / "replaced.png", kPng);
  const fs::path own_linked = put(h.pictures / "Linked.png", kPng);
  record_own_captures(std::vector<fs::path>{own_shot, own_clip, own_custom, own_edited, own_replaced, own_linked});
  ASSERT_EQ(::link(own_linked.c_str(), (h.elsewhere / "second-name.png").c_str()), 0);
  // Appending keeps the inode but changes the size: enough to forbid deleting and overwriting,
  // while both roads of sending still allow the file.
  std::ofstream(own_edited, std::ios::app) << "drawn over";  // the same file, edited in place
  // The replacement has the same name and bytes and may even get the freed inode, so the pause
  // gives it timestamps later than the recorded ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::remove(own_replaced);
  put(own_replaced, kPng);  // a new file under the recorded name, whatever inode it got

  const fs::path beach = put(h.pictures / "beach.jpg", "\xFF\xD8\xFF user photo");
  const fs::path kid = put(h.pictures / "Family" / "kid.png", kPng);
  const fs::path holiday = put(h.videos / "holiday.mp4", std::string("\0\0\0\x18" "ftypisom", 12));
  const fs::path passport = put(h.documents / "passport.jpg", "\xFF\xD8\xFF scan");
  const fs::path notes = put(h.pictures / "notes.txt", "text");
  const fs::path fake = put(h.pictures / "fake.png", "plain text, not an image");
  const fs::path outside = put(h.elsewhere / "photo.png", kPng);
  const fs::path secret = put(h.documents / "secret.png", kPng);
  const fs::path hard_linked = h.pictures / "shot-hl.png";
  // The file is no recorded capture, yet the automatic road answers HardLinked and not
  // NotOwnCapture, so a second name outranks missing ownership there. For sending by hand it is no
  // obstacle.
  ASSERT_EQ(::link(secret.c_str(), hard_linked.c_str()), 0);
  // O_NOFOLLOW does not stop a link in the middle of a path, so photo.png below this one opens.
  // Only where the file really lies shows it to be outside.
  fs::create_directory_symlink(h.elsewhere, h.pictures / "out");
  const fs::path leads_out = h.pictures / "out" / "photo.png";
  fs::create_symlink(outside, h.pictures / "link.png");
  ::mkfifo((h.pictures / "pipe.png").c_str(), 0600);
  fs::create_directory(h.pictures / "folder.png");
  fs::create_symlink(own_shot, h.pictures / "link-to-own.png");

  const SaveFolders backup_set = h.folders(true), user_set = h.folders(false);
  // Deleting and overwriting both let go of the file: the same rule.
  const struct {
    // The first column serves two calls of the loop, the others one each. Passport shows them
    // apart: NotOwnCapture for deleting and automatic sending, SaveFolderSetByBackup by hand while
    // Documents counts as the backup's, Allowed once it counts as the user's.
    fs::path path;
    R deletion_or_overwriting, automatic, by_hand, by_hand_user_folder;
  } cases[] = {
      {own_shot, R::Allowed, R::Allowed, R::Allowed, R::Allowed},
      {own_clip, R::Allowed, R::Allowed, R::Allowed, R::Allowed},
      {own_custom, R::Allowed, R::Allowed, R::Allowed, R::Allowed},
      {own_edited, R::NotOwnCapture, R::Allowed, R::Allowed, R::Allowed},
      {own_replaced, R::NotOwnCapture, R::NotOwnCapture, R::OutsideSaveFolder, R::OutsideSaveFolder},
      {own_linked, R::Allowed, R::HardLinked, R::Allowed, R::Allowed},
      {beach, R::NotOwnCapture, R::NotOwnCapture, R::Allowed, R::Allowed},
      {kid, R::NotOwnCapture, R::NotOwnCapture, R::Allowed, R::Allowed},
      {holiday, R::NotOwnCapture, R::NotOwnCapture, R::Allowed, R::Allowed},
      {passport, R::NotOwnCapture, R::NotOwnCapture, R::SaveFolderSetByBackup, R::Allowed},
      {notes, R::NotOwnCapture, R::NotOwnCapture, R::NotCaptureFile, R::NotCaptureFile},
      {fake, R::NotOwnCapture, R::NotOwnCapture, R::NotCaptureContent, R::NotCaptureContent},
      {outside, R::NotOwnCapture, R::NotOwnCapture, R::OutsideSaveFolder, R::OutsideSaveFolder},
      {leads_out, R::NotOwnCapture, R::NotOwnCapture, R::LeadsOutOfSaveFolder, R::LeadsOutOfSaveFolder},
      {hard_linked, R::NotOwnCapture, R::HardLinked, R::Allowed, R::Allowed},
      {h.pictures / "link.png", R::Link, R::Link, R::Link, R::Link},
      {h.pictures / "link-to-own.png", R::Link, R::Link, R::Link, R::Link},
      {h.pictures / "pipe.png", R::NotRegularFile, R::NotRegularFile, R::NotRegularFile, R::NotRegularFile},
      {h.pictures / "folder.png", R::NotRegularFile, R::NotRegularFile, R::NotRegularFile, R::NotRegularFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(found(c.path, judge_deletion), c.deletion_or_overwriting);
    EXPECT_EQ(found(c.path, judge_overwriting), c.deletion_or_overwriting);
    EXPECT_EQ(sending(c.path, SendRoad::Automatic, backup_set), c.automatic);
    EXPECT_EQ(sending(c.path, SendRoad::ByHand, backup_set), c.by_hand);
    EXPECT_EQ(sending(c.path, SendRoad::ByHand, user_set), c.by_hand_user_folder);
  }
  const CustodyVerdict kept{R::SaveFolderSetByBackup};
  EXPECT_EQ(kept.code(), "save_folder_set_by_backup");
  EXPECT_NE(kept.text().find("backup"), std::string_view::npos);
  const CustodyVerdict linked{R::HardLinked};
  EXPECT_EQ(linked.code(), "hard_linked");
  EXPECT_NE(linked.text().find("hard link"), std::string_view::npos);
}

TEST(CaptureCustody, an_archive_takes_own_captures_really_below_a_save_folder_only) {
  LinkedHome h;
  const fs::path data = h.home / ".local" / "share" / "pixtrove";
  const fs::path shot = put(h.pictures / "2026-01-02" / "Shot.png", kPng);
  const fs::path clip = put(h.videos / "Clip.png", kPng);
  const fs::path users = put(h.pictures / "Photo.png", kPng);
  // Recorded as own below, like the archive and the outside photo, so their place and not their
  // ownership is what must refuse them.
  const fs::path store = put(data / "Shot.png", kPng);
  const fs::path archive = put(h.pictures / "backup.png", kPng);
  const fs::path outside = put(h.elsewhere / "photo.png", kPng);
  const fs::path secret = put(h.documents / "secret.png", kPng);
  const fs::path hard_linked = h.pictures / "shot-hl.png";
  ASSERT_EQ(::link(secret.c_str(), hard_linked.c_str()), 0);
  fs::create_directory_symlink(h.elsewhere, h.pictures / "out");
  // Both this and out are links inside Pictures, but a file below data answers in_data_folder and
  // one below out answers link: lying in the data folder is the stronger reason.
  fs::create_directory_symlink(data, h.pictures / "data");
  fs::create_symlink(outside, h.pictures / "link.png");
  ::mkfifo((h.pictures / "pipe.png").c_str(), 0600);
  record_own_captures(std::vector<fs::path>{shot, clip, store, archive, outside});
  // The order of the save folders gives the index a verdict returns: Pictures is 0 and Videos is
  // 1.
  const CaptureArchiveContext context{{h.pictures, h.videos}, data, archive};
  const struct {
    fs::path path;
    const char* reason;  // empty: archived
    std::size_t folder;
  } cases[] = {
      {shot, "", 0},
      {h.pictures / "2026-01-02" / ".." / "2026-01-02" / "Shot.png", "", 0},
      {clip, "", 1},
      {users, "not_own_capture", 0},
      {outside, "outside_save_folders", 0},
      {h.pictures / "out" / "photo.png", "link", 0},
      {h.pictures / "data" / "Shot.png", "in_data_folder", 0},
      {h.pictures / "link.png", "link", 0},
      {h.pictures / "pipe.png", "not_a_file", 0},
      {h.pictures / "missing.png", "not_found", 0},
      {"relative.png", "not_found", 0},
      {h.pictures, "link", 0},
      {archive, "archive_itself", 0},
      {store, "in_data_folder", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const ArchiveVerdict judged = judge_archiving(c.path, context);
    EXPECT_EQ(judged.reason, c.reason);
    EXPECT_EQ(judged.save_folder.has_value(), *c.reason == '\0');
    if (judged.save_folder) {
      EXPECT_EQ(*judged.save_folder, c.folder);
      // The real path has links and .. resolved, so both spellings of Shot.png must end at the one
      // file in disk/Pics/2026-01-02.
      EXPECT_EQ(judged.real_path, fs::canonical(c.path));
    }
  }
}

TEST(CaptureCustody, an_import_places_visible_capture_names_only) {
  const struct {
    const char* relative;
    bool allowed;
  } cases[] = {
      {"a.png", true},         {"2026-01-02/b.mp4", true}, {"c.webm", true},   {".a.png", false},
      {".hidden/a.png", false}, {"a/.b/c.png", false},      {"notes.txt", false}, {"a.PNG", false},
  };
  // Only the relative name is judged; no file is made. A dot at the start of a folder name refuses
  // the path too, as in a/.b/c.png, and the extension must be in lower case.
  for (const auto& c : cases) EXPECT_EQ(judge_placing(c.relative).allowed(), c.allowed) << c.relative;
}

TEST(CaptureCustody, a_folder_set_by_a_backup_stays_so_until_the_user_sets_it) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  Stores stores(data);
  AppSettings before, after;
  before.capture.customSavePath = "/home/u/Shots";
  after.capture.customSavePath = "/home/u/Shots";  // the user's already
  after.video.customSavePath = "/home/u/Documents";
  after.videoEvidence.customSavePath = "  ";
  // Works on the difference between the two settings: Shots is the same in both and is not noted,
  // the blank evidence path counts as no folder, and Documents alone is left.
  note_folders_set_by_backup(before, after);
  EXPECT_EQ(folders_set_by_backup(after), std::vector<fs::path>{"/home/u/Documents"});

  // Kept across starts; a default folder that a backup names stays the user's.
  set_backup_set_folders_file(data / "backup-set-folders.json");
  after.capture.customSavePath = "/home/u/Pictures";
  EXPECT_EQ(folders_set_by_backup(after), std::vector<fs::path>{"/home/u/Documents"});
  // The list given here is sorted out: Documents loses its end slash, and Pictures, being a
  // default folder, goes to chosen, where it stands once though it is the custom capture folder as
  // well.
  const SaveFolders folders = save_folders_of(after, fs::path("/home/u/Pictures"), fs::path("/home/u/Videos"),
                                              std::vector<fs::path>{"/home/u/Documents/", "/home/u/Pictures"});
  EXPECT_EQ(folders.set_by_backup, std::vector<fs::path>{"/home/u/Documents"});
  EXPECT_EQ(folders.chosen, (std::vector<fs::path>{"/home/u/Pictures", "/home/u/Videos"}));

  // Another value than the backup's is no longer the backup's.
  AppSettings changed = after;
  changed.video.customSavePath = "/home/u/Other";
  EXPECT_TRUE(folders_set_by_backup(changed).empty());
  // The pages send the whole form with every change: the same value again is no
  // choice of the user's, the folder picked in the dialog is; so is another value.
  note_folder_set_in_settings("video", "/home/u/Documents", false);
  EXPECT_EQ(folders_set_by_backup(after), std::vector<fs::path>{"/home/u/Documents"});
  // The last argument tells a deliberate pick from a form sent again. With true the unchanged path
  // becomes the user's, and naming the file again checks that this was kept.
  note_folder_set_in_settings("video", "/home/u/Documents", true);
  set_backup_set_folders_file(data / "backup-set-folders.json");
  EXPECT_TRUE(folders_set_by_backup(after).empty());
  note_folders_set_by_backup(before, after);  // now the capture folder too
  note_folder_set_in_settings("video", "/home/u/Other", false);
  // The video folder in after is still Documents, so its absence here shows that noting another
  // value dropped the mark.
  EXPECT_EQ(folders_set_by_backup(after), std::vector<fs::path>{"/home/u/Pictures"});
}
