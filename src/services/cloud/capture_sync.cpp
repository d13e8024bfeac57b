/*
 * Plans and runs the exchange of captures between the local history and the cloud library.
 * capture_sync_plan copies the history, walks the cloud listing page by page, flattens each row
 * and keeps those that no present local file matches; uploads are picked from the same copy.
 * captures_sync_status answers with the plan's counts, while captures_sync_run carries the plan
 * out, uploads before downloads, with a progress event before each item. g_sync_busy admits one
 * run at a time, and cancel_capture_sync reaches that run through a flag shared under a mutex.
 */
#include "services/cloud/capture_sync.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "core/cancel_scope.h"
#include "core/events.h"
#include "core/logging.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/cloud/cloud_api.h"
#include "services/cloud/cloud_download.h"
#include "services/cloud/cloud_upload.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr const char* kTarget = "pixtrove_client_lib::services::capture_sync";

// Order matters in these alias lists: row_text_field takes the first one that holds text.
constexpr std::initializer_list<const char*> kMediaUrlAliases = {
    "directMediaUrl", "direct_media_url", "mediaUrl", "media_url", "src", "fileUrl", "file_url", "cdnUrl", "cdn_url"};
constexpr std::initializer_list<const char*> kMimeAliases = {"mimeType", "mime_type", "contentType", "content_type",
                                                             "mime"};
constexpr std::initializer_list<const char*> kShortIdAliases = {"shortId", "short_id"};
// Order matters here as well: when two nested objects carry the same member, the one named earlier
// supplies it.
constexpr std::initializer_list<const char*> kNestedKeys = {"upload", "image", "asset", "item", "record"};

// Narrower than the cloud lists below: a local bmp or mp4 is not planned for upload, though a
// cloud row of that kind can be planned for download.
const std::set<std::string> kUploadExtensions = {"png", "jpg", "jpeg", "webp", "gif"};
const std::set<std::string> kCloudImageExtensions = {"png", "jpg", "jpeg", "webp", "gif", "bmp"};
const std::set<std::string> kCloudVideoExtensions = {"mp4", "webm", "mov", "avi", "mkv"};

std::atomic<bool> g_sync_busy{false};
// The running sync's flag; a cancel sets it, and the run's transfers and its loops
// between items see it.
std::mutex g_sync_cancel_mutex;
std::shared_ptr<CancelFlag> g_sync_cancel;

// Cleared however the run ends.
struct BusyGuard {
  ~BusyGuard() {
    {
      // The flag must go before g_sync_busy is cleared. In the other order a new run could start
      // and install its own flag in between, and this reset would then drop it, leaving that run
      // impossible to cancel.
      std::lock_guard lock(g_sync_cancel_mutex);
      g_sync_cancel.reset();
    }
    g_sync_busy = false;
  }
};

// Publishes the flag for cancel_capture_sync and returns it for the run's CancelScope. Shared
// ownership keeps it alive for whichever side lets go last.
std::shared_ptr<CancelFlag> new_sync_cancel_flag() {
  auto flag = std::make_shared<CancelFlag>();
  std::lock_guard lock(g_sync_cancel_mutex);
  g_sync_cancel = flag;
  return flag;
}

using Entries = std::vector<std::shared_ptr<const CaptureEntry>>;

// Copies the pointers, not the entries, so the plan can work through a steady list without holding
// the history's lock during file checks and network calls.
Entries copy_entries() {
  return app_state().history_entries.read([](const CaptureHistoryStore& s) { return s.entries; });
}

// stat follows links, so a link whose target is gone counts as absent.
bool file_present(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Whether each path's file is present, each path looked at once per plan.
class PresentFiles {
 public:
  bool operator()(const std::string& path) {
    // One lookup both finds and reserves the slot; the disk is asked only when the path is new.
    // The answer is kept for the object's life, so the download and upload halves of a plan agree
    // about a file.
    auto [it, fresh] = present_.try_emplace(path, false);
    if (fresh) it->second = file_present(path);
    return it->second;
  }

 private:
  std::unordered_map<std::string, bool> present_;
};

// The ending after the last dot of the last component, ASCII lower-cased; a
// component that only begins with a dot has none.
std::string extension_of(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  // Examples: "a/b.tar.GZ" gives "gz", while "a/.png" and "a/name" give an empty ending.
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

// Reads the live history, not the plan's copy, so a run notices an id that was recorded after
// planning.
bool history_has_cloud_id(const std::string& path) {
  return app_state().history_entries.read([&](const CaptureHistoryStore& s) {
    for (const auto& e : s.entries) {
      if (e->path == path && e->cloudShortId && !e->cloudShortId->empty()) return true;
    }
    return false;
  });
}

// Picks the paths that are not blank, carry no cloud id, have an uploadable ending and exist on
// disk. The disk check comes last because it is the costly one.
std::vector<std::string> pending_upload_paths(const Entries& entries, PresentFiles& present) {
  // The paths that carry a cloud id, from the same copy (one look per entry, not a
  // copy of the history per entry).
  std::set<std::string> uploaded;
  for (const auto& e : entries) {
    if (e->cloudShortId && !e->cloudShortId->empty()) uploaded.insert(e->path);
  }
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const std::string path(trim_unicode_white_space(e->path));
    if (path.empty() || uploaded.count(path) || !kUploadExtensions.count(extension_of(path))) continue;
    if (present(path)) out.push_back(path);
  }
  return out;
}

// Adds the nested objects' members the row has no member of; the row is changed in place.
void flatten_in_place(json& row) {
  if (!row.is_object()) return;
  for (const char* key : kNestedKeys) {
    auto nested = row.find(key);
    if (nested == row.end() || !nested->is_object()) continue;
    // New members are map nodes of their own: the nested object stays where it is.
    auto& members = row.get_ref<json::object_t&>();
    // try_emplace leaves existing members alone, so the row's own values win:
    // {"id":1,"upload":{"id":2,"src":"x"}} gains "src" but keeps id 1. A member copied from
    // "upload" may itself be an "image" object, which a later step then flattens as well.
    for (const auto& [name, value] : nested->items()) members.try_emplace(name, value);
  }
}

bool plain_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The path of an address the URL parser would take as it stands: lower-case
// http(s), a plain host name with an optional port, printable ASCII, no dot
// segments. Anything else is left to the parser (nullopt). A sync plan asks this
// of every cloud row, and the full parse was most of its own cost.
std::optional<std::string_view> plain_http_path(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  // Runs over the whole address, query included, so one space, control character, backslash or
  // non-ASCII byte anywhere hands it to the parser.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c >= 0x7f || c == '\\'; })) {
    return std::nullopt;
  }
  // For "host:8080/a/b.PNG?x=1" this leaves "host:8080/a/b.PNG", which splits into authority
  // "host:8080" and path "/a/b.PNG". Cutting the query first keeps a slash or dot inside it from
  // being taken for part of the path.
  const std::string_view before_query = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = before_query.find('/');
  const std::string_view authority = before_query.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : before_query.substr(slash);
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  // User names and bracketed IPv6 hosts do not pass these checks, since "@" and "[" are not plain
  // host characters and a password is not a port.
  if (host.empty() || !std::all_of(host.begin(), host.end(), plain_host_char)) return std::nullopt;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The conversion must stay last: the earlier tests leave it one to five digits, so stoul can
    // neither throw nor overflow. 65535 passes, 65536 does not.
    if (port.empty() || port.size() > 5 || port[0] == '0' || !digits || std::stoul(std::string(port)) > 65535) {
      return std::nullopt;
    }
  }
  const bool dot_segment = path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
                           path.ends_with("/.") || path.ends_with("/..");
  if (dot_segment) return std::nullopt;
  return path;
}

// The path's ending by the URL parser; "" when it refuses the address.
std::string parsed_url_extension(std::string_view media_url) {
  CURLU* url = curl_url();
  std::string ext;
  // The copy gives curl the terminating zero that a string_view does not promise.
  if (curl_url_set(url, CURLUPART_URL, std::string(media_url).c_str(), 0) == CURLUE_OK) {
    char* path = nullptr;
    if (curl_url_get(url, CURLUPART_PATH, &path, 0) == CURLUE_OK && path) {
      // The path is curl's own allocation; the ending is copied out before it is freed.
      ext = extension_of(path);
      curl_free(path);
    }
  }
  curl_url_cleanup(url);
  return ext;
}

// The kind of a row already flattened.
std::string media_kind_of_flat(const json& row, std::string_view media_url) {
  const std::string mime = ascii_lower(row_text_field(row, kMimeAliases));
  if (mime.size() >= 6 && mime.starts_with("video/")) return "video";
  if (mime.size() >= 6 && mime.starts_with("image/")) return "image";
  const auto plain = plain_http_path(media_url);
  const std::string ext = plain ? extension_of(*plain) : parsed_url_extension(media_url);
  if (kCloudVideoExtensions.count(ext)) return "video";
  if (kCloudImageExtensions.count(ext)) return "image";
  return "unknown";
}

// What the local library already holds: short ids (lower-cased) and media hashes
// of entries whose file is present, each file looked at once.
struct LocalCopies {
  std::set<std::string> short_ids;
  std::set<std::string> media_hashes;

  // Entries whose file is gone are passed over, so their cloud rows count as missing here and can
  // be downloaded again.
  LocalCopies(const Entries& entries, PresentFiles& present) {
    for (const auto& e : entries) {
      if (e->path.empty() || !present(e->path)) continue;
      if (e->cloudShortId) short_ids.insert(utf8_to_lower(*e->cloudShortId));
      if (e->cloudDownloadShortId) short_ids.insert(utf8_to_lower(*e->cloudDownloadShortId));
      if (e->cloudDownloadMediaUrlHash) media_hashes.insert(*e->cloudDownloadMediaUrlHash);
    }
  }
  // Expects short_id already lower-cased, as row_short_id returns it, because the set holds
  // lower-cased ids. The address is hashed only when the id did not match and there are hashes to
  // compare with.
  bool holds(const std::string& short_id, const std::string& media_url) const {
    if (!short_id.empty() && short_ids.count(short_id)) return true;
    return !media_url.empty() && !media_hashes.empty() && media_hashes.count(media_url_hash(media_url));
  }
};

// "done" is the number of items finished before the current one, so a list of three reports 0, 1
// and 2. The counts are merged into the top level of the payload.
void emit_sync_progress(const std::string& phase, const std::string& direction, std::size_t done, std::size_t total,
                        const ordered_json& counts) {
  ordered_json payload{{"phase", phase}, {"direction", direction}, {"done", done}, {"total", total}};
  for (const auto& [key, value] : counts.items()) payload[key] = value;
  (void)emit_app_event_ordered("captures-sync-progress", payload);
}

// A cancelled run still ends its progress, with what it did before the cancel.
ordered_json sync_cancelled(const std::string& direction, const ordered_json* counts) {
  const ordered_json done = counts ? *counts : ordered_json::object();
  emit_sync_progress("complete", direction, 0, 0, done);
  ordered_json answer{{"ok", false}, {"error", "cancelled"}};
  for (const auto& [key, value] : done.items()) answer[key] = value;
  return answer;
}

// Needs a flattened row, since it looks only at top-level members. The strings are copies, so the
// page's JSON can be dropped afterwards.
CloudRowRef row_ref_of(const json& flat) {
  return CloudRowRef{row_text_field(flat, kMediaUrlAliases), row_text_field(flat, {"originalName", "displayName"}),
                     row_text_field(flat, kMimeAliases),     row_text_field(flat, kShortIdAliases),
                     row_text_field(flat, {"pageUrl", "page_url", "url"}), row_text_field(flat, {"createdAt", "created_at"})};
}

// An estimate for the memory limit: the struct plus the text lengths, without the strings' spare
// capacity.
std::size_t held_bytes(const CloudRowRef& r) {
  return sizeof r + r.media_url.size() + r.original_name.size() + r.mime_type.size() + r.short_id.size() +
         r.page_url.size() + r.created_at.size();
}

json download_request_of(const CloudRowRef& row, const std::string& base) {
  return json{{"mediaUrl", row.media_url},
              {"originalName", row.original_name.empty() ? "download" : row.original_name},
              {"mimeType", row.mime_type},
              {"shortId", row.short_id},
              {"pageUrl", row.page_url},
              {"cloudCreatedAt", row.created_at},
              {"apiBaseUrl", base}};
}

// Tells only whether a token is stored; capture_sync_plan is what has it checked.
bool signed_out() { return !app_state().session_access_token.get(); }

}  // namespace

// A missing session gets a fixed code the caller can test for; other errors pass their message
// through.
ordered_json plan_failure(const AppError& error) {
  return ordered_json{{"ok", false}, {"error", is_missing_session_error(error) ? "not_authenticated" : error.message()}};
}

json flatten_upload_row(const json& row) {
  json out = row;
  flatten_in_place(out);
  return out;
}

std::string row_text_field(const json& row, std::initializer_list<const char*> aliases) {
  if (!row.is_object()) return {};
  for (const char* alias : aliases) {
    auto it = row.find(alias);
    if (it == row.end() || !it->is_string()) continue;
    // Blank text counts as absent: with "mediaUrl" holding only spaces and "src" holding "x", the
    // answer is "x".
    const std::string_view text = trim_unicode_white_space(it->get_ref<const std::string&>());
    if (!text.empty()) return std::string(text);
  }
  return {};
}

std::string row_media_url(const json& row) { return row_text_field(row, kMediaUrlAliases); }
std::string row_short_id(const json& row) { return utf8_to_lower(row_text_field(row, kShortIdAliases)); }

std::string cloud_row_media_kind(const json& row, std::string_view media_url) {
  return media_kind_of_flat(flatten_upload_row(row), media_url);
}

// Hands each row to `visit` by reference, so the visitor may change it in place. The first error,
// from the request or the visitor, ends the walk.
Status visit_cloud_upload_rows(const std::string& base, const std::string& token,
                               const std::function<Status(json& row)>& visit) {
  for (int page = 0, offset = 0; page < kSyncMaxPages; ++page, offset += kSyncPageSize) {
    auto answer = desktop_api_get_uploads_page(
        base, fmt::format("/api/desktop/uploads?limit={}&offset={}", kSyncPageSize, offset), token, kSyncPageSize);
    if (!answer) return answer.error();
    std::size_t count = 0;
    if (answer->is_object()) {
      auto uploads = answer->find("uploads");
      if (uploads != answer->end() && uploads->is_array()) {
        count = uploads->size();
        for (auto& row : *uploads) {
          if (Status s = visit(row); !s) return s;
        }
      }
    }
    // A page that is not full is the last one. When the total is an exact multiple of the page
    // size, the end shows only on the following, empty page.
    if (count < std::size_t(kSyncPageSize)) return {};
  }
  return AppError::other(fmt::format("the cloud library lists more than {} items, more than a sync can take",
                                     kSyncMaxPages * kSyncPageSize));
}

Result<SyncPlan> capture_sync_plan(bool with_download_rows) {
  if (auto token = ensure_valid_access_token(); !token) return token.error();
  // What is local is looked at before the fetch, each file stat'ed once, so every
  // row is judged as it arrives and only the rows to download are held.
  const Entries entries = copy_entries();
  PresentFiles present;
  const LocalCopies local(entries, present);
  auto fetched = with_unauthorized_retry<SyncPlan>([&](const std::string& base, const std::string& token) -> Result<SyncPlan> {
    // The plan and its byte count start inside the callback so that a second attempt with a new
    // token begins from zero instead of counting rows twice.
    SyncPlan plan;
    std::size_t held = 0;
    Status walked = visit_cloud_upload_rows(base, token, [&](json& row) -> Status {
      ++plan.cloud_total;
      flatten_in_place(row);
      const std::string media_url = row_media_url(row);
      // Rows without a media address have nothing to download, so they add to cloud_total but not
      // to the pending counts.
      if (media_url.empty() || local.holds(row_short_id(row), media_url)) return {};
      const std::string kind = media_kind_of_flat(row, media_url);
      (kind == "image" ? plan.images : kind == "video" ? plan.videos : plan.others) += 1;
      if (!with_download_rows) return {};
      plan.download_rows.push_back(row_ref_of(row));
      held += held_bytes(plan.download_rows.back());
      // Checked after each row, so the walk stops as soon as the limit is passed. The shift turns
      // bytes into MiB: 1048576 >> 20 is 1.
      if (held > kSyncMaxHeldBytes) {
        return AppError::other(fmt::format("the cloud library's rows take more than {} MiB, more than a sync can take",
                                           kSyncMaxHeldBytes >> 20));
      }
      return {};
    });
    if (!walked) return walked.error();
    return plan;
  });
  if (!fetched) {
    log::warn(kTarget, "capture sync plan fetch failed: {}", fetched.error().message());
    return fetched.error();
  }
  fetched->upload_paths = pending_upload_paths(entries, present);
  return fetched;
}

// The cloud side is summed from the counters, not from download_rows, which stays empty when only
// the status was asked for.
ordered_json sync_plan_counts(const SyncPlan& plan) {
  const auto to_cloud = static_cast<std::uint32_t>(plan.upload_paths.size());
  const std::uint32_t from_cloud = plan.images + plan.videos + plan.others;
  return ordered_json{{"ok", true},
                      {"fullySynced", to_cloud == 0 && from_cloud == 0},
                      {"pendingToCloud", to_cloud},
                      {"pendingFromCloud", from_cloud},
                      {"pendingFromCloudImages", plan.images},
                      {"pendingFromCloudVideos", plan.videos},
                      {"pendingFromCloudOther", plan.others},
                      {"cloudLibraryTotal", plan.cloud_total}};
}

ordered_json captures_sync_status() {
  if (signed_out()) return ordered_json{{"ok", false}, {"error", "no_client"}};
  auto plan = capture_sync_plan(false);
  if (!plan) return plan_failure(plan.error());
  return sync_plan_counts(*plan);
}

// A missing or non-text direction means "both". Other words are returned unchanged, and
// captures_sync_run transfers nothing for one it does not know.
std::string sync_direction(const json& argument) {
  if (argument.is_object()) {
    auto it = argument.find("direction");
    if (it != argument.end() && it->is_string()) return it->get<std::string>();
  }
  return "both";
}

// Only raises the flag and returns at once; the run stops when it next looks. The answer is false
// when no run has a flag installed.
bool cancel_capture_sync() {
  std::lock_guard lock(g_sync_cancel_mutex);
  if (!g_sync_cancel) return false;
  g_sync_cancel->cancel();
  return true;
}

ordered_json captures_sync_run(const json& argument) {
  const std::string direction = sync_direction(argument);
  if (signed_out()) return ordered_json{{"ok", false}, {"error", "no_client"}};
  // Tests and claims the slot in one step. The guard must come after it: a refused call that
  // already held one would clear the running sync's claim on return.
  if (g_sync_busy.exchange(true)) return ordered_json{{"ok", false}, {"error", "busy"}};
  BusyGuard guard;
  const CancelScope scope(new_sync_cancel_flag());

  auto plan = capture_sync_plan();
  // Asked before the plan's own error, so that a fetch ended by the cancel is answered as
  // "cancelled" and not as a failure.
  if (cancel_requested()) return sync_cancelled(direction, nullptr);
  if (!plan) return plan_failure(plan.error());
  ordered_json counts{{"uploadedOk", 0},   {"uploadedFail", 0},   {"uploadedSkipped", 0},
                      {"downloadedOk", 0}, {"downloadedFail", 0}, {"downloadedSkipped", 0}};
  auto bump = [&](const char* key) { counts[key] = counts[key].get<std::uint32_t>() + 1; };

  if (direction == "upload" || direction == "both") {
    const std::vector<std::string>& paths = plan->upload_paths;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (cancel_requested()) return sync_cancelled(direction, &counts);
      emit_sync_progress("upload", "upload", i, paths.size(), counts);
      if (history_has_cloud_id(paths[i])) {
        bump("uploadedSkipped");
        continue;
      }
      auto uploaded = sync_upload_file(paths[i]);
      if (uploaded) {
        bump("uploadedOk");
      } else {
        log::warn(kTarget, "capture sync upload failed for {}: {}", paths[i], uploaded.error().message());
        // One failed item is counted and logged, and the loop goes on, so the run can still answer
        // "ok" with failures in its counts.
        bump("uploadedFail");
      }
    }
  }
  if (direction == "download" || direction == "both") {
    const std::vector<CloudRowRef>& rows = plan->download_rows;
    const std::string base = oauth_base_url();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (cancel_requested()) return sync_cancelled(direction, &counts);
      emit_sync_progress("download", "download", i, rows.size(), counts);
      auto downloaded = cloud_download_file(download_request_of(rows[i], base));
      if (downloaded) {
        bump("downloadedOk");
      } else {
        log::warn(kTarget, "capture sync download failed: {}", downloaded.error().message());
        bump("downloadedFail");
      }
    }
  }
  // Catches a cancel that arrived during the last item, after the loops' own checks.
  if (cancel_requested()) return sync_cancelled(direction, &counts);
  emit_sync_progress("complete", direction, 0, 0, counts);
  ordered_json result{{"ok", true}};
  for (const auto& [key, value] : counts.items()) result[key] = value;
  return result;
}

}  // namespace pixtrove
