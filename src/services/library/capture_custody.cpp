/*
 * Decides, with one function per action, whether a capture file may be deleted, overwritten, sent,
 * archived or placed, and answers with a reason instead of touching the file. Deletion,
 * overwriting and archiving rest on the record of own captures; sending asks that record first
 * and, by hand only, falls back to the save folders, compared with the place the open descriptor
 * leads to. The folder lists come from the settings and the known folders, and are then split by
 * whether only a backup named them. Nothing is kept between calls.
 */
#include "services/library/capture_custody.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/utf8.h"
#include "platform/known_folders.h"
#include "services/capture/capture_content.h"
#include "services/library/backup_set_folders.h"
#include "services/library/capture_deletion.h"
#include "services/library/own_captures.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;

// The folder as compared: lexically normal, without a trailing separator.
fs::path normal_folder(const fs::path& folder) {
  // lexically_normal keeps a trailing separator, so "/a/b/" ends in an empty file name and would
  // not equal "/a/b"; parent_path drops it. The relative-path test leaves "/" as it is.
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Must run before any normalising: "/pics/../x.png" would otherwise turn into "/x.png" and its
// ".." would go unseen.
bool plain_absolute(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  // The cast matters where char is signed: the bytes of a UTF-8 letter are negative there and
  // would count as control characters.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) return false;
  for (const auto& part : fs::path(text)) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// Blank text, a relative path and the root add nothing. A folder is compared in its normal form,
// so the same one written with and without a trailing slash is listed once, at its first place.
void add_folder(std::vector<fs::path>& folders, const std::string& text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return;
  const fs::path folder = normal_folder(fs::path(std::string(trimmed)));
  // The root would make every capture ending on the disk a capture.
  if (!folder.is_absolute() || folder == folder.root_path()) return;
  if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(folder);
}

struct ReasonText {
  CustodyReason reason;
  std::string_view code;
  std::string_view text;
};

// Found by the reason, not by position, so the rows may stand in another order than the enum,
// except that Allowed stays first as the fallback. A new CustodyReason needs a row here, or code()
// and text() give the first row's words while allowed() still goes by the enum.
constexpr ReasonText kReasons[] = {
    {CustodyReason::Allowed, "allowed", "allowed"},
    {CustodyReason::NotRegularFile, "not_regular_file", "not a regular file"},
    {CustodyReason::Link, "link", "the file is a link"},
    {CustodyReason::HardLinked, "hard_linked", "the file has another name as well (a hard link)"},
    {CustodyReason::NotOwnCapture, "not_own_capture", "not confirmed as a capture of this app"},
    {CustodyReason::OutsideSaveFolder, "not_in_save_folder", "neither a capture of this app nor a capture in a save folder"},
    {CustodyReason::LeadsOutOfSaveFolder, "leads_out_of_save_folder", "its folder leads out of the save folder"},
    {CustodyReason::SaveFolderSetByBackup, "save_folder_set_by_backup",
     "its folder is a save folder only by an imported backup's settings"},
    {CustodyReason::NotCaptureFile, "not_a_capture_file", "not an image or video name the app saves"},
    {CustodyReason::NotCaptureContent, "not_capture_content", "not an image or video of a type the app saves"},
    {CustodyReason::OutsideRoot, "outside_root", "not below the backup's folder"},
    {CustodyReason::AppDataOrArchive, "app_data", "the app's own data or the archive itself"},
};

const ReasonText& reason_text(CustodyReason reason) {
  const auto it = std::ranges::find(kReasons, reason, &ReasonText::reason);
  return it != std::end(kReasons) ? *it : kReasons[0];
}

CustodyVerdict refused(CustodyReason reason) { return {reason}; }

// Where each folder really lies; one that cannot be resolved is left out.
std::vector<fs::path> real_folders(std::span<const fs::path> folders) {
  // weakly_canonical resolves the part that exists and keeps the rest, so a save folder not made
  // yet still gets an entry. One left out matches no file, and the result may be shorter than the
  // input: positions do not carry over.
  std::vector<fs::path> real;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(folder, ec);
    if (!ec && !resolved.empty()) real.push_back(std::move(resolved));
  }
  return real;
}

fs::path normal(const fs::path& path) { return normal_folder(path); }

// When the file was made, where the file system keeps it.
std::optional<std::uint64_t> birth_ns_of(int fd) {
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself. The call can succeed
  // without a birth time, so the mask is tested as well as the result.
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  return static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1000000000ull + sx.stx_btime.tv_nsec;
}

// Own captures pass through here too: one edited in place is sent only while its content is still
// recognised as a capture type.
CustodyVerdict content_verdict(int fd) {
  return capture_content_type_of_fd(fd) ? CustodyVerdict{} : refused(CustodyReason::NotCaptureContent);
}

// A file that is not one of the app's own: is it a capture in a folder the user has
// as a save folder, where it really lies?
CustodyVerdict folder_verdict(std::string_view path, int fd, const SaveFolders& folders) {
  // Taken from the descriptor, so the folder judged is that of the file that will be read,
  // whatever `path` names by now.
  const auto real = real_path_of_fd(fd);
  if (!real) return refused(CustodyReason::OutsideSaveFolder);
  const std::string real_text = real->string();
  // The chosen folders are asked first, so a file that lies in both a chosen folder and one set by
  // a backup goes by the chosen one.
  const CaptureFileVerdict chosen = capture_file_verdict(real_text, real_folders(folders.chosen));
  if (chosen == CaptureFileVerdict::Capture) return content_verdict(fd);
  if (chosen == CaptureFileVerdict::NotCaptureFile) return refused(CustodyReason::NotCaptureFile);
  if (capture_file_verdict(real_text, real_folders(folders.set_by_backup)) != CaptureFileVerdict::NotInSaveFolder) {
    return refused(CustodyReason::SaveFolderSetByBackup);
  }
  // Only the wording of the refusal is left to settle. Here the path as written meets the folders
  // as written: with "/pics/x" linked to "/docs", "/pics/x/a.png" matches here but its real place
  // "/docs/a.png" did not above.
  std::vector<fs::path> all = folders.chosen;
  all.insert(all.end(), folders.set_by_backup.begin(), folders.set_by_backup.end());
  if (capture_file_verdict(path, all) != CaptureFileVerdict::NotInSaveFolder) {
    return refused(CustodyReason::LeadsOutOfSaveFolder);
  }
  return refused(CustodyReason::OutsideSaveFolder);
}

}  // namespace

// Walks the base's components and needs each one in the path. The path running out first means it
// lies above the base; the base running out first, or both together, means inside or equal.
bool within(const fs::path& path, const fs::path& base) {
  const fs::path p = normal(path), b = normal(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

bool has_capture_file_ending(const fs::path& name) {
  // extension() includes the dot: "a." gives "." and "a" or ".png" gives nothing, and all three
  // are refused by the size test.
  const std::string ending = name.extension().string();
  if (ending.size() < 2) return false;
  const std::string_view bare = std::string_view(ending).substr(1);
  return std::ranges::find(settings_enums::kImageExtension, bare) != settings_enums::kImageExtension.end() ||
         std::ranges::find(settings_enums::kVideoContainer, bare) != settings_enums::kVideoContainer.end();
}

std::optional<fs::path> real_path_of_fd(int fd) {
  std::error_code ec;
  // The kernel keeps this link up to date with the opened file. For a file unlinked since, Linux
  // adds " (deleted)" to the text, so the ending no longer matches one the app writes.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return real;
}

std::vector<fs::path> capture_save_folders(const AppSettings& settings, const std::optional<fs::path>& pictures,
                                           const std::optional<fs::path>& videos) {
  std::vector<fs::path> folders;
  for (const std::string* custom :
       {&settings.capture.customSavePath, &settings.video.customSavePath, &settings.videoEvidence.customSavePath}) {
    add_folder(folders, *custom);
  }
  for (const auto& known : {pictures, videos}) {
    if (known) add_folder(folders, known->string());
  }
  return folders;
}

CaptureFileVerdict capture_file_verdict(std::string_view path, std::span<const fs::path> save_folders) {
  if (!plain_absolute(path)) return CaptureFileVerdict::NotInSaveFolder;
  // With dot components already refused, this only folds doubled separators. A path ending in "/"
  // is left without a file name and is refused next.
  const fs::path file = fs::path(path).lexically_normal();
  if (!file.has_filename()) return CaptureFileVerdict::NotInSaveFolder;
  const fs::path parent = file.parent_path();
  // One level of subfolder counts: for the save folder "/pics", both "/pics/a.png" and
  // "/pics/2024/a.png" are in, "/pics/2024/05/a.png" is not.
  const bool in_save_folder = std::ranges::any_of(save_folders, [&](const fs::path& folder) {
    const fs::path normal = normal_folder(folder);
    return parent == normal || (parent.has_relative_path() && parent.parent_path() == normal);
  });
  if (!in_save_folder) return CaptureFileVerdict::NotInSaveFolder;
  return has_capture_file_ending(file.filename()) ? CaptureFileVerdict::Capture : CaptureFileVerdict::NotCaptureFile;
}

std::vector<fs::path> current_capture_save_folders() {
  return capture_save_folders(app_state().current_settings.get(), platform::known_folder(platform::KnownFolder::Pictures),
                              platform::known_folder(platform::KnownFolder::Videos));
}

std::string_view CustodyVerdict::code() const { return reason_text(reason).code; }
std::string_view CustodyVerdict::text() const { return reason_text(reason).text; }

SaveFolders save_folders_of(const AppSettings& settings, const std::optional<fs::path>& pictures,
                            const std::optional<fs::path>& videos, std::span<const fs::path> set_by_backup) {
  SaveFolders folders;
  // Made by the same function as the list below, so both hold normal forms and can be compared
  // directly.
  const std::vector<fs::path> defaults = capture_save_folders(AppSettings{}, pictures, videos);
  for (const fs::path& folder : capture_save_folders(settings, pictures, videos)) {
    const bool by_backup = std::ranges::any_of(set_by_backup, [&](const fs::path& f) { return normal(f) == folder; });
    // A default folder stays the user's even when a backup names it too.
    if (by_backup && std::ranges::find(defaults, folder) == defaults.end()) {
      folders.set_by_backup.push_back(folder);
    } else {
      folders.chosen.push_back(folder);
    }
  }
  return folders;
}

SaveFolders current_save_folders() {
  // One copy serves both the folder list and folders_set_by_backup, so the two speak of the same
  // settings even if these change meanwhile.
  const AppSettings settings = app_state().current_settings.read([](const AppSettings& s) { return clone_app_settings(s); });
  return save_folders_of(settings, platform::known_folder(platform::KnownFolder::Pictures),
                         platform::known_folder(platform::KnownFolder::Videos), folders_set_by_backup(settings));
}

// `st` must come from a call that does not follow the last component: one that did would never
// report a link, and the link's target would be judged instead.
CustodyVerdict judge_deletion(std::string_view path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return refused(CustodyReason::Link);
  if (!S_ISREG(st.st_mode)) return refused(CustodyReason::NotRegularFile);
  // Deletion asks for the very file recorded, unchanged: an edited or replaced file
  // may hold what the user made of it.
  if (!is_own_capture(path, st)) return refused(CustodyReason::NotOwnCapture);
  return {};
}

// A replaced file is as gone as a deleted one: an edited capture or the user's
// photo of the same name is never replaced.
CustodyVerdict judge_overwriting(std::string_view path, const struct stat& st) { return judge_deletion(path, st); }

// The file is judged through `fd`, and `path` serves the record and the folder wording. The order
// matters: an own capture is accepted wherever it lies, before the folders are asked, and the
// automatic road ends before them.
CustodyVerdict judge_sending(std::string_view path, int fd, SendRoad road, const SaveFolders& folders) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return refused(CustodyReason::NotRegularFile);
  // No one asked for this file: its other name may be a file of the user's elsewhere.
  if (road == SendRoad::Automatic && st.st_nlink > 1) return refused(CustodyReason::HardLinked);
  if (is_own_capture_file(path, st, birth_ns_of(fd))) return content_verdict(fd);
  if (road == SendRoad::Automatic) return refused(CustodyReason::NotOwnCapture);
  return folder_verdict(path, fd, folders);
}

CustodyVerdict judge_sending(std::string_view path, int fd, SendRoad road) {
  // The automatic road never looks at the folders.
  return judge_sending(path, fd, road, road == SendRoad::ByHand ? current_save_folders() : SaveFolders{});
}

ArchiveVerdict judge_archiving(const fs::path& given, const CaptureArchiveContext& context) {
  ArchiveVerdict verdict;
  // The verdict is returned by copy with its reason set; the first check that fails names the
  // reason.
  auto refuse = [&](const char* reason) {
    verdict.reason = reason;
    return verdict;
  };
  const fs::path path = given.lexically_normal();
  struct stat st {};
  if (!path.is_absolute() || ::lstat(path.c_str(), &st) != 0) return refuse("not_found");
  if (S_ISLNK(st.st_mode)) return refuse("link");
  if (!S_ISREG(st.st_mode)) return refuse("not_a_file");
  // Compared by device and inode, so the archive is recognised under another path or through a
  // link. A destination that does not exist yet cannot be the file.
  if (context.destination) {
    struct stat target {};
    if (::stat(context.destination->c_str(), &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino) {
      return refuse("archive_itself");
    }
  }
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return refuse("not_found");
  if (context.data_dir) {
    const fs::path data_real = fs::weakly_canonical(*context.data_dir, ec);
    if (!data_real.empty() && (within(real, data_real) || within(path, *context.data_dir))) return refuse("in_data_folder");
  }
  bool in_a_save_folder = false;
  // The first folder that passes wins, and one that fails does not end the search: with
  // "/pics/2024" a link, "/pics" fails for a file in it, but "/pics/2024" as a save folder of its
  // own passes.
  for (std::size_t i = 0; i < context.save_folders.size(); ++i) {
    const fs::path folder = normal(context.save_folders[i]);
    if (path == folder || !within(path, folder)) continue;
    in_a_save_folder = true;
    // The entry's name is its place below the folder: no link on the way below it.
    const fs::path real_folder = fs::weakly_canonical(folder, ec);
    // With "/pics" linked to "/mnt/p", "/pics/2024/a.png" must really be "/mnt/p/2024/a.png". Were
    // "2024" itself a link, the real place would differ and the folder would not count.
    if (!ec && real == normal(real_folder / path.lexically_relative(folder))) {
      verdict.save_folder = i;
      break;
    }
  }
  if (!verdict.save_folder) return refuse(in_a_save_folder ? "link" : "outside_save_folders");
  if (!is_own_capture(path.native(), st)) {
    // Already set by the loop; cleared so that a refusal never carries a folder position.
    verdict.save_folder.reset();
    return refuse("not_own_capture");
  }
  verdict.real_path = real;
  verdict.device = st.st_dev;
  verdict.inode = st.st_ino;
  return verdict;
}

CustodyVerdict judge_placing(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    // The leading dot covers hidden names as well as "." and "..": "2024/../a.png" is refused at
    // its second component. After the last component find gives npos, min cuts it to the size, and
    // start passes the end.
    if (relative.substr(start, slash - start).starts_with(".")) return refused(CustodyReason::NotCaptureFile);
    start = slash + 1;
  }
  if (!has_capture_file_ending(fs::path(std::string(relative)).filename())) return refused(CustodyReason::NotCaptureFile);
  return {};
}

}  // namespace pixtrove
