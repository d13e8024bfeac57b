#pragma once
// The pure rules of the update check: version order, channel, feed records, package
// addresses, download progress and the badge. No I/O here, so each is table-tested.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/app_settings.h"

namespace pixtrove {

// Feed answers and versions from outside are bounded where they enter.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
inline constexpr std::size_t kMaxVersionLength = 128;
inline constexpr std::size_t kMaxNotesBytes = 256 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
inline constexpr const char* kPackagePlatform = "linux-x86_64";

std::string normalize_update_channel(std::string_view text);
std::string normalize_version_text(std::string_view text);
bool is_newer_version(std::string_view candidate, std::string_view current);

// http(s) toward a loopback host; the override rule of the service's base address.
bool is_loopback_http_url(std::string_view url);
// A package may come over https, or over http toward loopback only.
bool is_allowed_package_url(std::string_view url);
// The test-only feed override: an http(s) loopback address with an optional path,
// without a trailing slash; nullopt when refused.
std::optional<std::string> loopback_feed_url_override(std::string_view value);

// Release notes from outside: valid UTF-8, no control characters but line feed and
// tab, at most kMaxNotesBytes.
std::string sanitize_release_notes(std::string_view notes);

// The feed record of one release, as the updater reads it.
struct FeedRecord {
  std::string version;  // trimmed, as the feed gave it
  std::string notes;
  std::string pub_date;
  std::string url;        // for this platform; empty when none usable
  std::string signature;  // Base64 of the .minisig file, for this platform
};
// The record in a feed answer; nullopt when it is not a usable record (not JSON, too
// large or deep, no or a blank or huge version). A platform entry under "platforms"
// for this platform overrides url and signature.
std::optional<FeedRecord> parse_feed_record(std::string_view body);

// The manifest's reading (version and notes or body), without the platform fields.
struct ManifestRelease {
  std::string version;
  std::string notes;
};
std::optional<ManifestRelease> parse_release_manifest(std::string_view body);

// The progress payload of one chunk.
struct DownloadProgress {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::uint64_t percent = 0;
};
// `content_length`: the header's text; absent, not visible ASCII or no number gives 0.
std::uint64_t parse_content_length(std::string_view content_length);
DownloadProgress download_progress(std::uint64_t transferred, std::uint64_t total);

// The badge rule on a settings copy and the running version.
bool update_badge_rule(const GeneralSettings& general, std::string_view running_version);

}  // namespace pixtrove
