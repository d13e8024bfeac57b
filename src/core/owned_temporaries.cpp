/*
 * Finds leftovers of dead processes by name and removes them or hands them back.
 * sweep_owned_temporaries passes each entry's name to sweep_choice, which parses it and asks the
 * running check about its owner; chosen entries must then pass unsafe_to_touch on disk before
 * anything is done with them. There is no other register of temporaries, so owned_name_prefix and
 * parse_owned_name have to agree on the format: a name that does not parse is never swept.
 */
#include "core/owned_temporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <system_error>

#include "core/logging.h"
#include "core/name_reservation.h"

namespace pixtrove {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "pixtrove::temporaries";
// A sweep never walks without end, whatever a folder holds.
constexpr std::size_t kMostEntriesPerFolder = 100000;
constexpr pid_t kLargestPid = 4194304;  // the kernel's pid_max ceiling

struct KindPrefix {
  OwnedKind kind;
  std::string_view prefix;
};
// Longer prefixes first where one starts another ("." names are told apart by the dot).
constexpr std::array<KindPrefix, 7> kPrefixes{{
    {OwnedKind::RecordingFolder, "pixtrove-video-"},
    {OwnedKind::SnapshotFolder, "pixtrove-snapshot-"},
    {OwnedKind::VideoTemp, ".pixtrove-video-"},
    {OwnedKind::DownloadTemp, ".pixtrove-download-"},
    {OwnedKind::UpdateFolder, ".pixtrove-update-"},
    {OwnedKind::ImportStaging, ".pixtrove-import-"},
    {OwnedKind::Reservation, ".pixtrove-reservation-"},
}};

std::string_view base_prefix(OwnedKind kind) {
  for (const auto& p : kPrefixes) {
    if (p.kind == kind) return p.prefix;
  }
  return {};
}

// A decimal number up to the next '-', which is consumed.
template <typename T>
std::optional<T> take_number(std::string_view& rest) {
  // From "4242-987-Ab3" this returns 4242 and leaves "987-Ab3". The limit of 20 digits is the
  // length of the largest 64-bit value, and a dash at the very start, as in a negative number, is
  // refused.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 20) return std::nullopt;
  T value{};
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + dash, value);
  if (ec != std::errc() || ptr != rest.data() + dash) return std::nullopt;
  rest.remove_prefix(dash + 1);
  return value;
}

// Strict on purpose of matching: an underscore, a space or a slash makes the whole name foreign,
// so makers must keep to these characters in their unique endings.
bool plain_ending(std::string_view ending) {
  if (ending.empty() || ending.size() > 200) return false;
  for (char c : ending) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

std::string owned_name_prefix(OwnedKind kind) {
  const auto self = platform::own_process_identity();
  return std::string(base_prefix(kind)) + std::to_string(self.pid) + "-" + std::to_string(self.start_time) + "-";
}

// ".pixtrove-video-4242-987-Ab3" gives VideoTemp with process 4242 and start time 987. Once a
// prefix matches, a bad remainder ends the search, since no other prefix in the table could match
// the same name.
std::optional<OwnedName> parse_owned_name(std::string_view name) {
  for (const auto& p : kPrefixes) {
    if (!name.starts_with(p.prefix)) continue;
    std::string_view rest = name.substr(p.prefix.size());
    const auto pid = take_number<pid_t>(rest);
    if (!pid || *pid <= 0 || *pid > kLargestPid) return std::nullopt;
    const auto start = take_number<std::uint64_t>(rest);
    if (!start || !plain_ending(rest)) return std::nullopt;
    return OwnedName{p.kind, {*pid, *start}};
  }
  return std::nullopt;
}

SweepChoice sweep_choice(std::string_view name, std::span<const OwnedKind> kinds, const RunningCheck& running) {
  const auto owned = parse_owned_name(name);
  if (!owned) return SweepChoice::Leave;
  bool wanted = false;
  for (OwnedKind k : kinds) wanted = wanted || k == owned->kind;
  // The owner is looked up only for kinds this sweep asked for. The start time goes along with the
  // process id because the system reuses ids.
  if (!wanted || running(owned->owner)) return SweepChoice::Leave;
  // A clip's export folder may hold the journal of a save that a kill cut short.
  const bool work = owned->kind == OwnedKind::RecordingFolder || owned->kind == OwnedKind::SnapshotFolder;
  return work ? SweepChoice::Recover : SweepChoice::Remove;
}

// Walks the whole tree before anything in it is touched and returns the first objection, or
// nothing when there is none. lstat examines links themselves, not their targets.
std::optional<std::string> unsafe_to_touch(const fs::path& entry) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return "it cannot be read";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (st.st_uid != ::geteuid()) return "another user owns it";
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) return "it is neither a folder nor a regular file";
  std::error_code ec;
  std::size_t seen = 0;
  fs::recursive_directory_iterator it(entry, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (++seen > kMostEntriesPerFolder) return "it holds too many entries";
    struct stat inner {};
    if (::lstat(it->path().c_str(), &inner) != 0) return "an entry in it cannot be read";
    if (S_ISLNK(inner.st_mode)) return "it holds a symbolic link (" + it->path().string() + ")";
    if (inner.st_uid != ::geteuid()) return "it holds an entry of another user (" + it->path().string() + ")";
  }
  // A listing error also ends the loop above, so without this test a half-read folder would pass.
  if (ec) return "it cannot be listed";
  return std::nullopt;
}

SweepResult sweep_owned_temporaries(const fs::path& folder, std::span<const OwnedKind> kinds,
                                    const RunningCheck& running) {
  SweepResult result;
  std::error_code ec;
  std::size_t seen = 0;
  // A missing or unreadable folder sets ec and gives an empty result. Entries beyond the limit are
  // not looked at in this call.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end && ++seen <= kMostEntriesPerFolder;
       it.increment(ec)) {
    const fs::path entry = it->path();
    const SweepChoice choice = sweep_choice(entry.filename().string(), kinds, running);
    if (choice == SweepChoice::Leave) continue;
    if (const auto why = unsafe_to_touch(entry)) {
      log::warn(kTarget, "left alone {}: {}", entry.string(), *why);
      continue;
    }
    if (choice == SweepChoice::Recover) {
      result.to_recover.push_back(entry);
      continue;
    }
    // The record must be read before it is deleted below. The dereference is valid because
    // sweep_choice answers Leave for names that do not parse.
    if (parse_owned_name(entry.filename().string())->kind == OwnedKind::Reservation) settle_left_reservation(entry);
    std::error_code removed;
    // A failure is logged and not counted, and the sweep goes on with the next entry.
    fs::remove_all(entry, removed);
    if (removed) {
      log::warn(kTarget, "could not remove {}: {}", entry.string(), removed.message());
    } else {
      log::info(kTarget, "removed {} left by an instance no longer running", entry.string());
      ++result.removed;
    }
  }
  return result;
}

}  // namespace pixtrove
