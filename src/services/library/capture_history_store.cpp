/*
 * Keeps the capture history as JSON text on disk and as a store of shared, immutable entries in
 * memory. Opening parses the current file, or carries a legacy one over by loading it and saving
 * it to the current path. A change is made under the store's lock and numbered there; the copy is
 * then rendered and written outside that lock. Every save goes through save_in_order, which uses
 * the number to keep an older copy from overwriting a newer one. The text writer and the JSON
 * object builder both walk the kFields table, so a new field must be handled for its kind in both.
 */
#include "services/library/capture_history_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "core/bounded_file.h"
#include "core/data_dir.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/utc_time.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"
#include "services/library/capture_entry_fields.h"
#include "services/library/own_captures.h"
#include "services/capture/capture_naming.h"
#include "services/settings/legacy_stores.h"
#include "services/capture/mime_type.h"
#include "core/text_file.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using capture_fields::kFields;
using capture_fields::Kind;

constexpr const char* kLogTarget = "pixtrove_client_lib::services::capture_history";


bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // Like a metadata query: a folder counts, a dangling link does not.
  (void)std::filesystem::status(path, ec);
  return !ec;
}

// JSON string text as the history writes it: only '"', '\' and control characters
// escaped; other characters as they are. Text that is not UTF-8 (a Linux file name)
// is written with replacement characters so the file always reads back.
void append_json_string(std::string& out, std::string_view text) {
  // The view may be pointed at `repaired`, so that string has to outlive the loop and the final
  // append.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  out.push_back('"');
  // `run` marks the start of text not yet copied. For a"b the quote at index 1 flushes a, writes
  // \" and sets run to 2; the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative as a signed char and pass for
    // control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_entry(std::string& out, const CaptureEntry& entry) {
  out += "    {";
  bool first = true;
  // Writes the separator before a member, not after it, so optional fields left out cause no stray
  // comma. Keys are written unescaped and must need no escaping.
  auto member = [&](std::string_view key) {
    out += first ? "\n      \"" : ",\n      \"";
    first = false;
    out += key;
    out += "\": ";
  };
  for (const auto& field : kFields) {
    switch (field.kind) {
      case Kind::RequiredText:
        member(field.key);
        append_json_string(out, entry.*field.text);
        break;
      case Kind::OptionalText:
        // Tests presence, not content: an optional text that is set but empty is written as "".
        if (const auto& value = entry.*field.maybe_text) {
          member(field.key);
          append_json_string(out, *value);
        }
        break;
      case Kind::Size:
        // Reads sizeBytes directly instead of through the table, so a second field of this kind
        // would need its own member pointer here.
        if (entry.sizeBytes) {
          member(field.key);
          out += std::to_string(*entry.sizeBytes);
        }
        break;
      case Kind::Flag:
        // The condition asks whether the flag is set at all; a flag holding false is still
        // written.
        if (const auto& value = entry.*field.flag) {
          member(field.key);
          out += *value ? "true" : "false";
        }
        break;
    }
  }
  out += "\n    }";
}

// Saves of the history take turns, and a copy taken earlier never replaces one taken
// later, even when it reaches the disk second.
std::mutex g_save_lock;
// Starts above g_written_generation, so the first save is never taken for an outdated one.
std::atomic<std::uint64_t> g_next_generation{1};
std::uint64_t g_written_generation = 0;  // guarded by g_save_lock

AppError too_large(std::uint64_t size, std::uint64_t limit) {
  return AppError::other(fmt::format("the capture history would be {} bytes, more than the {} bytes the app loads again",
                                     size, limit));
}

// Rendering and the size check come before the lock, so waiting savers are held up only by the
// disk write, and an oversized history leaves folder and file untouched.
Status save_in_order(const std::filesystem::path& path, const CaptureHistoryStore& store, std::uint64_t generation) {
  const std::string text = render_capture_history(store);
  if (text.size() > kCaptureHistoryMaxFileBytes) return too_large(text.size(), kCaptureHistoryMaxFileBytes);
  if (auto made = ensure_private_dir(path.parent_path()); !made) return made;
  std::lock_guard lock(g_save_lock);
  // A later copy is already on disk. If copy 6 is written before copy 5, copy 5 returns success
  // without writing, since 6 was taken from the store after change 5.
  if (generation < g_written_generation) return Status::success();
  Status written = platform::write_file_atomically(path, text, platform::IfExists::ReplaceUnlessReadOnly);
  // Advanced only after a successful write: a failed newer save must not make an older copy that
  // is still waiting skip its own.
  if (written) g_written_generation = generation;
  return written;
}

std::string file_name_of(const std::string& path) {
  const std::filesystem::path p(path);
  const auto name = p.filename();
  // A path such as "/a/b/" has no final name; the whole path is then used, so the entry's name is
  // not blank.
  if (name.empty() || name == "." || name == "..") return path;
  return name.string();
}

}  // namespace

std::vector<std::filesystem::path> legacy_capture_history_candidates() {
  return legacy_store_candidates(
      {"pixtrove-capture-history.json", "capture-history.json", "pixtrove-capture-history.json",
       "pixtrove-capture-history.json"});
}

Result<CaptureHistoryStore> open_capture_history(const std::filesystem::path& path) {
  if (path_exists(path)) return load_capture_history(path);
  for (const auto& legacy : legacy_capture_history_candidates()) {
    if (!path_exists(legacy)) continue;
    log::info(kLogTarget, "Migrating capture history from legacy location: {}", path_to_text(legacy));
    auto loaded = load_capture_history(legacy);
    // The first legacy file present decides: if it cannot be loaded, later candidates are not
    // tried. The legacy file itself is left in place.
    if (!loaded) return loaded.error();
    if (auto saved = save_in_order(path, *loaded, g_next_generation.fetch_add(1)); !saved) return saved.error();
    return loaded;
  }
  return CaptureHistoryStore{};
}

Result<CaptureHistoryStore> open_capture_history_blocking(const std::filesystem::path& path) {
  return open_capture_history(path);
}

Result<CaptureHistoryStore> load_capture_history(const std::filesystem::path& path) {
  auto bytes = read_bounded_regular_file(path, kCaptureHistoryMaxFileBytes);
  if (!bytes) return bytes.error();
  auto store = parse_capture_history(*bytes);
  if (!store) return store.error();
  for (auto& entry : store->entries) {
    if (entry->runtimeTier) continue;
    // Entries are shared and const, so the tier is set on a copy that then takes the old one's
    // place.
    auto with_tier = std::make_shared<CaptureEntry>(*entry);
    with_tier->runtimeTier = "prod";
    entry = std::move(with_tier);
  }
  return store;
}

// The error kind settles unparsable content; for other failures the file's present state is
// examined. A size exactly at the cap is not too large.
std::optional<HistoryDamage> capture_history_damage(const std::filesystem::path& path, const AppError& error) {
  if (error.kind() == AppError::Kind::Json) return HistoryDamage::Damaged;
  // Looked at again, as the load opened it (a link followed). A file larger than
  // this version ever writes stays so at every start: no reason that may pass.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return HistoryDamage::Damaged;
  if (static_cast<std::uint64_t>(st.st_size) > kCaptureHistoryMaxFileBytes) return HistoryDamage::TooLarge;
  return std::nullopt;
}

std::string render_capture_history(const CaptureHistoryStore& store) {
  std::size_t estimate = 64;
  for (const auto& entry : store.entries) {
    // Only a reservation to avoid repeated regrowth; escaping can make the text longer, and the
    // string then grows as usual.
    estimate += 512 + entry->path.size() + (entry->thumbnailDataUrl ? entry->thumbnailDataUrl->size() : 0);
  }
  std::string out;
  out.reserve(estimate);
  out += "{\n  \"schemaVersion\": ";
  out += std::to_string(store.schemaVersion);
  out += ",\n  \"entries\": ";
  if (store.entries.empty()) {
    out += "[]\n}";
    return out;
  }
  out += "[\n";
  for (std::size_t i = 0; i < store.entries.size(); ++i) {
    if (i > 0) out += ",\n";
    append_entry(out, *store.entries[i]);
  }
  out += "\n  ]\n}";
  return out;
}

// Entries are newest first, so walking backwards takes the oldest thumbnails first. With a limit
// of 100 and a size of 130, dropping a 40-byte thumbnail gives 90 and ends the loop.
Result<std::size_t> fit_capture_history(CaptureHistoryStore& store, std::uint64_t limit) {
  std::uint64_t size = render_capture_history(store).size();
  std::size_t dropped = 0;
  // Each dropped thumbnail saves at least its own text: the estimate never falls
  // below the true size, and one rendering at the end confirms it.
  for (auto it = store.entries.rbegin(); size > limit && it != store.entries.rend(); ++it) {
    if (!(*it)->thumbnailDataUrl) continue;
    // The min keeps the unsigned size from wrapping below zero.
    size -= std::min<std::uint64_t>(size, (*it)->thumbnailDataUrl->size());
    // Other copies of the store may share this entry, so the thumbnail is removed from a new one.
    auto without = std::make_shared<CaptureEntry>(**it);
    without->thumbnailDataUrl.reset();
    *it = std::move(without);
    ++dropped;
  }
  if (dropped > 0) size = render_capture_history(store).size();
  if (size > limit) return too_large(size, limit);
  return dropped;
}

Status save_capture_history(const std::filesystem::path& path, const CaptureHistoryStore& store) {
  // The number is drawn at the call, not when the store was copied, so a stale store passed here
  // still counts as the newest.
  return save_in_order(path, store, g_next_generation.fetch_add(1));
}

Status change_and_save_capture_history(AppState& state, const std::function<void(CaptureHistoryStore&)>& change) {
  const auto path = state.capture_history_path.get();
  // Checked before the change runs, so without a path the memory stays untouched too.
  if (!path) return AppError::other("History path not set");
  std::uint64_t generation = 0;
  CaptureHistoryStore copy = state.history_entries.update([&](CaptureHistoryStore& store) {
    change(store);
    // Numbered under the lock, so the numbers follow the order of the changes.
    generation = g_next_generation.fetch_add(1);
    // Copies the list of pointers, not the entries, so the lock is held briefly even with large
    // thumbnails.
    return store;
  });
  return save_in_order(*path, copy, generation);
}

CaptureEntry new_capture_entry(std::string path, std::string capture_kind) {
  CaptureEntry entry;
  // Name and type are taken from `path` before it is moved into the entry.
  entry.fileName = file_name_of(path);
  entry.filetype = mime_type_for_path(path);
  entry.path = std::move(path);
  entry.id = random_uuid_v4();
  entry.createdAt = history_time_now();
  entry.captureKind = std::move(capture_kind);
  entry.source = "local";
  entry.runtimeTier = "prod";
  return entry;
}

void history_insert_front(std::vector<std::shared_ptr<const CaptureEntry>>& entries, CaptureEntry entry) {
  entries.insert(entries.begin(), std::make_shared<const CaptureEntry>(std::move(entry)));
}

void history_truncate_to_cap(std::vector<std::shared_ptr<const CaptureEntry>>& entries) {
  // Cuts from the end, where the oldest entries are. The size check matters: resize on a shorter
  // list would add null pointers.
  if (entries.size() > kCaptureHistoryCap) entries.resize(kCaptureHistoryCap);
}

Status add_capture_entry(CaptureEntry entry) {
  // Kept apart because the change moves `entry` away, and the path is needed afterwards.
  const std::string path = entry.path;
  Status saved = change_and_save_capture_history(app_state(), [&](CaptureHistoryStore& store) {
    // Must come before the insertion: afterwards `entry` is moved from, and the new entry would
    // itself match the path.
    std::erase_if(store.entries, [&](const auto& e) { return e->path == entry.path; });
    history_insert_front(store.entries, std::move(entry));
    history_truncate_to_cap(store.entries);
  });
  // In the history's cell even when its save failed; outside the cell's lock.
  if (app_state().capture_history_path.get()) own_capture_entry_made(path);
  if (saved) (void)emit_empty_event("capture-history-updated");
  return saved;
}

std::string history_time_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

// Follows the same presence rules as append_entry but does not repair text that is not UTF-8. Dump
// the result with the replace handler, as capture_history_listing does; the default strict one
// throws on such text.
nlohmann::json capture_entry_to_json(const CaptureEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& field : kFields) {
    const std::string key(field.key);
    switch (field.kind) {
      case Kind::RequiredText: out[key] = entry.*field.text; break;
      case Kind::OptionalText:
        if (const auto& value = entry.*field.maybe_text) out[key] = *value;
        break;
      case Kind::Size:
        if (entry.sizeBytes) out[key] = *entry.sizeBytes;
        break;
      case Kind::Flag:
        if (const auto& value = entry.*field.flag) out[key] = *value;
        break;
    }
  }
  return out;
}

}  // namespace pixtrove
