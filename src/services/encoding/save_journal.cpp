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

std::optional<fs::path> find_by_identity(const fs::path& folder, dev_t device, ino_t inode) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  // The entries carry their inode: only a match is looked at more closely.
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_ino != inode) continue;
    const fs::path candidate = folder / entry->d_name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device && st.st_ino == inode) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

Status write_save_journal(const fs::path& work_dir, const fs::path& temp) {
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0) return AppError::from_errno(errno);
  const nlohmann::ordered_json doc{{"temp", temp.string()},
                                   {"device", static_cast<std::uint64_t>(st.st_dev)},
                                   {"inode", static_cast<std::uint64_t>(st.st_ino)}};
  return platform::write_file_atomically(work_dir / kSaveJournalName, doc.dump());
}

std::optional<fs::path> journalled_save(const fs::path& work_dir) {
  auto text = read_bounded_regular_file(work_dir / kSaveJournalName, {kJournalMaxBytes, true});
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto temp = doc.find("temp"), device = doc.find("device"), inode = doc.find("inode");
  if (temp == doc.end() || !temp->is_string() || device == doc.end() || !device->is_number_unsigned() ||
      inode == doc.end() || !inode->is_number_unsigned()) {
    return std::nullopt;
  }
  const fs::path temp_path = temp->get<std::string>();
  // Only a temporary file of ours, named as the finish names them.
  const auto owned = parse_owned_name(temp_path.filename().string());
  if (!temp_path.is_absolute() || !owned || owned->kind != OwnedKind::VideoTemp) return std::nullopt;
  const auto dev = static_cast<dev_t>(device->get<std::uint64_t>());
  const auto ino = static_cast<ino_t>(inode->get<std::uint64_t>());
  struct stat st {};
  if (::lstat(temp_path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return std::nullopt;
  auto found = find_by_identity(temp_path.parent_path(), dev, ino);
  if (found && found->filename() == temp_path.filename()) return std::nullopt;
  return found;
}

}  // namespace pixtrove
