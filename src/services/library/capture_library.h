#pragma once
// The local capture library's work on the history: listing, which cloud items exist
// here, and the actions on one capture. The library acts only on paths the history
// names (compared exactly, after trimming white space) that are absolute and hold
// no NUL; any other path is never read, deleted, revealed, uploaded or thumbnailed.
#include <nlohmann/json_fwd.hpp>

#include <QImage>

#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

// Absolute and without NUL: a path the library may hand to the file system.
bool is_actable_capture_path(std::string_view path);
// Whether an entry's path, trimmed, equals the trimmed text exactly.
bool history_names_path(std::string_view path);

// The JSON text of {devUi: {showRuntimeTier: false}, entries: [entry + missingOnDisk]},
// written one entry at a time so that no document of the whole history is built.
std::string capture_history_listing();
// {shortIds, mediaUrlHashes, runtimeTierByShortId, runtimeTierByMediaUrlHash, devUi}.
nlohmann::ordered_json cloud_download_dedupe_keys();
// {statuses: [bool per item]}; anything but an array counts as no items.
nlohmann::json cloud_batch_local_status(const nlohmann::json& items);
// Lower-case hex SHA-256 of the media URL up to its first "#".
std::string media_url_hash(std::string_view media_url);

// The named capture decoded by its extension, as 8-bit RGBA.
Result<QImage> load_capture_image(const std::string& path);
// Shows the named capture in the file manager; false when it is not named, missing
// or nothing could be started.
bool reveal_capture(const std::string& path);
// The preview data URL of the named capture, or the reason text for the page
// (the video text for video extensions).
Result<std::string> capture_thumbnail(const std::string& path);

// The answer of the removal: the history is checked first, then the file is
// unlinked (when `delete_file` and it is one of the app's own captures; a kept file
// is named in the answer's "fileKept" with the reason and "fileDeleted" is false),
// then the entries go and the history is saved. Errors are the save's (the call is rejected with its text).
Result<nlohmann::json> remove_capture(const std::string& path, bool delete_file);

// The page's thumbnail cache (a JSON object of path to data URL) cut down to the
// paths the history names, exactly, with data URL values; the cache never outgrows
// the history.
Result<std::string> thumbnail_cache_for_history(std::string_view content);

// The saved capture recorded as the app's own, and its history entry: its size, its
// thumbnail (left out when none can be made), at the front of the history. A failed
// history write is logged and still announced (the entry is in memory); the capture
// itself is saved.
void record_capture_in_history(const std::string& path, std::string_view kind, std::size_t size);
// Hands the capture save its history entry, and the save roads the judge of which
// files "overwrite" may replace.
void install_library_hooks();

}  // namespace pixtrove
