#include "services/library/capture_library.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/bounded_json.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "platform/file_manager.h"
#include "services/library/capture_custody.h"
#include "services/library/capture_deletion.h"
#include "services/library/capture_history_store.h"
#include "services/library/own_captures.h"
#include "services/capture/capture_save.h"
#include "services/capture/file_exists_prompt.h"
#include "services/capture/image_file.h"
#include "services/capture/image_thumbnail.h"
#include "services/settings/locales.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using Entries = std::vector<std::shared_ptr<const CaptureEntry>>;

Entries copy_entries() {
  return app_state().history_entries.read([](const CaptureHistoryStore& s) { return s.entries; });
}

std::string_view trim(std::string_view text) { return trim_unicode_white_space(text); }

// Present on disk: the path can be queried (a file or a folder). A path the library
// never acts on counts as missing.
bool present_on_disk(const std::string& path) {
  if (path.empty() || !is_actable_capture_path(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

nlohmann::json dev_ui() { return {{"showRuntimeTier", false}}; }

// Checks that the trimmed path may be acted on; the trimmed text, or nothing.
std::optional<std::string> named_capture(const std::string& path) {
  const std::string trimmed(trim(path));
  if (trimmed.empty() || !is_actable_capture_path(trimmed) || !history_names_path(trimmed)) return std::nullopt;
  return trimmed;
}

bool is_video_extension(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = utf8_to_lower(std::string_view(name).substr(dot + 1));
  return ext == "mp4" || ext == "mov" || ext == "mkv" || ext == "avi" || ext == "webm";
}

// "<system message> (os error N)", the form the page shows for an unlink failure.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

bool is_actable_capture_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

bool history_names_path(std::string_view path) {
  const std::string_view wanted = trim(path);
  if (wanted.empty()) return false;
  return app_state().history_entries.read([&](const CaptureHistoryStore& s) {
    return std::any_of(s.entries.begin(), s.entries.end(), [&](const auto& e) { return trim(e->path) == wanted; });
  });
}

std::string capture_history_listing() {
  // With 500 entries the answer is megabytes, mostly thumbnails: one document of all
  // of them beside its text doubled the peak, and the freed pieces stayed with the
  // worker thread's heap. One entry's document at a time, into a text sized once.
  const Entries entries = copy_entries();
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  std::size_t estimate = 64;
  for (const auto& entry : entries) {
    estimate += 768 + entry->path.size() + (entry->thumbnailDataUrl ? entry->thumbnailDataUrl->size() : 0);
  }
  std::string out;
  out.reserve(estimate);
  out += "{\"devUi\":";
  out += dev_ui().dump(-1, ' ', false, kReplace);
  out += ",\"entries\":[";
  bool first = true;
  for (const auto& entry : entries) {
    nlohmann::json item = capture_entry_to_json(*entry);
    item["missingOnDisk"] = !present_on_disk(entry->path);
    if (!first) out += ',';
    first = false;
    out += item.dump(-1, ' ', false, kReplace);
  }
  out += "]}";
  return out;
}

nlohmann::ordered_json cloud_download_dedupe_keys() {
  const Entries entries = copy_entries();
  nlohmann::ordered_json short_ids = nlohmann::ordered_json::array();
  nlohmann::ordered_json hashes = nlohmann::ordered_json::array();
  nlohmann::ordered_json tier_by_short_id = nlohmann::ordered_json::object();
  nlohmann::ordered_json tier_by_hash = nlohmann::ordered_json::object();
  std::set<std::string> seen_ids, seen_hashes;
  for (const auto& e : entries) {
    if (!present_on_disk(e->path)) continue;
    std::vector<std::string> ids;
    if (e->cloudShortId && !e->cloudShortId->empty()) ids.push_back(utf8_to_lower(*e->cloudShortId));
    if (e->cloudDownloadShortId && !e->cloudDownloadShortId->empty()) {
      std::string id = utf8_to_lower(*e->cloudDownloadShortId);
      if (ids.empty() || ids.front() != id) ids.push_back(std::move(id));
    }
    for (const auto& id : ids) {
      if (seen_ids.insert(id).second) short_ids.push_back(id);
      if (e->runtimeTier && !tier_by_short_id.contains(id)) tier_by_short_id[id] = *e->runtimeTier;
    }
    const auto& hash = e->cloudDownloadMediaUrlHash;
    if (e->downloadedFromCloud.value_or(false) && hash && !hash->empty() && seen_hashes.insert(*hash).second) {
      hashes.push_back(*hash);
      if (e->runtimeTier) tier_by_hash[*hash] = *e->runtimeTier;
    }
  }
  nlohmann::ordered_json out;
  out["shortIds"] = std::move(short_ids);
  out["mediaUrlHashes"] = std::move(hashes);
  out["runtimeTierByShortId"] = std::move(tier_by_short_id);
  out["runtimeTierByMediaUrlHash"] = std::move(tier_by_hash);
  out["devUi"] = {{"showRuntimeTier", false}};
  return out;
}

std::string media_url_hash(std::string_view media_url) {
  const std::string_view hashed = media_url.substr(0, media_url.find('#'));
  // The digest is looked up once: OpenSSL's one-shot SHA256() looks it up under a
  // lock at every call, which dominated a sync plan hashing thousands of rows.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (sha256 == nullptr || EVP_Digest(hashed.data(), hashed.size(), digest, nullptr, sha256, nullptr) != 1) {
    SHA256(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

nlohmann::json cloud_batch_local_status(const nlohmann::json& items) {
  nlohmann::json statuses = nlohmann::json::array();
  if (!items.is_array()) return {{"statuses", std::move(statuses)}};
  // Each entry's presence and lower-cased ids are worked out once per call.
  struct Local {
    std::string short_id, download_short_id;
    const std::optional<std::string>* hash;
  };
  const Entries entries = copy_entries();
  std::vector<Local> present;
  for (const auto& e : entries) {
    if (!present_on_disk(e->path)) continue;
    present.push_back({e->cloudShortId ? utf8_to_lower(*e->cloudShortId) : std::string(),
                       e->cloudDownloadShortId ? utf8_to_lower(*e->cloudDownloadShortId) : std::string(),
                       &e->cloudDownloadMediaUrlHash});
  }
  auto text_member = [](const nlohmann::json& item, const char* key) {
    if (!item.is_object()) return std::string();
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& item : items) {
    const std::string wanted = utf8_to_lower(text_member(item, "shortId"));
    const std::string media_url = text_member(item, "mediaUrl");
    const std::string hash = media_url.empty() ? std::string() : media_url_hash(media_url);
    const bool local = std::any_of(present.begin(), present.end(), [&](const Local& l) {
      if (!wanted.empty() && (wanted == l.short_id || wanted == l.download_short_id)) return true;
      return !hash.empty() && *l.hash && **l.hash == hash;
    });
    statuses.push_back(local);
  }
  return {{"statuses", std::move(statuses)}};
}

Result<QImage> load_capture_image(const std::string& path) {
  auto named = named_capture(path);
  if (!named) return AppError::other("not a capture of the history");
  auto image = decode_image_by_extension(*named);
  if (!image) return image.error();
  return image->convertToFormat(QImage::Format_RGBA8888);
}

bool reveal_capture(const std::string& path) {
  auto named = named_capture(path);
  if (!named || !present_on_disk(*named)) return false;
  return platform::reveal_in_file_manager(*named);
}

Result<std::string> capture_thumbnail(const std::string& path) {
  // The path is used as sent; it must itself be a path the history names.
  if (auto named = named_capture(path); named && *named == path) {
    if (auto url = thumbnail_data_url(path)) return url;
  }
  // The page shows the text as it stands, so it is in the interface language.
  const nlohmann::json bundle =
      interface_bundle(app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; }));
  if (is_video_extension(path)) {
    return AppError::other(bundle_text(bundle, "thumbnail.videoNeedsEncoder",
                                       "Video preview images need FFmpeg."));
  }
  return AppError::other(bundle_text(bundle, "thumbnail.failed", "Could not create a preview image"));
}

Result<nlohmann::json> remove_capture(const std::string& path, bool delete_file) {
  const std::string trimmed(trim(path));
  if (trimmed.empty()) return nlohmann::json{{"error", "invalid"}, {"ok", false}};
  const nlohmann::json not_in_history{{"error", "not_in_history"}, {"ok", false}, {"phase", "history"}};
  // The history first: a path it does not name is never deleted.
  if (!history_names_path(trimmed)) return not_in_history;
  std::optional<CustodyVerdict> kept;
  if (delete_file && !is_actable_capture_path(trimmed)) {
    kept = CustodyVerdict{CustodyReason::NotOwnCapture};  // a path never acted on: only the entry goes
  } else if (delete_file) {
    // A folder fails; anything but one of the app's own captures stays on the disk.
    const CaptureDeletion deletion = delete_capture_file(trimmed);
    if (deletion.error != 0) {
      return nlohmann::json{{"error", os_error_text(deletion.error)}, {"ok", false}, {"phase", "unlink"}};
    }
    kept = deletion.kept;
  }
  std::size_t removed = 0;
  Status saved = change_and_save_capture_history(app_state(), [&](CaptureHistoryStore& store) {
    removed = std::erase_if(store.entries, [&](const auto& e) { return trim(e->path) == trimmed; });
  });
  // Another removal may have taken the entries since the check.
  if (removed == 0) return not_in_history;
  if (!saved) return saved.error();
  (void)emit_empty_event("capture-history-updated");
  nlohmann::json answer{{"fileDeleted", delete_file && !kept}, {"ok", true}, {"removedCount", removed}};
  // The page tells the user that the file stayed where it was: whatever kept it, it
  // was not confirmed as one of the app's own.
  if (kept) answer["fileKept"] = "not_own_capture";
  return answer;
}

Result<std::string> thumbnail_cache_for_history(std::string_view content) {
  auto cache = parse_json_bounded(content.empty() ? std::string_view("{}") : content, 1);
  if (!cache) return cache.error();
  if (!cache->is_object()) return AppError::json("invalid type: expected a map");
  std::set<std::string_view> paths;
  const Entries entries = copy_entries();
  for (const auto& e : entries) paths.insert(trim(e->path));
  nlohmann::json kept = nlohmann::json::object();
  for (auto& [key, value] : cache->items()) {
    if (!paths.contains(key) || !value.is_string() || !value.get_ref<const std::string&>().starts_with("data:")) continue;
    kept[key] = std::move(value);
  }
  return kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Logged under the capture save's target, where this entry was always made.
constexpr std::string_view kLibraryTarget = "pixtrove::services::capture_save";

void record_capture_in_history(const std::string& path, std::string_view kind, std::size_t size) {
  record_own_capture(path);
  CaptureEntry entry = new_capture_entry(path, std::string(kind));
  entry.sizeBytes = size;
  if (auto thumbnail = thumbnail_data_url(std::filesystem::path(path))) entry.thumbnailDataUrl = std::move(*thumbnail);
  if (Status added = add_capture_entry(std::move(entry)); !added) {
    log::warn(kLibraryTarget, "Capture history not saved: {}", added.error().message());
    // The entry is in memory and listed all the same: the pages fetch it now.
    (void)emit_empty_event("capture-history-updated");
  }
}

void install_library_hooks() {
  set_capture_history_hook(record_capture_in_history);
  // Asked for every name a placement tries (up to 9 999): the placement logs the
  // names refused, once.
  set_overwrite_judge([](const std::filesystem::path& path, const struct stat& st) {
    return judge_overwriting(path.native(), st).allowed();
  });
}

}  // namespace pixtrove
