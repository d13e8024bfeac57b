#pragma once
// Two-way sync of the local capture library and the cloud library: a plan from the
// history, the files on disk and every cloud row (paged, bounded in requests, rows
// and held bytes), then the uploads and downloads one at a time with
// "captures-sync-progress".
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pixtrove {

inline constexpr int kSyncPageSize = 100;
inline constexpr int kSyncMaxPages = 1000;
// The text a plan may hold of the rows it will download.
inline constexpr std::size_t kSyncMaxHeldBytes = 32u << 20;

// The row with the members of its nested objects (upload, image, asset, item,
// record, in that order) added where it has none of that name.
nlohmann::json flatten_upload_row(const nlohmann::json& row);
// The first alias whose member is text that is not blank, trimmed; "" when none.
std::string row_text_field(const nlohmann::json& row, std::initializer_list<const char*> aliases);
// "image", "video" or "unknown", by the row's MIME text, else the media address's ending.
std::string cloud_row_media_kind(const nlohmann::json& row, std::string_view media_url);
// The row's media address and short id by their aliases.
std::string row_media_url(const nlohmann::json& row);
std::string row_short_id(const nlohmann::json& row);

// Hands every cloud row to `visit`, in pages of 100 (at most 100 taken from any
// answer), at most 1000 requests. A list still going after them is an error, as is
// any error of `visit`, which ends the walk.
Status visit_cloud_upload_rows(const std::string& base, const std::string& token,
                               const std::function<Status(nlohmann::json& row)>& visit);

// What a cloud row needs for its download: the texts of its aliases, trimmed.
struct CloudRowRef {
  std::string media_url;
  std::string original_name;  // "" when the row names none
  std::string mime_type;
  std::string short_id;
  std::string page_url;
  std::string created_at;
};

// What a run would move: local images not yet in the cloud (history order, newest
// first) and cloud rows without a local copy (server order).
struct SyncPlan {
  std::vector<std::string> upload_paths;
  std::vector<CloudRowRef> download_rows;  // only when asked for
  std::uint32_t images = 0, videos = 0, others = 0;  // of the rows to download
  std::uint64_t cloud_total = 0;                      // every row fetched
};

// The plan; the rows to download are kept only `with_download_rows`, at most
// kSyncMaxHeldBytes of their text (past it an error), and counted either way.
Result<SyncPlan> capture_sync_plan(bool with_download_rows = true);
// The counts the status answers: ok, fullySynced, pendingToCloud, pendingFromCloud
// (images, videos, other) and cloudLibraryTotal.
nlohmann::ordered_json sync_plan_counts(const SyncPlan& plan);
// {ok:false, error} for the page: "not_authenticated" for a missing session, else
// the error's own text.
nlohmann::ordered_json plan_failure(const AppError& error);
nlohmann::ordered_json captures_sync_status();
// The direction of the run's argument: an object's text member `direction`, else "both".
std::string sync_direction(const nlohmann::json& argument);
// One run at a time (a second answers {ok:false, error:"busy"}). A cancelled run
// answers {ok:false, error:"cancelled"} with the counts so far.
nlohmann::ordered_json captures_sync_run(const nlohmann::json& argument);
// Cancels the running sync, its transfer in flight included; false when none runs.
bool cancel_capture_sync();

}  // namespace pixtrove
