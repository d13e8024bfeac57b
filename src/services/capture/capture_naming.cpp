/*
 * Turns a save rule and one clock reading into a folder on disk, and naming patterns into single
 * path components. resolve_capture_save_dir reads the clock, has capture_save_dir_for pick the
 * base folder and append the expanded, sanitized subfolder name, then creates the folder and hands
 * the same instant back with it. A file name expanded with that instant carries the same date as
 * its folder, even when the save runs across midnight. Patterns go through
 * expand_file_name_pattern first and sanitize_file_name second, so the character and length rules
 * apply to the finished text.
 */
#include "services/capture/capture_naming.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>

#include "core/utf8.h"
#include "platform/known_folders.h"

namespace pixtrove {
namespace {

using namespace std::chrono;

// N hex digits cut from concatenated UUIDs without hyphens.
std::string random_hex_digits(std::size_t count) {
  std::string out;
  while (out.size() < count) {
    for (char c : random_uuid_v4()) {
      if (c != '-') out.push_back(c);
    }
  }
  // A UUID brings 32 digits at a time: for a count of 40, 64 are gathered and the last 24 dropped
  // here.
  out.resize(count);
  return out;
}

void replace_all(std::string& text, std::string_view token, std::string_view value) {
  // The search resumes behind the inserted value, so a value holding the token is not expanded
  // again. The token must not be empty, as an empty one would match forever.
  for (std::size_t pos = text.find(token); pos != std::string::npos;
       pos = text.find(token, pos + value.size())) {
    text.replace(pos, token.size(), value);
  }
}

// The count between the braces of %ra{...}: decimal, one leading '+', nothing else.
std::optional<std::uint64_t> parse_count(std::string_view inside) {
  // from_chars takes no plus sign, so one is removed by hand; "++5" still fails.
  if (!inside.empty() && inside.front() == '+') inside.remove_prefix(1);
  if (inside.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), value);
  // Trailing characters ("12a") and a number too large for 64 bits both count as no number.
  if (ec != std::errc{} || end != inside.data() + inside.size()) return std::nullopt;
  return value;
}

void replace_random_tokens(std::string& text) {
  static constexpr std::string_view kToken = "%ra";
  std::size_t from = 0;
  for (std::size_t pos; (pos = text.find(kToken, from)) != std::string::npos;) {
    std::size_t token_length = kToken.size();
    std::size_t count = 8;
    const std::size_t open = pos + kToken.size();
    if (open < text.size() && text[open] == '{') {
      // Without a closing brace only "%ra" is replaced: "%ra{12" becomes 8 digits followed by
      // "{12".
      const std::size_t close = text.find('}', open + 1);
      if (close != std::string::npos) {
        token_length = close + 1 - pos;
        // The braces are consumed even when their content is no count, which leaves the default:
        // "%ra{x}" gives 8 digits, "%ra{0}" gives 1 and "%ra{100}" gives 64.
        if (auto n = parse_count(std::string_view(text).substr(open + 1, close - open - 1))) {
          count = static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 64));
        }
      }
    }
    const std::string digits = random_hex_digits(count);
    text.replace(pos, token_length, digits);
    // Inserted digits are never read as part of a later token.
    from = pos + digits.size();
  }
}

}  // namespace

CaptureInstant capture_instant_now() { return capture_instant_at(system_clock::now()); }

CaptureInstant capture_instant_at(system_clock::time_point when) {
  const auto now = time_point_cast<nanoseconds>(when);
  const std::time_t seconds = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
  std::tm local{};
  localtime_r(&seconds, &local);
  return {now, static_cast<std::int32_t>(local.tm_gmtoff)};
}

std::string expand_file_name_pattern(std::string_view pattern, const CaptureInstant& instant) {
  // With the offset added, plain UTC calendar arithmetic yields local fields: 23:30 UTC at offset
  // 3600 becomes 00:30 of the next day.
  const auto local = instant.utc + seconds(instant.utc_offset_seconds);
  const auto local_day = floor<days>(local);
  const year_month_day date(local_day);
  const hh_mm_ss time(floor<seconds>(local) - local_day);
  // Taken from UTC, since %unix must not shift with the zone; the offset is whole seconds, so the
  // milliseconds are the same either way. Flooring keeps them from going negative before 1970.
  const auto whole_seconds = floor<seconds>(instant.utc);
  const auto millis = duration_cast<milliseconds>(instant.utc - whole_seconds).count();

  std::string text(pattern);
  const std::pair<std::string_view, std::string> fields[] = {
      {"%y", fmt::format("{}", static_cast<int>(date.year()))},
      {"%mo", fmt::format("{:02}", static_cast<unsigned>(date.month()))},
      {"%d", fmt::format("{:02}", static_cast<unsigned>(date.day()))},
      {"%h", fmt::format("{:02}", time.hours().count())},
      {"%mi", fmt::format("{:02}", time.minutes().count())},
      {"%s", fmt::format("{:02}", time.seconds().count())},
      {"%ms", fmt::format("{:03}", millis)},
      {"%unix", fmt::format("{}", whole_seconds.time_since_epoch().count())},
  };
  // Runs before the UUIDs go in: in "%%guid" a UUID starting with "d" would otherwise form a "%d"
  // and be replaced by the day.
  for (const auto& [token, value] : fields) replace_all(text, token, value);
  for (std::size_t pos; (pos = text.find("%guid")) != std::string::npos;) {
    text.replace(pos, 5, random_uuid_v4());
  }
  replace_random_tokens(text);
  return text;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char ch = decode_utf8_at(text, pos);
    const std::string_view bytes = text.substr(pos, ch.length);
    pos += ch.length;
    if (ch.valid && is_unicode_white_space(ch.code_point)) {
      // White space is only remembered here and written before the next kept character, so runs
      // shrink to one space and both ends are trimmed: "  a \t b " becomes "a b". Tabs and line
      // breaks therefore never reach the control character test.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' '), pending_space = false;
    const char32_t c = ch.code_point;
    const bool reserved = ch.valid && (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
                                       c == '"' || c == '<' || c == '>' || c == '|');
    // Control characters have no business in a file name and confuse terminals and logs.
    const bool control = ch.valid && (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F));
    if (reserved || control) {
      out.push_back('_');
    } else {
      // Bytes that are not valid UTF-8 pass through unchanged.
      out.append(bytes);
    }
  }
  // "." and ".." would name the folder itself or climb out of it.
  if (out.empty() || out == "." || out == "..") return "capture";
  return fitted_file_name(out, "", "");
}

namespace {
// The longest start of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + decode_utf8_at(text, end).length;
    if (next > bytes) break;
    end = next;
  }
  return text.substr(0, end);
}
}  // namespace

std::string fitted_file_name(std::string_view stem, std::string_view suffix, std::string_view extension) {
  if (stem.size() + suffix.size() + extension.size() <= kMaxFileNameBytes) {
    return std::string(stem) + std::string(suffix) + std::string(extension);
  }
  const std::size_t tail = suffix.size() + extension.size();
  // A 300-byte ASCII stem with " (2)" and ".png" keeps 255 - 8 = 247 bytes. The comparison stops
  // the unsigned subtraction from wrapping when the tail alone fills the limit.
  std::string_view kept = utf8_prefix(stem, tail < kMaxFileNameBytes ? kMaxFileNameBytes - tail : 0);
  // Reached when not even the stem's first character fits beside the tail. That character is kept
  // anyway and the extension gives up the bytes; the suffix is never cut.
  if (kept.empty() && !stem.empty()) {
    kept = stem.substr(0, decode_utf8_at(stem, 0).length);
    const std::size_t room = kMaxFileNameBytes - std::min(kMaxFileNameBytes, kept.size() + suffix.size());
    extension = utf8_prefix(extension, room);
  }
  return std::string(kept) + std::string(suffix) + std::string(extension);
}

namespace {
// One template serves both settings types because their fields share names. Any mode other than
// "custom" means the Pictures folder.
template <typename Section>
SaveFolderRule rule_of(const Section& s) {
  return {s.saveLocationMode == "custom", s.customSavePath, s.useDateSubfolder, s.subfolderPattern};
}
}  // namespace

SaveFolderRule save_folder_rule(const CaptureSettings& capture) { return rule_of(capture); }
SaveFolderRule save_folder_rule(const RecordingSaveSettings& block) { return rule_of(block); }

Result<std::filesystem::path> capture_save_dir_for(const SaveFolderRule& rule,
                                                   const std::optional<std::filesystem::path>& pictures,
                                                   const CaptureInstant& instant) {
  std::filesystem::path folder;
  const std::string_view custom = trim_unicode_white_space(rule.custom_save_path);
  // A blank custom path falls back to Pictures, while a usable one works even when there is no
  // Pictures folder.
  if (rule.custom_location && !custom.empty()) {
    folder = std::filesystem::path(std::string(custom));
  } else if (pictures) {
    folder = *pictures;
  } else {
    return AppError::other("No Pictures dir");
  }
  const std::string_view subfolder = trim_unicode_white_space(rule.subfolder_pattern);
  if (rule.use_date_subfolder && !subfolder.empty()) {
    // The pattern yields one folder level, not a tree: "%y/%mo" expands to "2026/03" and is
    // sanitized to "2026_03".
    folder /= sanitize_file_name(expand_file_name_pattern(subfolder, instant));
  }
  return folder;
}

Result<CaptureSaveDir> resolve_capture_save_dir(const SaveFolderRule& rule) {
  const CaptureInstant instant = capture_instant_now();
  auto folder = capture_save_dir_for(rule, platform::known_folder(platform::KnownFolder::Pictures), instant);
  if (!folder) return folder.error();
  std::error_code ec;
  // A folder that already exists is not an error.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return AppError::from_errno(ec.value());
  return CaptureSaveDir{std::move(*folder), instant};
}

// With a date pattern the answer holds for the moment of the call, as the instant behind it is
// dropped.
Result<std::string> effective_save_folder(const SaveFolderRule& rule) {
  auto dir = resolve_capture_save_dir(rule);
  if (!dir) return dir.error();
  return path_to_text(dir->folder);
}

}  // namespace pixtrove
