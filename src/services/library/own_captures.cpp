#include "services/library/own_captures.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "core/text_file.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTarget = "pixtrove::services::library";
constexpr std::uint64_t kMaxFileBytes = 16ull << 20;

struct Record {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t order = 0;  // higher is newer
  bool operator==(const Record& o) const {
    return device == o.device && inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
  }
};

Record record_of(const struct stat& st) {
  const auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns};
}

std::optional<std::uint64_t> number_of(const json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// One lock for the records and the file: writers are serialised, so an older copy
// never replaces a newer one, and the file is small enough to write under it.
std::mutex g_lock;
std::optional<fs::path> g_file;
bool g_loaded = false;
std::map<std::string, Record, std::less<>> g_records;
std::uint64_t g_next_order = 0;

void load_locked() {
  if (g_loaded || !g_file) return;
  g_loaded = true;
  auto text = read_bounded_regular_file_if_present(*g_file, {kMaxFileBytes, true});
  if (!text || !*text) {
    // A store that cannot be read makes no file the app's own: files are kept.
    if (!text) log::warn(kTarget, "Own captures store not read: {}", text.error().message());
    return;
  }
  auto parsed = parse_json_bounded(**text, 8);
  const json* files = parsed && parsed->is_object() && parsed->contains("files") ? &(*parsed)["files"] : nullptr;
  if (!files || !files->is_array()) {
    log::warn(kTarget, "Own captures store {} is damaged; no file counts as the app's own", path_to_text(*g_file));
    return;
  }
  for (const auto& item : *files) {
    if (!item.is_object()) continue;
    const auto path = item.find("path");
    const auto device = number_of(item, "device"), inode = number_of(item, "inode");
    const auto size = number_of(item, "size"), mtime = number_of(item, "mtimeNs");
    if (path == item.end() || !path->is_string() || !device || !inode || !size || !mtime) continue;
    g_records[path->get<std::string>()] = {*device, *inode, *size, *mtime, g_next_order++};
  }
}

void save_locked() {
  if (!g_file) return;
  std::vector<std::pair<const std::string*, const Record*>> ordered;
  ordered.reserve(g_records.size());
  for (const auto& [path, record] : g_records) ordered.emplace_back(&path, &record);
  std::ranges::sort(ordered, {}, [](const auto& p) { return p.second->order; });
  json files = json::array();
  for (const auto& [path, record] : ordered) {
    files.push_back({{"path", *path}, {"device", record->device}, {"inode", record->inode}, {"size", record->size},
                     {"mtimeNs", record->mtime_ns}});
  }
  const std::string text = json{{"files", std::move(files)}}.dump(1, ' ', false, json::error_handler_t::replace);
  Status written = ensure_private_dir(g_file->parent_path());
  if (written) written = platform::write_file_atomically(*g_file, text);
  if (!written) log::warn(kTarget, "Own captures store not saved: {}", written.error().message());
}

void drop_oldest_beyond_cap_locked() {
  while (g_records.size() > kOwnCapturesCap) {
    auto oldest = std::ranges::min_element(g_records, {}, [](const auto& item) { return item.second.order; });
    g_records.erase(oldest);
  }
}

}  // namespace

void set_own_captures_file(std::optional<fs::path> file) {
  std::lock_guard lock(g_lock);
  g_file = std::move(file);
  g_loaded = false;
  g_records.clear();
}

void record_own_captures(std::span<const fs::path> paths) {
  std::lock_guard lock(g_lock);
  if (!g_file) return;
  load_locked();
  bool changed = false;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // As the history will name it: a lookup compares the text exactly. Only absolute
    // UTF-8 names, so the store's JSON holds them unchanged.
    const std::string text = path.string();
    if (!path.is_absolute() || !is_valid_utf8(text)) continue;
    Record record = record_of(st);
    record.order = g_next_order++;
    g_records[text] = record;
    changed = true;
  }
  if (!changed) return;
  drop_oldest_beyond_cap_locked();
  save_locked();
}

void record_own_capture(const fs::path& path) { record_own_captures(std::span(&path, 1)); }

bool is_own_capture(std::string_view path, const struct stat& st) {
  std::lock_guard lock(g_lock);
  load_locked();
  const auto it = g_records.find(path);
  return it != g_records.end() && it->second == record_of(st);
}

bool is_own_capture_file(std::string_view path, const struct stat& st, std::optional<std::uint64_t> birth_ns) {
  std::lock_guard lock(g_lock);
  load_locked();
  const auto it = g_records.find(path);
  if (it == g_records.end()) return false;
  const Record now = record_of(st);
  if (it->second == now) return true;
  return it->second.device == now.device && it->second.inode == now.inode &&
         (!birth_ns || *birth_ns <= it->second.mtime_ns);
}

bool is_own_capture(std::string_view path) {
  struct stat st {};
  const std::string text(path);
  if (text.find('\0') != std::string::npos || ::lstat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return is_own_capture(path, st);
}

void forget_own_capture(std::string_view path) {
  std::lock_guard lock(g_lock);
  load_locked();
  const auto it = g_records.find(path);
  if (it == g_records.end()) return;
  g_records.erase(it);
  save_locked();
}

}  // namespace pixtrove
