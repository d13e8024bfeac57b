/*
 * Reads a backup the user picked, reports what it holds and extracts its capture files into a
 * staging folder. read_backup tells the format from the first bytes and yields one ReadBackup for
 * both formats, which import_analysis describes. For an archive, history_relative_paths gives the
 * names the history uses, plan_capture_extraction matches the entries against them without
 * writing, and stage_capture_files carries the plan out with the same reader. anchor_history_paths
 * then ties the relative history paths to the chosen folder. Archive names and history paths are
 * treated as untrusted input throughout.
 */
#include "services/backup/backup_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "core/data_dir.h"
#include "core/events.h"
#include "core/json_merge.h"
#include "core/logging.h"
#include "core/test_kill_point.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/backup/backup_document.h"
#include "services/backup/backup_zip_reader.h"
#include "services/backup/backup_zip_writer.h"
#include "services/library/capture_deletion.h"
#include "services/library/capture_history_store.h"
#include "services/capture/capture_content.h"
#include "services/capture/capture_naming.h"
#include "services/settings/locales.h"
#include "services/settings/settings_json.h"
#include "services/settings/settings_side_effects.h"
#include "services/settings/settings_store.h"
#include "services/settings/shortcut_service.h"
#include "state/app_state.h"

namespace pixtrove {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "pixtrove_client_lib::services::backup";

AppError not_a_backup() { return AppError::backup(kNotABackup); }
// Tells "some other file" from "a backup that is damaged"; read_backup passes the first on and
// turns the second into kUnreadableBackup.
bool is_not_a_backup(const AppError& error) {
  return error.kind() == AppError::Kind::Backup && error.detail() == kNotABackup;
}

bool has_object(const json& document, const char* key) {
  if (!document.is_object()) return false;
  const auto it = document.find(key);
  return it != document.end() && it->is_object();
}

// A document of ours is an object that holds the settings, the history or both. Its
// version is looked at first: a backup of a later format may hold them otherwise.
Status check_backup_document(const json& document) {
  if (!document.is_object()) return not_a_backup();
  if (auto version = check_backup_format_version(document); !version) return version.error();
  if (!has_object(document, "settings") && !has_object(document, "captureHistory")) return not_a_backup();
  return Status::success();
}

Result<json> read_zip_json(ZipArchiveReader& reader, const char* name) {
  // A missing entry means a ZIP of some other origin, so the answer is "not a backup". An entry
  // that is too large or does not parse gives its own error, which read_backup later reports as
  // unreadable.
  const ZipEntryInfo* entry = reader.find(name);
  if (!entry) return not_a_backup();
  auto text = reader.read_entry_whole(*entry, kBackupDocumentMaxBytes);
  if (!text) return text.error();
  return parse_json_bounded(*text, kBackupDocumentMaxDepth);
}

Result<ReadBackup> read_backup_document(const fs::path& path) {
  // Size and nesting depth are both bounded, the size before parsing, so a huge or deeply nested
  // file cannot exhaust memory or the stack.
  auto text = read_bounded_regular_file(path, kBackupDocumentMaxBytes);
  if (!text) return text.error();
  auto document = parse_json_bounded(*text, kBackupDocumentMaxDepth);
  if (!document) return document.error();
  if (auto checked = check_backup_document(*document); !checked) return checked.error();
  return ReadBackup{BackupKind::Json, std::move(*document), false};
}

Result<ReadBackup> read_backup_archive(const fs::path& path) {
  auto reader = ZipArchiveReader::open(path);
  if (!reader) return reader.error();
  auto manifest = read_zip_json(*reader, kBackupManifestEntry);
  if (!manifest) return manifest.error();
  auto document = read_zip_json(*reader, kBackupDocumentEntry);
  if (!document) return document.error();
  if (auto checked = check_backup_document(*document); !checked) return checked.error();
  ReadBackup backup{BackupKind::Zip, std::move(*document), false};
  // The manifest must be present and parse, but its content is taken leniently: without a boolean
  // hasCaptures the flag stays false. The flag affects what import_analysis asks of the user, not
  // which entries are extracted.
  if (manifest->is_object()) {
    const auto has = manifest->find("hasCaptures");
    backup.has_captures = has != manifest->end() && has->is_boolean() && has->get<bool>();
  }
  return backup;
}

// Owns one file descriptor and closes it on destruction; -1 stands for none. It can be moved but
// not copied, since two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // The source is emptied before reset() closes the old descriptor, so even a move onto itself
    // keeps the descriptor open.
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A component of a relative path, opened as a real folder below `parent` (made when
// missing); a link or a file in its place is an error.
Result<UniqueFd> open_or_make_folder(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is accepted because another process may have made the folder after the first open.
    // The second open then decides whether what is there is a real folder.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return AppError::from_errno(errno);
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    // Saved before the message is built, since later calls may change errno. A link in the
    // folder's place can show up as either of the two codes tested next.
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return AppError::io(name + ": not a folder (a link or a file is in its place)");
    return AppError::from_errno(err);
  }
  return UniqueFd(fd);
}


// The nearest existing folder on the way to `path`, for the free-space question.
fs::path existing_ancestor(fs::path path) {
  // A path that does not exist yet cannot be asked for its free space. The walk up ends at the
  // root at the latest, because the root's parent is the root itself.
  std::error_code ec;
  while (!fs::exists(path, ec) && path.has_parent_path() && path.parent_path() != path) path = path.parent_path();
  return path;
}

std::vector<std::string> split_parts(const std::string& relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The comparison includes the end, so the text after the last slash counts even when empty:
  // "a/b.png" gives "a" and "b.png", "a/" gives "a" and "", and the empty text gives one empty
  // part. The result therefore has at least one element, which extract_into relies on when it
  // takes the last.
  while (start <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Judged from the relative path alone, so an entry can be refused before any of it is read; the
// content is checked once the file is staged.
bool hidden_or_not_a_capture(const std::string& target) { return !judge_placing(target).allowed(); }

// The staged file's first bytes are an image or video of the app's types.
bool staged_content_is_capture(int fd) { return capture_content_type_of_fd(fd).ok(); }

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop drops what was written and offers the
    // rest. A call interrupted by a signal is repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::success();
}

}  // namespace

std::string backup_filter_name(const json& bundle) { return bundle_text(bundle, "dialog.backupFilter", "Backup"); }

std::optional<BackupKind> backup_kind_of(std::string_view first_bytes) {
  // The second signature starts an archive without entries. It counts as a ZIP here and fails
  // later for want of a manifest.
  constexpr std::string_view local_file_header("PK\x03\x04", 4), end_of_directory("PK\x05\x06", 4);
  if (first_bytes.starts_with(local_file_header) || first_bytes.starts_with(end_of_directory)) return BackupKind::Zip;
  // Some editors put a UTF-8 byte order mark in front of the text. After it, blanks are skipped: "
  // \n{" is JSON by its third byte, while "[" or a file of blanks has no kind.
  if (first_bytes.starts_with("\xEF\xBB\xBF")) first_bytes.remove_prefix(3);
  const std::size_t start = first_bytes.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && first_bytes[start] == '{') return BackupKind::Json;
  return std::nullopt;
}

Result<json> answer_for_unread_backup(const AppError& error) {
  // These two outcomes become answers the page can word itself; an error such as a file that
  // cannot be opened stays a rejection.
  if (error.kind() == AppError::Kind::Backup && (error.detail() == kNotABackup || error.detail() == kUnreadableBackup)) {
    return json{{"error", error.detail()}, {"ok", false}};
  }
  return error;
}

Status check_backup_format_version(const json& document) {
  if (!document.is_object()) return Status::success();
  const auto version = document.find("pixtroveBackupFormatVersion");
  // Only an unsigned number other than 1 is refused. A document without the member passes, and so
  // does one whose member has another type.
  if (version != document.end() && version->is_number_unsigned() && version->get<std::uint64_t>() != 1) {
    return AppError::other("unsupported_backup_version");
  }
  return Status::success();
}

json collect_import_warnings(const json& document) {
  json warnings = json::array();
  if (!has_object(document, "settings")) return warnings;
  const json& settings = document["settings"];
  const auto capture = settings.find("capture");
  if (capture == settings.end() || !capture->is_object()) return warnings;
  const auto mode = capture->find("saveLocationMode");
  // The other save modes do not use the custom path, so a stale path in the backup raises no
  // warning.
  if (mode == capture->end() || !mode->is_string() || mode->get<std::string>() != "custom") return warnings;
  const auto path_value = capture->find("customSavePath");
  const std::string path =
      path_value != capture->end() && path_value->is_string() ? trimmed(path_value->get<std::string>()) : "";
  if (path.empty()) {
    warnings.push_back({{"code", "CUSTOM_SAVE_FOLDER_EMPTY"}});
    return warnings;
  }
  struct stat st {};
  // stat follows links, so a save folder that is a link to a real folder gives no warning. The
  // warnings inform the user; import_analysis still answers ok.
  if (::stat(path.c_str(), &st) != 0) {
    warnings.push_back({{"code", "CUSTOM_SAVE_FOLDER_MISSING"}, {"vars", {{"path", path}}}});
  } else if (!S_ISDIR(st.st_mode)) {
    warnings.push_back({{"code", "CUSTOM_SAVE_FOLDER_NOT_DIR"}, {"vars", {{"path", path}}}});
  }
  return warnings;
}

Result<CaptureHistoryStore> parse_backup_capture_history(const json& value) {
  // The value goes back to text so that the history goes through its usual parser. With the
  // replace handler, invalid UTF-8 becomes replacement characters; the default handler would
  // throw.
  auto history = parse_capture_history(value.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!history) return history;
  // Whatever the backup says of itself: its entries name files of its own making.
  for (auto& entry : history->entries) {
    // The entry is copied, marked and swapped in, so an object shared with another holder of the
    // pointer is not changed. A flag already in the backup is overwritten.
    auto marked = std::make_shared<CaptureEntry>(*entry);
    marked->importedFromBackup = true;
    entry = std::move(marked);
  }
  return history;
}

Result<ReadBackup> read_backup(const fs::path& path) {
  // Only the first bytes are read here, so a large archive is not loaded just to learn its kind.
  // The reader chosen below opens the file again.
  auto first_bytes = read_bounded_regular_file(path, {.max_bytes = kBackupKindBytes, .first_bytes_only = true});
  if (!first_bytes) {
    log::warn(kTarget, "Cannot read {} for an import: {}", path_to_text(path), first_bytes.error().message());
    return first_bytes.error();
  }
  const auto kind = backup_kind_of(*first_bytes);
  if (!kind) return not_a_backup();
  auto backup = *kind == BackupKind::Json ? read_backup_document(path) : read_backup_archive(path);
  if (backup || is_not_a_backup(backup.error())) return backup;
  // It opens as a backup of ours: cut short, damaged or of a later format. The page
  // says so in its own words; the reason is for the log.
  log::warn(kTarget, "The backup {} cannot be read: {}", path_to_text(path), backup.error().message());
  return AppError::backup(kUnreadableBackup);
}

json import_analysis(const fs::path& path, const ReadBackup& backup) {
  return {{"backupKind", backup.kind == BackupKind::Zip ? "zip" : "json"},
          {"filePath", path_to_text(path)},
          {"hasHistory", has_object(backup.document, "captureHistory")},
          {"hasSettings", has_object(backup.document, "settings")},
          {"ok", true},
          {"warnings", collect_import_warnings(backup.document)},
          {"zipNeedsCapturesFolder", backup.kind == BackupKind::Zip && backup.has_captures}};
}

std::optional<std::string> capture_entry_target(std::string_view name) {
  // Turns an archive name into a relative path with forward slashes, or nothing if it could point
  // outside the folder. Repeated prefixes go too: "captures/captures/2026-03-01\a.png" becomes
  // "2026-03-01/a.png".
  constexpr std::string_view prefix = "captures/";
  if (!name.starts_with(prefix)) return std::nullopt;
  while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  std::string rest(name);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Tested after the backslashes are turned, so "\a.png" counts as absolute as well. A name ending
  // in a slash stands for a folder and has no file to extract.
  if (rest.empty() || rest.front() == '/' || rest.back() == '/') return std::nullopt;
  std::string out;
  for (const std::string& part : split_parts(rest)) {
    // Empty and "." parts are dropped, so "a//./b.png" becomes "a/b.png" and two spellings of one
    // file meet in the duplicate check. A ".." is refused outright, even where it would stay
    // inside the folder.
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    // A drive ("C:") names another root.
    if (out.empty() && part.size() >= 2 && part[1] == ':' && std::isalpha(static_cast<unsigned char>(part[0]))) {
      return std::nullopt;
    }
    // Control characters would garble log lines and file listings. Bytes from 0x80 up pass, since
    // they belong to UTF-8 letters.
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f) return std::nullopt;
    }
    out += (out.empty() ? "" : "/") + part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<fs::path> check_extract_folder(std::string_view text, const std::optional<fs::path>& data_dir) {
  const std::string t = trimmed(text);
  // Normalized first, so "/home/.." is recognised as the root folder by the next test. The
  // trailing checks and the returned path use this same form.
  const fs::path folder = fs::path(t).lexically_normal();
  if (t.empty() || !folder.is_absolute()) return AppError::invalid_argument("the extract folder must be an absolute path");
  if (folder == folder.root_path()) return AppError::invalid_argument("the extract folder cannot be the root folder");
  if (data_dir) {
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    const fs::path data_real = fs::weakly_canonical(*data_dir, ec);
    // The real paths are compared too, because a folder elsewhere may be reached through a link
    // that leads into the data folder.
    if (path_within(folder, *data_dir) || (!real.empty() && path_within(real, data_real))) {
      return AppError::invalid_argument("the extract folder cannot be in the app's data folder");
    }
  }
  // A folder that does not exist yet is accepted, as staging creates it. Any other lstat error,
  // such as a denied search permission, is returned.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return AppError::invalid_argument("the extract folder is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return AppError::invalid_argument("the extract folder is not a folder");
  } else if (errno != ENOENT) {
    return AppError::from_errno(errno);
  }
  return folder;
}

std::set<std::string> history_relative_paths(const CaptureHistoryStore& history) {
  std::set<std::string> named;
  for (const auto& entry : history.entries) {
    // Absolute paths name files that were not archived, so no entry can match them. The rest is
    // normalized to the form capture_entry_target yields: "./a/b.png" is stored as "a/b.png".
    const fs::path path(entry->path);
    if (path.empty() || path.is_absolute()) continue;
    named.insert(path.lexically_normal().string());
  }
  return named;
}

Result<ExtractionPlan> plan_capture_extraction(const ZipArchiveReader& reader, const std::set<std::string>& named) {
  ExtractionPlan plan;
  std::set<std::string> targets, folders;
  const auto& entries = reader.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntryInfo& entry = entries[i];
    if (!entry.name.starts_with(kBackupCapturesPrefix)) continue;
    const std::string shown = utf8_lossy(entry.name);
    // A name that is not valid UTF-8 gets no target, so it is skipped like a bad path. Skipping
    // costs one file, whereas the checks further down end the whole import.
    auto target = entry.name_is_utf8 ? capture_entry_target(entry.name) : std::nullopt;
    if (!target || entry.symlink || hidden_or_not_a_capture(*target)) {
      log::warn(kTarget, "Skipping archive entry {}", shown);
      continue;
    }
    // This comes before the encryption, method and size checks, so an entry nobody needs cannot
    // make the import fail.
    if (!named.contains(*target)) {
      log::warn(kTarget, "Skipping archive entry {}: the history does not name it", shown);
      continue;
    }
    if (entry.encrypted) return AppError::other(shown + ": encrypted entries are not supported");
    if (!zip_method_readable(entry.method)) {
      return AppError::other(shown + ": compression method " + std::to_string(entry.method) + " is not supported");
    }
    if (entry.size > kZipEntryMaxBytes) return AppError::other(shown + ": larger than an entry may be");
    // One file per target, and never a file where another entry needs a folder.
    if (targets.count(*target) || folders.count(*target)) {
      return AppError::other("The archive names " + *target + " more than once");
    }
    const auto parts = split_parts(*target);
    std::string prefix;
    // The same conflict in the other order: after a file "a", the entry "a/b.png" would need "a"
    // as a folder. For "x/y/z.png" the prefixes tested and recorded are "x" and "x/y"; the last
    // part is the file itself.
    for (std::size_t p = 0; p + 1 < parts.size(); ++p) {
      prefix += (prefix.empty() ? "" : "/") + parts[p];
      if (targets.count(prefix)) return AppError::other("The archive names " + prefix + " more than once");
      folders.insert(prefix);
    }
    targets.insert(*target);
    plan.total_bytes += entry.size;
    // The index refers to this reader's entry list, so the plan must be carried out with the same
    // archive.
    plan.files.push_back({i, std::move(*target)});
  }
  return plan;
}

namespace {

// Extracts into the fresh staging folder: nothing else is in it, so no name can be
// taken or lead anywhere, and each folder on the way is opened without following links.
Result<std::vector<std::string>> extract_into(ZipArchiveReader& reader, const ExtractionPlan& plan, int staging_fd) {
  auto root = open_or_make_folder(staging_fd, kStagedCapturesFolder);
  if (!root) return root.error();
  std::vector<std::string> staged;
  std::uint64_t written = 0, compressed = 0;
  for (const auto& file : plan.files) {
    const ZipEntryInfo& entry = reader.entries()[file.entry];
    auto parts = split_parts(file.target);
    const std::string base = parts.back();
    parts.pop_back();
    // A duplicate, so that parent can be replaced and closed on the way down while root stays open
    // for the next file. Each step opens its folder relative to the one before, not by a full path
    // that could change meanwhile.
    UniqueFd parent(::dup(root->get()));
    for (const auto& part : parts) {
      auto next = open_or_make_folder(parent.get(), part);
      if (!next) return next.error();
      parent = std::move(*next);
    }
    // O_EXCL makes an existing name an error and not something to overwrite. Reading is allowed as
    // well because the content check below uses the same descriptor.
    UniqueFd out(::openat(parent.get(), base.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return AppError::io(file.target + ": " + std::strerror(errno));
    compressed += entry.compressed_size;
    auto read = reader.read_entry(entry, [&](std::string_view chunk) -> Status {
      written += chunk.size();
      // Counts the bytes really produced, not the sizes the archive claims, and adds them up over
      // the files so far: with two entries of 10 compressed bytes, the second is measured against
      // 20. Both limits must be exceeded, so a small file that packs very well passes. The 1 keeps
      // the limit above zero for empty compressed data.
      if (written > kBombBytes && written > kBombRatio * std::max<std::uint64_t>(compressed, 1)) {
        return AppError::io("the archive expands far beyond its size (a ZIP bomb?)");
      }
      return write_all(out.get(), chunk);
    });
    if (!read) return read.error();
    if (!staged_content_is_capture(out.get())) {
      log::warn(kTarget, "Leaving out {}: not an image or video of a type the app saves", utf8_lossy(file.target));
      (void)::unlinkat(parent.get(), base.c_str(), 0);
      continue;
    }
    // Files removed after the content check are absent from this list, so it can be shorter than
    // the plan.
    staged.push_back(file.target);
    if (staged.size() == 1) kill_point("import-extract");
  }
  return staged;
}

}  // namespace

Result<std::vector<std::string>> stage_capture_files(ZipArchiveReader& reader, const ExtractionPlan& plan,
                                                     const fs::path& staging) {
  // Staging sits inside the extract folder itself, so its free space is the right one to ask for.
  // If the question cannot be answered, extraction goes ahead and a full disk shows up as a write
  // error.
  const fs::path folder = staging.parent_path();
  struct statvfs space {};
  if (::statvfs(existing_ancestor(folder).c_str(), &space) == 0) {
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    if (plan.total_bytes > free_bytes) return AppError::io("not enough free space for the capture files");
  }
  std::error_code ec;
  if (!fs::exists(folder, ec) && !fs::create_directories(folder, ec) && ec) return AppError::io(ec.message());
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() < 0) return AppError::from_errno(errno);
  const std::string name = staging.filename().string();
  // mkdirat fails when the name is taken, which guarantees the empty folder extract_into depends
  // on. Mode 0700 keeps other users out of half-extracted files.
  if (::mkdirat(folder_fd.get(), name.c_str(), 0700) != 0) return AppError::from_errno(errno);
  UniqueFd staging_fd(::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto staged = staging_fd.get() < 0 ? Result<std::vector<std::string>>(AppError::from_errno(errno))
                                     : extract_into(reader, plan, staging_fd.get());
  // Removes whatever was extracted before the failure, so the result is a list of staged files or
  // no staging folder. This is reached only after the folder was made here, so an older folder of
  // that name is not deleted.
  if (!staged) fs::remove_all(staging, ec);
  return staged;
}

CaptureHistoryStore anchor_history_paths(const CaptureHistoryStore& store, const fs::path& folder) {
  CaptureHistoryStore out;
  out.schemaVersion = store.schemaVersion;
  for (const auto& entry : store.entries) {
    const fs::path path(entry->path);
    if (path.is_absolute()) {
      // Shares the entry as it is; entries with a relative path are copied before the change, so
      // the given store keeps its own paths.
      out.entries.push_back(entry);
      continue;
    }
    // With the folder "/p/in", "2026-03-01/a.png" becomes "/p/in/2026-03-01/a.png". "../x.png"
    // becomes "/p/x.png", which lies outside, so that entry is dropped and the others are kept.
    // The test needs the normalized form, where the ".." has taken effect.
    const fs::path joined = (folder / path).lexically_normal();
    if (!path_within(joined, folder)) {
      log::warn(kTarget, "Leaving out history entry {}: its path leaves the extract folder", entry->id);
      continue;
    }
    CaptureEntry anchored = *entry;
    anchored.path = joined.string();
    out.entries.push_back(std::make_shared<const CaptureEntry>(std::move(anchored)));
  }
  return out;
}

}  // namespace pixtrove
