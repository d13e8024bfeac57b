/*
 * Exercises the capture library against real files: listing the history, matching cloud items,
 * removing captures, naming new ones, and serving images and thumbnails. Tests build a history
 * with entry() and set_history(), call the library, then compare its JSON answers with the history
 * in memory and the files on disk. The application state, the own-capture store and the capture
 * hooks are shared by the process, so a test sets up what it relies on. Tests that install the
 * hooks take them out again. A file goes in the own-capture store either by a direct
 * record_own_capture() call or through the save path with the hooks installed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <fstream>

#include "core/base64.h"
#include "core/events.h"
#include "core/logging.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/library/own_captures.h"
#include "services/capture/capture_save.h"
#include "services/capture/file_exists_prompt.h"
#include "services/capture/image_thumbnail.h"
#include "services/capture/mime_type.h"
#include "state/app_state.h"
#include "unit/scope_guards.h"
#include "unit/temp_dir.h"

using namespace pixtrove;
using pixtrove::testing::ScopedListener;
using pixtrove::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Fills the five required keys with placeholders, so a test names only what it checks. The
// filetype is derived from the path, and fill runs before the entry becomes const, so it can still
// override any default.
std::shared_ptr<const CaptureEntry> entry(const std::string& path, const std::function<void(CaptureEntry&)>& fill = {}) {
  CaptureEntry e;
  e.id = "id";
  e.path = path;
  e.fileName = "f";
  e.createdAt = "t";
  e.filetype = mime_type_for_path(path);
  if (fill) fill(e);
  return std::make_shared<const CaptureEntry>(std::move(e));
}

// The state is registered once and then reused, so the history of an earlier test stays until this
// replaces it. The path is set along with the entries because removals write the remaining history
// back to that file.
void set_history(const fs::path& file, std::vector<std::shared_ptr<const CaptureEntry>> entries) {
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
  app_state().capture_history_path.set(file);
  app_state().history_entries.set(CaptureHistoryStore{6, std::move(entries)});
}

// The format is passed explicitly, so the encoding comes from the argument and not from the file
// name. A failed write is reported here but does not stop the calling test.
fs::path write_image(const fs::path& file, int w, int h, const char* format) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(QColor(10, 200, 30, 128));
  EXPECT_TRUE(image.save(QString::fromStdString(file.string()), format));
  return file;
}

QImage image_of_data_url(const std::string& url) {
  // Only what follows the first comma is base64; the media type before it must not reach the
  // decoder.
  const auto comma = url.find(',');
  auto bytes = base64_decode(url.substr(comma + 1));
  QImage image;
  image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size()));
  return image;
}

// The folder is the screenshots' save folder of the current settings.
void save_captures_in(const fs::path& folder) {
  // Starts from default settings and replaces the current ones entirely, so further changes to the
  // settings have to come after this call.
  if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
  AppSettings settings;
  settings.capture.saveLocationMode = "custom";
  settings.capture.customSavePath = folder.string();
  app_state().current_settings.set(settings);
}

// Screenshots saved into the folder as "beach.jpg", "overwrite" chosen, nothing copied
// or uploaded.
void save_beach_jpgs_overwriting_in(const fs::path& folder) {
  // Must come first: it replaces all settings, and would undo the update below if it ran later.
  save_captures_in(folder);
  app_state().current_settings.update([](AppSettings& s) {
    s.capture.useDateSubfolder = false;
    s.capture.fileNamePattern = "beach";
    s.capture.imageExtension = "jpg";
    s.capture.fileExistsAction = "overwrite";
    s.capture.copyToClipboard = false;
    s.capture.uploadToCloudAfterCapture = false;
  });
}

// The app's own captures recorded in a store inside the folder, for one test.
struct OwnCapturesIn {
  // Declare it after the TempDir whose path it takes. Locals are destroyed in reverse order, so
  // the store is unset before the folder is removed.
  explicit OwnCapturesIn(const fs::path& folder) { set_own_captures_file(folder / "own-captures.json"); }
  // The store's location is global; unsetting it keeps later tests from recording into this test's
  // folder.
  ~OwnCapturesIn() { set_own_captures_file(std::nullopt); }
};

// Keeps the order of the store, so comparisons also check where an entry stands, not just that it
// is there.
std::vector<std::string> history_paths() {
  std::vector<std::string> out;
  for (const auto& e : app_state().history_entries.get().entries) out.push_back(e->path);
  return out;
}

}  // namespace

// Only the last ending counts, so "x.png.txt" is not an image. A dot is required: "png" has no
// type, while ".png", a name that is nothing but an ending, is a PNG.
TEST(MimeTypeForPath, by_ending_without_regard_to_case) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.JPG", "image/jpeg"},     {"x.jpeg", "image/jpeg"},    {"x.Png", "image/png"},
      {"x.webp", "image/webp"},       {"x.gif", "image/gif"},      {"/v/ÄÖ.MP4", "video/mp4"},
      {"x.webm", "video/webm"},       {"x.mkv", "video/x-matroska"}, {"x.MOV", "video/quicktime"},
      {"x.avi", "video/x-msvideo"},   {"x.png.txt", "application/octet-stream"},
      {"png", "application/octet-stream"}, {".png", "image/png"},   {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for_path(path), type) << path;
}

// The longer side is scaled to 320 in both directions: 100x50 grows to 320x160 and 4000x3000
// shrinks to 320x240. For 1x2000 the width would be 0.16, so it is held at 1 pixel.
TEST(ThumbnailDataUrl, longer_side_becomes_320) {
  TempDir dir;
  struct Case {
    int w, h, tw, th;
  };
  for (const Case c : {Case{100, 50, 320, 160}, Case{4000, 3000, 320, 240}, Case{320, 100, 320, 100}, Case{1, 2000, 1, 320}}) {
    // Files are named by width, which differs in all four cases, so no case reads another one's
    // image.
    const auto file = write_image(dir.path() / ("i" + std::to_string(c.w) + ".png"), c.w, c.h, "PNG");
    auto url = thumbnail_data_url(file);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_TRUE(url->starts_with("data:image/jpeg;base64,"));
    const QImage thumb = image_of_data_url(*url);
    EXPECT_EQ(thumb.width(), c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(thumb.height(), c.th) << c.w << "x" << c.h;
  }
  EXPECT_FALSE(thumbnail_data_url(dir.path() / "missing.png").ok());
  // The format follows the extension: JPEG bytes under a PNG name do not decode.
  const auto jpeg = write_image(dir.path() / "real.jpg", 10, 10, "JPEG");
  fs::copy_file(jpeg, dir.path() / "fake.png");
  EXPECT_TRUE(thumbnail_data_url(jpeg).ok());
  EXPECT_FALSE(thumbnail_data_url(dir.path() / "fake.png").ok());
  EXPECT_FALSE(thumbnail_data_url(dir.write("clip.mp4", "not an image")).ok());
}

// Anything that exists at an absolute path counts as present, even a folder. A missing file, an
// empty path and a relative path count as missing. So does the last entry: cut at its NUL byte it
// would name the existing a.png, so the whole string has to be judged.
TEST(CaptureLibraryListing, entries_with_their_presence_on_disk) {
  TempDir dir;
  const auto file = dir.write("a.png", "x");
  fs::create_directory(dir.path() / "folder");
  set_history(dir.path() / "h.json",
              {entry(file.string()), entry((dir.path() / "folder").string()), entry((dir.path() / "gone.png").string()),
               entry(""), entry("a.png"), entry(file.string() + std::string(1, '\0'))});
  const std::string text = capture_history_listing();
  // Parsing into json sorts the keys of each object, so the dump compared below equals the text
  // only if the listing writes its keys in sorted order and without spaces.
  const json listing = json::parse(text);
  // Written entry by entry, the text is still the document's own compact form.
  EXPECT_EQ(text, listing.dump());
  EXPECT_EQ(listing["devUi"], json({{"showRuntimeTier", false}}));
  std::vector<bool> missing;
  for (const auto& e : listing["entries"]) missing.push_back(e["missingOnDisk"].get<bool>());
  EXPECT_EQ(missing, (std::vector<bool>{false, false, true, true, true, true}));
  EXPECT_EQ(listing["entries"][0].size(), 6u);  // the five required keys and missingOnDisk
  // Position 1 is directly after the opening brace, so devUi is the first key.
  EXPECT_EQ(text.find("\"devUi\""), 1u);

  // An empty history still has to give an array, not null or an absent key.
  set_history(dir.path() / "h.json", {});
  EXPECT_EQ(json::parse(capture_history_listing())["entries"], json::array());
}

TEST(CaptureLibraryCloudStatus, dedupe_keys_and_batch_status) {
  TempDir dir;
  const std::string here = dir.write("a.png", "x").string();
  const std::string hash = media_url_hash("https://m/1.png");
  // The fragment is dropped before hashing, so links differing only after "#" are one medium. A
  // leading space is not trimmed and gives another hash.
  EXPECT_EQ(media_url_hash("https://m/1.png#frag"), hash);
  EXPECT_NE(media_url_hash(" https://m/1.png"), hash);
  EXPECT_EQ(media_url_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The first two entries share a short id in different case, and the next two share a hash, each
  // pair with conflicting tiers. The sixth has a hash but is not marked as downloaded. The last
  // two have no file on disk.
  set_history(dir.path() / "h.json",
              {
                  entry(here, [](CaptureEntry& e) { e.cloudShortId = "AbC"; e.cloudDownloadShortId = "abc"; e.runtimeTier = "dev"; }),
                  entry(here, [](CaptureEntry& e) { e.cloudShortId = "abc"; e.runtimeTier = "prod"; }),
                  entry(here, [&](CaptureEntry& e) { e.cloudDownloadMediaUrlHash = hash; e.downloadedFromCloud = true; e.runtimeTier = "prod"; }),
                  entry(here, [&](CaptureEntry& e) { e.cloudDownloadMediaUrlHash = hash; e.downloadedFromCloud = true; e.runtimeTier = "dev"; }),
                  entry(here, [](CaptureEntry& e) { e.cloudDownloadMediaUrlHash = "UPPER"; e.downloadedFromCloud = true; }),
                  entry(here, [](CaptureEntry& e) { e.cloudDownloadMediaUrlHash = media_url_hash("https://m/2"); }),
                  entry((dir.path() / "gone.png").string(), [](CaptureEntry& e) { e.cloudShortId = "gone"; }),
                  entry("", [](CaptureEntry& e) { e.cloudShortId = "empty"; }),
              });
  // An ordered_json keeps insertion order, so the dump checks the order of the keys too. On
  // duplicates the first entry decides the tier: "dev" for abc, "prod" for the shared hash.
  // "UPPER" is listed without a tier because its entry has none. The undownloaded hash and the ids
  // whose files are absent do not appear.
  const nlohmann::ordered_json keys = cloud_download_dedupe_keys();
  EXPECT_EQ(keys.dump(),
            R"({"shortIds":["abc"],"mediaUrlHashes":[")" + hash +
                R"(","UPPER"],"runtimeTierByShortId":{"abc":"dev"},"runtimeTierByMediaUrlHash":{")" + hash +
                R"(":"prod"},"devUi":{"showRuntimeTier":false}})");

  const json items = json::parse(R"([
    {"shortId":"ABC"}, {"shortId":"abc "}, {"mediaUrl":"https://m/1.png#x"}, {"mediaUrl":"https://m/2"},
    {"shortId":"gone"}, {"shortId":"empty"}, {"shortId":5, "mediaUrl":"https://m/1.png"}, 7, {"mediaUrl":"UPPER"}
  ])");
  EXPECT_EQ(cloud_batch_local_status(items)["statuses"],
            json::parse("[true,false,true,true,false,false,true,false,false]"));
  // Input that is not an array gives an empty list of statuses, not an error.
  for (const char* not_array : {"{}", "\"x\"", "null"}) {
    EXPECT_EQ(cloud_batch_local_status(json::parse(not_array)), json({{"statuses", json::array()}}));
  }
}

TEST(CaptureLibraryRemove, history_first_then_unlink) {
  TempDir dir;
  OwnCapturesIn own(dir.path());
  const auto history = dir.path() / "h.json";
  const auto listed = dir.write("listed.png", "x");
  const auto unlisted = dir.write("unlisted.png", "x");
  const auto target = dir.write("target.png", "x");
  const auto link = dir.path() / "link.png";
  fs::create_symlink(target, link);
  fs::create_directory(dir.path() / "folder.png");
  const std::string folder = (dir.path() / "folder.png").string();
  // Recorded as the app's own, so when unlisted.png survives, it is the missing history entry that
  // protects it, not a missing record.
  for (const auto& file : {listed, unlisted, target}) record_own_capture(file);
  // listed.png is entered twice, once padded with whitespace; one removal has to take both.
  set_history(history, {entry(listed.string()), entry(" " + listed.string() + "\t"), entry(link.string()),
                        entry(folder), entry("relative.png"), entry((dir.path() / "gone.png").string())});
  int announced = 0;
  ScopedListener announcements("capture-history-updated", [&](const std::string&) { ++announced; });

  EXPECT_EQ(remove_capture(" \n", true).value(), json({{"error", "invalid"}, {"ok", false}}));
  const json not_listed{{"error", "not_in_history"}, {"ok", false}, {"phase", "history"}};
  EXPECT_EQ(remove_capture(unlisted.string(), true).value(), not_listed);
  EXPECT_TRUE(fs::exists(unlisted));  // never deleted
  EXPECT_EQ(remove_capture(listed.string().substr(0, 5) + "LISTED.png", true).value(), not_listed);

  // The folder was never recorded as an own capture, yet the answer is a failed unlink and not
  // "fileKept". Its entry stays in the history, as the check of the remaining paths shows. Error
  // 21 is EISDIR on Linux.
  const json folder_fails = remove_capture(folder, true).value();
  EXPECT_EQ(folder_fails["phase"], "unlink");
  EXPECT_EQ(folder_fails["error"], "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder));

  // The requested path is trimmed as well as the stored ones, so this padded request matches both
  // entries and the count is 2.
  EXPECT_EQ(remove_capture(" " + listed.string(), true).value(),
            json({{"fileDeleted", true}, {"ok", true}, {"removedCount", 2}}));
  EXPECT_FALSE(fs::exists(listed));

  // A link is no capture of the app's: neither it nor its target goes.
  EXPECT_EQ(remove_capture(link.string(), true).value(),
            json({{"fileDeleted", false}, {"fileKept", "not_own_capture"}, {"ok", true}, {"removedCount", 1}}));
  // symlink_status looks at the link itself; a plain exists() would follow it and only tell about
  // the target.
  EXPECT_TRUE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(target));

  EXPECT_EQ(remove_capture("relative.png", true).value(),
            json({{"fileDeleted", false}, {"fileKept", "not_own_capture"}, {"ok", true}, {"removedCount", 1}}));
  // A file that is already absent counts as deleted, with no record of it needed.
  EXPECT_EQ(remove_capture((dir.path() / "gone.png").string(), true).value()["fileDeleted"], true);
  // Ends the count before the removal of kept.png further down. The four announcements match the
  // four removals that answered ok: listed.png, link.png, relative.png and gone.png.
  announcements.stop();
  EXPECT_EQ(announced, 4);
  EXPECT_EQ(history_paths(), std::vector<std::string>{folder});
  // Reading the file back shows that the removals reached the disk and not only the state in
  // memory.
  auto saved = load_capture_history(history);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->entries.size(), 1u);

  const auto kept = dir.write("kept.png", "x");
  record_own_capture(kept);
  set_history(history, {entry(kept.string())});
  // With false as the second argument the file stays although it is the app's own, and the answer
  // has no fileKept, since no deletion was asked for.
  EXPECT_EQ(remove_capture(kept.string(), false).value(), json({{"fileDeleted", false}, {"ok", true}, {"removedCount", 1}}));
  EXPECT_TRUE(fs::exists(kept));
}

// What a backup or an edited history names is the user's: in a save folder or
// not, with a capture's name or not, only a file the app wrote at that path goes.
TEST(CaptureLibraryRemove, only_the_apps_own_captures_leave_the_disk) {
  TempDir dir;
  const fs::path saves = dir.path() / "Shots";
  const fs::path outside = dir.path() / "home";
  fs::create_directories(saves / "2026-01-02");
  fs::create_directories(outside / ".ssh");
  const auto victim = outside / "victim.txt";
  const auto key = outside / ".ssh" / "id_rsa";
  const auto photo = outside / "photo.png";
  const auto family = saves / "family.png";
  const auto moved_over = saves / "2026-01-02" / "Shot (2).png";
  // All hold the same text, so one comparison at the end of each case can tell whether the
  // surviving file was touched.
  for (const auto& f : {victim, key, photo, family}) std::ofstream(f) << "mine";
  fs::create_symlink(victim, saves / "link-out.png");
  fs::create_symlink(outside, saves / "2026-01-03");  // a "date subfolder" leading out
  save_captures_in(saves);
  OwnCapturesIn own(dir.path());
  const auto shot = saves / "2026-01-02" / "Shot.png";
  std::ofstream(shot) << "x";
  record_own_capture(shot);
  std::ofstream(moved_over) << "x";
  record_own_capture(moved_over);
  fs::remove(moved_over);
  std::ofstream(moved_over) << "mine";  // the user's file took the name since
  // The file is rewritten within moments of the recording, so its time might hardly differ from
  // the recorded one. Moving it back five seconds makes the two clearly distinct, besides the
  // different size.
  fs::last_write_time(moved_over, fs::last_write_time(moved_over) - std::chrono::seconds(5));
  record_own_capture(saves / "link-out.png");  // links are never recorded
  // Two detours to the same photo, one through ".." and one through a linked folder. Both begin
  // with the save folder's path, so a check of the prefix alone would take them for captures.
  const std::string dotdot = (saves / ".." / "home" / "photo.png").string();
  const std::string through_link = (saves / "2026-01-03" / "photo.png").string();
  const struct {
    std::string path;
    bool deleted;
    // The file whose content must remain "mine". It differs from path where path is a link or a
    // detour, and is empty for the one capture that is deleted.
    fs::path survivor;
  } cases[] = {
      {victim.string(), false, victim},
      {key.string(), false, key},
      {photo.string(), false, photo},
      {family.string(), false, family},
      {moved_over.string(), false, moved_over},
      {dotdot, false, photo},
      {through_link, false, photo},
      {(saves / "link-out.png").string(), false, victim},
      {shot.string(), true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case gets a history of exactly one entry, so a removedCount of 1 and an empty history
    // afterwards hold whether or not the file may go.
    set_history(dir.path() / "h.json", {entry(c.path)});
    const json answer = remove_capture(c.path, true).value();
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["removedCount"], 1);
    EXPECT_EQ(answer["fileDeleted"], c.deleted);
    EXPECT_TRUE(history_paths().empty());
    if (!c.deleted) {
      EXPECT_EQ(answer["fileKept"], "not_own_capture");
      // Checks the name itself, so that a link removed while its target survives would still be
      // noticed.
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
    } else {
      EXPECT_FALSE(answer.contains("fileKept"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.path)));
      EXPECT_FALSE(is_own_capture(c.path));
    }
    if (!c.survivor.empty()) EXPECT_EQ(pixtrove::testing::read_all(c.survivor), "mine");
  }
}

// With the library's judge installed, "overwrite" replaces the app's own earlier
// capture; one the user edited in place, and a folder of the planned name, stay.
TEST(CaptureLibraryHooks, overwrite_replaces_only_the_apps_own_capture) {
  TempDir dir;
  const fs::path saves = dir.path() / "Shots";
  // A folder already holds the name that the pattern "Folder" will lead to.
  fs::create_directories(saves / "Folder.png");
  save_captures_in(saves);
  app_state().current_settings.update([](AppSettings& s) {
    s.capture.useDateSubfolder = false;
    s.capture.fileExistsAction = "overwrite";
    s.capture.copyToClipboard = false;
    s.capture.uploadToCloudAfterCapture = false;
  });
  OwnCapturesIn own(dir.path());
  set_history(dir.path() / "h.json", {});
  install_library_hooks();
  const RgbaImage image{2, 2, std::vector<std::uint8_t>(16, 200)};
  // Runs a save as the app does: plan and write the file, then hand the result to
  // after_capture_saved(), which brings it into the history. The name and the flag are read first
  // because done is moved away in that call.
  auto save = [&](const char* name) {
    app_state().current_settings.update([&](AppSettings& s) { s.capture.fileNamePattern = name; });
    auto saved = save_capture_image(image, "region");
    EXPECT_TRUE(saved.ok() && saved->has_value());
    SavedCapture done = std::move(**saved);
    const std::pair<std::string, bool> result{fs::path(done.path).filename().string(), done.existing_file_kept};
    after_capture_saved(std::move(done), image);
    return result;
  };
  using Saved = std::pair<std::string, bool>;
  EXPECT_EQ(save("Shot"), Saved("Shot.png", false));
  EXPECT_EQ(save("Shot"), Saved("Shot.png", false));  // its own earlier capture: replaced
  // Appending changes the recorded capture, so it no longer passes as the app's own, and the next
  // save has to move on to "Shot (2).png".
  std::ofstream(saves / "Shot.png", std::ios::app) << "drawn over";
  EXPECT_EQ(save("Shot"), Saved("Shot (2).png", true));
  EXPECT_EQ(save("Folder"), Saved("Folder (2).png", true));
  EXPECT_TRUE(fs::is_directory(saves / "Folder.png"));
  EXPECT_TRUE(pixtrove::testing::read_all(saves / "Shot.png").ends_with("drawn over"));
  // Four saves leave three entries, newest first: the second "Shot" replaced the first on disk and
  // did not add a second entry for the same path.
  EXPECT_EQ(history_paths(), (std::vector<std::string>{(saves / "Folder (2).png").string(),
                                                       (saves / "Shot (2).png").string(),
                                                       (saves / "Shot.png").string()}));
  // Both hooks are global and would otherwise go on acting on the saves of later tests.
  set_capture_history_hook(nullptr);
  set_overwrite_judge(nullptr);
}

// With the user's photo at the planned name, "overwrite" takes the first numbered
// name that is free or holds the app's own unchanged capture: what the library's
// judge refuses at "beach (2).jpg" stays, and the capture goes to "beach (3).jpg".
TEST(CaptureLibraryHooks, a_refused_overwrite_takes_the_first_numbered_name_free_or_the_apps_own) {
  TempDir dir;
  OwnCapturesIn own(dir.path());
  set_history(dir.path() / "h.json", {});
  install_library_hooks();
  std::uint8_t shade = 0;
  // A capture saved into `folder` by the real road, each of another shade; answers
  // its name and the file kept.
  auto save_in = [&](const fs::path& folder) {
    // Nine saves are made in all, with shades 40, 80, up to 240, and then 24, 64 and 104 as the
    // byte wraps at 256. No shade repeats, so a replaced capture differs in content from the one
    // before it.
    const RgbaImage image{2, 2, std::vector<std::uint8_t>(16, shade += 40)};
    save_beach_jpgs_overwriting_in(folder);
    auto saved = save_capture_image(image, "region");
    EXPECT_TRUE(saved.ok() && saved->has_value());
    SavedCapture done = std::move(**saved);
    const std::pair<std::string, std::optional<std::string>> result{fs::path(done.path).filename().string(),
                                                                    done.existing_file_kept};
    after_capture_saved(std::move(done), image);
    return result;
  };
  enum class Numbered { Free, OwnCapture, UsersFile, EditedCapture, Link, Folder };
  const struct {
    const char* what;
    // What waits at "beach (2).jpg" before the save under test; placed is the name that save must
    // then take.
    Numbered at_2;
    const char* placed;
  } cases[] = {
      {"free", Numbered::Free, "beach (2).jpg"},
      {"own unchanged capture", Numbered::OwnCapture, "beach (2).jpg"},
      {"the user's file", Numbered::UsersFile, "beach (3).jpg"},
      {"own capture edited since", Numbered::EditedCapture, "beach (3).jpg"},
      {"link to an own capture", Numbered::Link, "beach (3).jpg"},
      {"folder", Numbered::Folder, "beach (3).jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.path() / c.what;
    const fs::path photo = folder / "beach.jpg";
    const fs::path numbered = folder / "beach (2).jpg";
    fs::create_directories(folder);
    // Has to be in place before the switch: with "beach.jpg" occupied, a preparatory save lands on
    // "beach (2).jpg", where the case needs it.
    std::ofstream(photo) << "the user's photo";
    switch (c.at_2) {
      case Numbered::Free: break;
      case Numbered::OwnCapture: EXPECT_EQ(save_in(folder).first, "beach (2).jpg"); break;
      case Numbered::UsersFile: std::ofstream(numbered) << "the user's"; break;
      case Numbered::EditedCapture:
        EXPECT_EQ(save_in(folder).first, "beach (2).jpg");
        std::ofstream(numbered, std::ios::app) << "drawn over";
        break;
      case Numbered::Link:
        fs::create_directories(dir.path() / "elsewhere");
        // No photo stands in "elsewhere", so the capture saved there gets the plain name
        // "beach.jpg". The link leads to a genuine own capture, and is still to be refused for
        // being a link.
        fs::create_symlink(dir.path() / "elsewhere" / save_in(dir.path() / "elsewhere").first, numbered);
        break;
      case Numbered::Folder: fs::create_directory(numbered); break;
    }
    // is_regular_file() follows links, so for the link case this is the target's content, and the
    // later comparison shows that nothing was written through the link. A free name and a folder
    // give an empty string.
    const std::string before = fs::is_regular_file(numbered) ? pixtrove::testing::read_all(numbered) : "";
    // The kept file reported is the one at the planned name, beach.jpg, even when "beach (2).jpg"
    // was passed over as well.
    EXPECT_EQ(save_in(folder), std::pair(std::string(c.placed), std::optional(photo.string())));
    EXPECT_EQ(pixtrove::testing::read_all(photo), "the user's photo");
    // One side is made a std::string so that the texts are compared and not the addresses of two
    // literals.
    if (c.placed == std::string("beach (2).jpg")) {
      EXPECT_FALSE(fs::exists(folder / "beach (3).jpg"));
      EXPECT_TRUE(pixtrove::testing::read_all(numbered) != before) << "replaced by the new capture";
    } else if (c.at_2 == Numbered::Folder) {
      EXPECT_TRUE(fs::is_directory(numbered));
    } else {
      EXPECT_EQ(pixtrove::testing::read_all(numbered), before);
    }
    if (c.at_2 == Numbered::Link) {
      EXPECT_TRUE(fs::is_symlink(numbered));
    }
  }
  set_capture_history_hook(nullptr);
  set_overwrite_judge(nullptr);
}

// The library's judge, asked for every name the placement tries, logs nothing of
// its own: the placement tells in one line which name it took and which it passed.
TEST(CaptureLibraryHooks, a_refused_overwrite_is_logged_once_with_the_name_taken) {
  TempDir dir;
  OwnCapturesIn own(dir.path());
  set_history(dir.path() / "h.json", {});
  install_library_hooks();
  save_beach_jpgs_overwriting_in(dir.path());
  // Three files that were never recorded fill the planned name and the first two numbered ones,
  // which leaves "beach (4).jpg" as the first free name.
  for (const char* name : {"beach.jpg", "beach (2).jpg", "beach (3).jpg"}) std::ofstream(dir.path() / name) << "photo";
  // Logging is set up before stderr is captured, so the text below holds only what the save itself
  // writes.
  log::init("info", "never");
  ::testing::internal::CaptureStderr();
  auto saved = save_capture_image(RgbaImage{2, 2, std::vector<std::uint8_t>(16, 90)}, "region");
  const std::string text = ::testing::internal::GetCapturedStderr();
  // The hooks are removed before the ASSERT, because a failing ASSERT leaves the test at once and
  // would skip the cleanup.
  set_capture_history_hook(nullptr);
  set_overwrite_judge(nullptr);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ(fs::path((*saved)->path).filename(), "beach (4).jpg");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("beach (4).jpg taken: 3 names hold files that were kept, beach.jpg … beach (3).jpg"),
            std::string::npos)
      << text;
}

TEST(CaptureLibraryRemove, a_failed_save_rejects_and_keeps_the_removal_in_memory) {
  TempDir dir;
  const auto blocker = dir.write("file", "");
  // The history's parent is a regular file, so writing h.json below it must fail whatever the
  // permissions are.
  set_history(blocker / "h.json", {entry("/nowhere/a.png")});
  auto answer = remove_capture("/nowhere/a.png", true);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind(), AppError::Kind::Io);
  // The entry is gone from memory although the call failed: the removal is not rolled back when
  // the write fails.
  EXPECT_TRUE(history_paths().empty());
}

TEST(CaptureLibraryActions, only_named_absolute_paths_are_acted_on) {
  TempDir dir;
  const auto shot = write_image(dir.path() / "shot.png", 40, 20, "PNG");
  const auto other = write_image(dir.path() / "other.png", 40, 20, "PNG");
  // other.png exists but is not listed, "shot.png" is listed but relative, and c.MKV is listed
  // without ever being created. Each lacks one condition for being acted on.
  set_history(dir.path() / "h.json", {entry(shot.string()), entry("shot.png"), entry((dir.path() / "c.MKV").string())});

  // Loading trims the requested path, whereas capture_thumbnail() below refuses the same file when
  // a space stands before it.
  auto image = load_capture_image("  " + shot.string() + "\n");
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_EQ(image->format(), QImage::Format_RGBA8888);
  EXPECT_FALSE(load_capture_image(other.string()).ok());
  EXPECT_FALSE(load_capture_image("shot.png").ok());
  EXPECT_FALSE(reveal_capture(other.string()));

  EXPECT_TRUE(capture_thumbnail(shot.string()).ok());
  EXPECT_EQ(capture_thumbnail(other.string()).error().message(), "Could not create a preview image");
  EXPECT_EQ(capture_thumbnail(" " + shot.string()).error().message(), "Could not create a preview image");
  // The video message depends on the ending alone, in any case: c.MKV does not exist, yet it gets
  // this message and not the general one.
  EXPECT_EQ(capture_thumbnail((dir.path() / "c.MKV").string()).error().message(),
            "Video preview images need FFmpeg.");
}

TEST(CaptureLibraryThumbnailCache, keeps_only_history_paths_with_data_urls) {
  TempDir dir;
  // The second path is padded: stored paths are trimmed before the comparison, while cache keys
  // must match exactly. So "/p/b.png" is kept, but "/p/a.png" fails by case and "/p/A.png " by its
  // trailing space.
  set_history(dir.path() / "h.json", {entry("/p/A.png"), entry(" /p/b.png ")});
  auto kept = thumbnail_cache_for_history(
      R"({"/p/A.png":"data:image/jpeg;base64,AA","/p/a.png":"data:x","/p/b.png":"data:y","/p/c.png":"data:z","/p/A.png ":"data:w"})");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(json::parse(*kept), json::parse(R"({"/p/A.png":"data:image/jpeg;base64,AA","/p/b.png":"data:y"})"));
  // Both keys are in the history, so it is the values that fail: one is a string that is no data
  // URL, the other is not a string. They are dropped without an error.
  EXPECT_EQ(thumbnail_cache_for_history(R"({"/p/A.png":"javascript:x","/p/b.png":5})").value(), "{}");
  EXPECT_EQ(thumbnail_cache_for_history("").value(), "{}");
  // Text that is not an object is an error, whether it is valid JSON of another kind or broken;
  // only single bad entries are dropped quietly.
  EXPECT_FALSE(thumbnail_cache_for_history("[1]").ok());
  EXPECT_FALSE(thumbnail_cache_for_history("{").ok());
}
