/*
 * Reads feed answers into bounded, checked values and decides whether a release is newer, where
 * its package may come from and whether the badge shows. A feed body passes feed_object and
 * usable_version before its other fields are read. Versions are ordered by is_newer_version, which
 * normalizes both texts before comparing them as semantic versions. Bad input is answered with
 * nullopt, an empty text, zero or false. No state is kept between calls, so their order does not
 * matter.
 */
#include "services/updates/update_rules.h"

#include <QUrl>

#include <charconv>
#include <cmath>
#include <vector>

#include "core/bounded_json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/account/oauth_config.h"

namespace pixtrove {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers of any length compare without overflow: by length, then text.
int compare_numeric(std::string_view a, std::string_view b) {
  // Needs digits without leading zeros, which parse_semantic has made sure of: then the longer
  // number is the larger, so "10" beats "9" although its text sorts first.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Empty parts are kept so that the caller can reject them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty part. The parts point into the given text.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool is_identifier(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Holds views into the text given to parse_semantic, which must outlive it; is_newer_version keeps
// both normalized strings alive for the comparison.
struct SemanticVersion {
  std::string_view core[3];
  std::vector<std::string_view> pre;
};

std::optional<SemanticVersion> parse_semantic(std::string_view text) {
  SemanticVersion v;
  std::string_view main = text;
  // The first dash starts the pre-release part, so later dashes belong to its identifiers:
  // "1.2.3-rc-1.4" has "rc-1" and "4". A trailing dash, as in "1.2.3-", leaves one empty
  // identifier, and the version is refused.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    main = text.substr(0, dash);
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (!is_identifier(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
  }
  const auto parts = split(main, '.');
  if (parts.size() != 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (!all_digits(parts[i]) || (parts[i].size() > 1 && parts[i][0] == '0')) return std::nullopt;
    v.core[i] = parts[i];
  }
  return v;
}

int compare_semantic(const SemanticVersion& a, const SemanticVersion& b) {
  for (int i = 0; i < 3; ++i) {
    if (int c = compare_numeric(a.core[i], b.core[i])) return c;
  }
  // With equal core numbers the release outranks its pre-releases: 1.2.0 is above 1.2.0-rc.1.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    // Numbers compare by value, so beta.2 is below beta.11; a number is below a non-numeric
    // identifier.
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    int c = 0;
    if (an && bn) c = compare_numeric(a.pre[i], b.pre[i]);
    else if (an != bn) c = an ? -1 : 1;
    else c = a.pre[i].compare(b.pre[i]) < 0 ? -1 : (a.pre[i] == b.pre[i] ? 0 : 1);
    if (c) return c;
  }
  // The shared identifiers are equal here, so the longer list wins: beta.1 is above beta.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<nlohmann::json> feed_object(std::string_view body) {
  if (body.size() > kMaxFeedBytes) return std::nullopt;
  auto parsed = parse_json_bounded(body, 16);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> usable_version(const nlohmann::json& object) {
  auto it = object.find("version");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string version = trimmed(it->get<std::string>());
  if (version.empty() || version.size() > kMaxVersionLength) return std::nullopt;
  // Taken as unsigned char: where char is signed, the bytes of non-ASCII letters would be negative
  // and count as control characters.
  if (std::any_of(version.begin(), version.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  return version;
}

}  // namespace

std::string normalize_update_channel(std::string_view text) {
  const std::string t = trimmed(text);
  return t.size() == 4 && ascii_lower(t) == "beta" ? "beta" : "stable";
}

// " v1.4.0+build7 " becomes "1.4.0": build metadata carries no order, so two builds of one version
// count as equal.
std::string normalize_version_text(std::string_view text) {
  std::string t = trimmed(text);
  std::size_t lead = 0;
  while (lead < t.size() && t[lead] == 'v') ++lead;
  t.erase(0, lead);
  if (const auto plus = t.find('+'); plus != std::string::npos) t.erase(plus);
  return trimmed(t);
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const std::string c = normalize_version_text(candidate), r = normalize_version_text(current);
  const auto cv = parse_semantic(c), rv = parse_semantic(r);
  if (cv && rv) return compare_semantic(*cv, *rv) > 0;
  // When either text is no semantic version there is no order to go by, so a different, non-empty
  // text counts as newer: "nightly" against "1.4.0" is true.
  return !c.empty() && c != r;
}

bool is_loopback_http_url(std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!parsed.isValid() || !parsed.userInfo().isEmpty()) return false;
  const QString origin = parsed.scheme() + "://" + parsed.authority();
  return loopback_base_url_override(origin.toStdString()).has_value();
}

bool is_allowed_package_url(std::string_view url) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.host().isEmpty() || !parsed.userInfo().isEmpty()) return false;
  if (parsed.scheme() == "https") return true;
  return parsed.scheme() == "http" && is_loopback_http_url(url);
}

std::optional<std::string> loopback_feed_url_override(std::string_view value) {
  const QUrl parsed(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())), QUrl::StrictMode);
  // Query and fragment are refused because the service appends the product and version as path
  // segments to this text; they would land inside the query or fragment.
  if (!parsed.isValid() || parsed.hasQuery() || parsed.hasFragment() || !is_loopback_http_url(value)) {
    return std::nullopt;
  }
  std::string text = parsed.toString(QUrl::FullyEncoded).toStdString();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string sanitize_release_notes(std::string_view notes) {
  const std::string text = utf8_lossy(notes.substr(0, kMaxNotesBytes));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decode_utf8_at(text, i);
    const char32_t c = ch.code_point;
    // Judged per code point, not per byte: 0x80 to 0x9f also occur as continuation bytes of
    // ordinary characters. A carriage return is dropped, so CRLF becomes a plain line feed.
    const bool control = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c < 0xa0);
    if (!control) out.append(text, i, ch.length);
    i += ch.length;
  }
  // A cut in the middle of a character became U+FFFD; drop it at the end.
  return out;
}

std::optional<FeedRecord> parse_feed_record(std::string_view body) {
  auto object = feed_object(body);
  if (!object) return std::nullopt;
  auto version = usable_version(*object);
  if (!version) return std::nullopt;
  FeedRecord record;
  record.version = *version;
  record.notes = sanitize_release_notes(text_member(*object, "notes"));
  record.pub_date = text_member(*object, "pub_date");
  record.url = text_member(*object, "url");
  record.signature = text_member(*object, "signature");
  if (auto platforms = object->find("platforms"); platforms != object->end() && platforms->is_object()) {
    if (auto mine = platforms->find(kPackagePlatform); mine != platforms->end() && mine->is_object()) {
      // Both fields come from the platform entry even when it lacks one, so its package address is
      // never paired with the top-level signature.
      record.url = text_member(*mine, "url");
      record.signature = text_member(*mine, "signature");
    }
  }
  // The record stays usable without its address; updater_check turns the empty url into an error
  // once the version proves newer.
  if (!is_allowed_package_url(record.url)) record.url.clear();
  return record;
}

std::optional<ManifestRelease> parse_release_manifest(std::string_view body) {
  auto object = feed_object(body);
  if (!object) return std::nullopt;
  auto version = usable_version(*object);
  if (!version) return std::nullopt;
  std::string notes;
  // "body" counts only when "notes" is absent: a "notes" that is no string gives empty notes, not
  // the body.
  if (auto it = object->find("notes"); it != object->end()) {
    notes = it->is_string() ? it->get<std::string>() : "";
  } else if (auto b = object->find("body"); b != object->end()) {
    notes = b->is_string() ? b->get<std::string>() : "";
  }
  return ManifestRelease{*version, sanitize_release_notes(notes)};
}

std::uint64_t parse_content_length(std::string_view text) {
  if (text.empty() || !all_digits(text)) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits is out of range and gives 0, which download_progress answers with 0
  // percent.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

DownloadProgress download_progress(std::uint64_t transferred, std::uint64_t total) {
  DownloadProgress p{transferred, total, 0};
  if (total > 0) {
    const double percent = std::round(static_cast<double>(transferred) * 100.0 / static_cast<double>(total));
    p.percent = percent <= 0 ? 0 : static_cast<std::uint64_t>(percent);
  }
  return p;
}

bool update_badge_rule(const GeneralSettings& general, std::string_view running_version) {
  const auto& probe = general.lastUpdateProbe;
  if (!probe || !probe->updateAvailable) return false;
  const std::string probe_channel = probe->channel ? normalize_update_channel(*probe->channel) : "stable";
  const std::string setting_channel = normalize_update_channel(general.updateChannel);
  // A beta probe still counts when the setting is stable, but a stable probe does not count under
  // the beta setting.
  if (probe_channel != setting_channel && !(probe_channel == "beta" && setting_channel == "stable")) return false;
  const std::string latest = trimmed(probe->latestVersion.value_or(""));
  // Compared again with the running version, so a stored probe for 1.5.0 stops showing once 1.5.0
  // itself runs.
  return !latest.empty() && is_newer_version(latest, running_version);
}

}  // namespace pixtrove
