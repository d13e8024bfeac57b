/*
 * Records which file a finished video is before it gets its final name, and later works out from
 * that record how far the save got. The writer stores the temporary path with its device and
 * inode; both lookups go through read_journal, which turns a malformed record into nothing. They
 * then split on one question, answered by is_noted_file: does the temporary path still lead to the
 * noted file? The journal has to be written while the file still has its temporary name, since its
 * identity is read through that path.
 */
#include "services/encoding/save_journal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>

#include "core/bounded_file.h"
#include "core/owned_temporaries.h"
#include "platform/atomic_file.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kJournalMaxBytes = 16 * 1024;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A folder that cannot be opened counts as no match. If several hard links share the inode, the
// first one the directory yields is returned.
std::optional<fs::path> find_by_identity(const fs::path& folder, dev_t device, ino_t inode) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  // The entries carry their inode: only a match is looked at more closely.
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_ino != inode) continue;
    const fs::path candidate = folder / entry->d_name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to the video is not taken for the video. The
    // device is compared too because inode numbers are unique only within one filesystem.
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

Status write_save_journal(const fs::path& work_dir, const fs::path& temp, const fs::path& output) {
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return AppError::from_errno(errno);
  const nlohmann::ordered_json doc{{"temp", temp.string()},
                                   {"device", static_cast<std::uint64_t>(st.st_dev)},
                                   {"inode", static_cast<std::uint64_t>(st.st_ino)},
                                   {"output", output.string()}};
  return platform::write_file_atomically(work_dir / kSaveJournalName, doc.dump());
}

namespace {

struct Journal {
  fs::path temp;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<fs::path> output;
};

std::optional<Journal> read_journal(const fs::path& work_dir) {
  auto text = read_bounded_regular_file(work_dir / kSaveJournalName, {kJournalMaxBytes, true});
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object test turns
  // away.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto temp = doc.find("temp"), device = doc.find("device"), inode = doc.find("inode");
  if (temp == doc.end() || !temp->is_string() || device == doc.end() || !device->is_number_unsigned() ||
      inode == doc.end() || !inode->is_number_unsigned()) {
    return std::nullopt;
  }
  Journal journal{temp->get<std::string>(), static_cast<dev_t>(device->get<std::uint64_t>()),
                  static_cast<ino_t>(inode->get<std::uint64_t>()), std::nullopt};
  // Only a temporary file of ours, named as the finish names them.
  const auto owned = parse_owned_name(journal.temp.filename().string());
  if (!journal.temp.is_absolute() || !owned || owned->kind != OwnedKind::VideoTemp) return std::nullopt;
  // The output only as a visible name beside the temporary file: a journal is a file
  // in a folder left behind, and the save it completes stays in its own folder.
  if (const auto output = doc.find("output"); output != doc.end() && output->is_string()) {
    // An output that fails the tests below is dropped, but the journal stays valid:
    // journalled_save can still use it, while journalled_unplaced_save returns nothing.
    const fs::path path = output->get<std::string>();
    const std::string name = path.filename().string();
    if (path.is_absolute() && path.parent_path() == journal.temp.parent_path() && !name.empty() &&
        name.front() != '.') {
      journal.output = path;
    }
  }
  return journal;
}

bool is_noted_file(const fs::path& path, const Journal& journal) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == journal.device &&
         st.st_ino == journal.inode;
}

}  // namespace

std::optional<fs::path> journalled_save(const fs::path& work_dir) {
  const auto journal = read_journal(work_dir);
  if (!journal || is_noted_file(journal->temp, *journal)) return std::nullopt;
  auto found = find_by_identity(journal->temp.parent_path(), journal->device, journal->inode);
  // Reached when the file shows up under its temporary name between the two looks; that still
  // counts as not renamed.
  if (found && found->filename() == journal->temp.filename()) return std::nullopt;
  return found;
}

std::optional<UnplacedSave> journalled_unplaced_save(const fs::path& work_dir) {
  const auto journal = read_journal(work_dir);
  if (!journal || !journal->output || !is_noted_file(journal->temp, *journal)) return std::nullopt;
  return UnplacedSave{journal->temp, *journal->output};
}

}  // namespace pixtrove
