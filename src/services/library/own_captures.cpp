#include "services/library/own_captures.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/bounded_file.h"
#include "core/bounded_json.h"
#include "core/data_dir.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/set_aside.h"
#include "core/test_kill_point.h"
#include "core/text_file.h"
#include "core/utf8.h"
#include "platform/atomic_file.h"
#include "services/library/capture_history_store.h"
#include "state/app_state.h"

namespace pixtrove {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTarget = "pixtrove::services::library";
// The store is folded (its log written into it) once the log holds this much.
constexpr std::uint64_t kFoldLogBytes = 1ull << 20;
// What a store written by this version says of itself: its records were seeded.
constexpr int kStoreVersion = 2;

struct Record {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t order = 0;  // higher is newer
  std::uint64_t log_generation = 0;  // the log its line went to, if any
  bool same_file(const Record& o) const {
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

json item_of(const std::string& path, const Record& record) {
  return {{"path", path}, {"device", record.device}, {"inode", record.inode}, {"size", record.size},
          {"mtimeNs", record.mtime_ns}};
}

std::string line_of(const json& item) { return item.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

enum class Health { Absent, Sound, Unseeded, Damaged, Unreadable };

Health health_of_failure(BoundedReadFailure failure) {
  // A link, folder or FIFO in the store's place, or a file larger than this version
  // ever writes, is no store of ours; anything else may pass by the next start.
  return failure == BoundedReadFailure::System ? Health::Unreadable : Health::Damaged;
}

// One fold at a time. Taken before g_lock, never under it.
std::mutex g_fold_lock;
// One lock for the records and the log: each change reaches the log in the order it
// was made. The log is appended to, never rewritten, so a capture costs one short write.
std::mutex g_lock;
std::optional<fs::path> g_file;
bool g_loaded = false;
std::map<std::string, Record, std::less<>> g_records;
std::map<std::uint64_t, std::string> g_by_order;
std::uint64_t g_next_order = 0;
// Paths recorded on the road whose history entries follow their records: until the
// history holds the entry, they count as named by whatever history is read.
std::set<std::string, std::less<>> g_awaiting_entry;
// Which log a record's line is in: the current log's number grows when it is moved.
std::uint64_t g_log_generation = 1;
Health g_store = Health::Absent;
Health g_logs[2] = {Health::Absent, Health::Absent};  // the log being folded, the log
int g_log_fd = -1;
std::uint64_t g_log_bytes = 0;  // the log's size: never past kOwnCapturesMaxFileBytes
// The start has opened the store, knowing the history: only from then on are records
// shed or the store written during the run.
bool g_opened = false;
bool g_folding = false;  // a fold off the road is queued or under way
bool g_told_log_full = false;  // since the log was last moved aside

fs::path with_suffix(const fs::path& file, const char* suffix) { return fs::path(file.string() + suffix); }
fs::path log_file() { return with_suffix(*g_file, ".log"); }
fs::path folding_log_file() { return with_suffix(*g_file, ".log.old"); }
fs::path log_file(int which) { return which == 0 ? folding_log_file() : log_file(); }

void erase_locked(std::map<std::string, Record, std::less<>>::iterator it) {
  g_by_order.erase(it->second.order);
  g_awaiting_entry.erase(it->first);
  g_records.erase(it);
}

void put_locked(const std::string& path, Record record) {
  if (const auto it = g_records.find(path); it != g_records.end()) erase_locked(it);
  record.order = g_next_order++;
  record.log_generation = 0;
  g_by_order.emplace(record.order, path);
  g_records.insert_or_assign(path, record);
}

// Walks the records, oldest first, in the order they give way: those of paths the
// history does not name, then the rest; `shed` answers whether to go on.
template <typename Records, typename Named, typename Fn>
void in_shedding_order(const Records& oldest_first, Named&& named, Fn&& shed) {
  for (const bool named_pass : {false, true}) {
    for (const auto& record : oldest_first) {
      if (named(record) == named_pass && !shed(record)) return;
    }
  }
}

// What records give way by: a history, and the records whose entries it may lack for
// being read before they were made: those awaiting their entries when it was read,
// and those recorded since.
struct NamedBy {
  HistoryPaths history;
  std::set<std::string, std::less<>> awaiting;
  std::uint64_t fresh_from = UINT64_MAX;
};

bool named_locked(const NamedBy& named, std::string_view path, std::uint64_t order) {
  return named.history.contains(path) || order >= named.fresh_from || named.awaiting.contains(path) ||
         g_awaiting_entry.contains(path);
}

void shed_beyond_cap_locked(const NamedBy& named) {
  if (g_records.size() <= kOwnCapturesCap) return;
  const std::size_t excess = g_records.size() - kOwnCapturesCap;
  std::vector<std::string> going;
  in_shedding_order(
      g_by_order, [&](const auto& by_order) { return named_locked(named, by_order.second, by_order.first); },
      [&](const auto& by_order) {
        going.push_back(by_order.second);
        return going.size() < excess;
      });
  for (const auto& path : going) erase_locked(g_records.find(path));
}

// Read without the store's lock only: no holder of the history's cell may ever wait
// on the store while the store waits on the cell.
NamedBy current_history() {
  NamedBy named;
  {
    std::lock_guard lock(g_lock);
    named.awaiting = g_awaiting_entry;
    named.fresh_from = g_next_order;
  }
  if (!app_state_registered()) return named;
  named.history =
      app_state().history_entries.read([](const CaptureHistoryStore& history) { return paths_named_by(history); });
  return named;
}

// One record of the store or a log (`log_generation` for the current log's): a file,
// or (logs only) the forgetting of a path.
void apply_item_locked(const json& item, std::uint64_t log_generation = 0) {
  if (!item.is_object()) return;
  const auto path = item.find("path");
  if (path == item.end() || !path->is_string()) return;
  const std::string& text = path->get_ref<const std::string&>();
  if (const auto forget = item.find("forget"); forget != item.end()) {
    if (forget->is_boolean() && forget->get<bool>()) {
      if (const auto it = g_records.find(text); it != g_records.end()) erase_locked(it);
    }
    return;
  }
  const auto device = number_of(item, "device"), inode = number_of(item, "inode");
  const auto size = number_of(item, "size"), mtime = number_of(item, "mtimeNs");
  if (!device || !inode || !size || !mtime) return;
  put_locked(text, {*device, *inode, *size, *mtime});
  g_records.find(text)->second.log_generation = log_generation;
}

Result<std::optional<std::string>> read_store_file(const fs::path& file, Health& health) {
  BoundedReadFailure failure = BoundedReadFailure::System;
  auto text = read_bounded_regular_file_if_present(file, {kOwnCapturesMaxFileBytes, true, &failure});
  if (!text) {
    health = health_of_failure(failure);
    log::warn(kTarget, "Own captures store not read: {}", text.error().message());
  }
  return text;
}

void load_store_locked() {
  auto text = read_store_file(*g_file, g_store);
  if (!text || !*text) return;
  auto parsed = parse_json_bounded(**text, 8);
  const json* files = parsed && parsed->is_object() && parsed->contains("files") ? &(*parsed)["files"] : nullptr;
  if (!files || !files->is_array()) {
    log::warn(kTarget, "Own captures store {} is damaged; no file counts as the app's own", path_to_text(*g_file));
    g_store = Health::Damaged;
    return;
  }
  const auto version = parsed->find("version");
  g_store = version != parsed->end() && *version == kStoreVersion ? Health::Sound : Health::Unseeded;
  for (const auto& item : *files) apply_item_locked(item);
}

// A log is one JSON record a line; a line cut short by a kill is skipped, never the rest.
void replay_log_locked(int which) {
  auto text = read_store_file(log_file(which), g_logs[which]);
  if (!text || !*text) return;
  g_logs[which] = Health::Sound;
  std::string_view rest(**text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (auto item = parse_json_bounded(line, 4)) apply_item_locked(*item, which == 1 ? g_log_generation : 0);
  }
}

void load_locked() {
  if (g_loaded || !g_file) return;
  g_loaded = true;
  load_store_locked();
  replay_log_locked(0);
  replay_log_locked(1);
}

struct Snapped {
  std::string path;
  Record record;
  bool named = false;  // as the history the fold goes by, or awaiting its entry
};
using Snapshot = std::vector<Snapped>;

// The records, oldest first.
Snapshot snapshot_locked(const NamedBy& named) {
  Snapshot records;
  records.reserve(g_records.size());
  for (const auto& [order, path] : g_by_order) {
    records.push_back({path, g_records.find(path)->second, named_locked(named, path, order)});
  }
  return records;
}

struct Rendering {
  std::string text;
  std::vector<std::size_t> left_out;  // in the snapshot
};

// The store's text, oldest record first, never more than its reader takes: records
// give way in the order of the count cap. Also the records it leaves out.
Rendering render(const Snapshot& oldest_first) {
  std::vector<std::string> items;
  items.reserve(oldest_first.size());
  std::uint64_t total = 64;
  for (const auto& snapped : oldest_first) {
    items.push_back(item_of(snapped.path, snapped.record).dump(-1, ' ', false, json::error_handler_t::replace));
    total += items.back().size() + 2;
  }
  Rendering rendering;
  std::vector<bool> kept(items.size(), true);
  if (total > kOwnCapturesMaxFileBytes) {
    in_shedding_order(
        oldest_first, [](const Snapped& snapped) { return snapped.named; },
        [&](const Snapped& snapped) {
          const auto i = static_cast<std::size_t>(&snapped - oldest_first.data());
          kept[i] = false;
          total -= items[i].size() + 2;
          rendering.left_out.push_back(i);
          return total > kOwnCapturesMaxFileBytes;
        });
  }
  std::string& out = rendering.text;
  out = "{\"version\":" + std::to_string(kStoreVersion) + ",\"files\":[";
  bool first = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!kept[i]) continue;
    if (!first) out += ',';
    first = false;
    out += "\n";
    out += items[i];
  }
  out += "\n]}\n";
  return rendering;
}

void close_log_locked() {
  if (g_log_fd >= 0) ::close(g_log_fd);
  g_log_fd = -1;
}

bool open_log_locked() {
  if (g_log_fd >= 0) return true;
  if (auto made = ensure_private_dir(g_file->parent_path()); !made) {
    log::warn(kTarget, "Own captures not recorded: {}", made.error().message());
    return false;
  }
  const fs::path file = log_file();
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log::warn(kTarget, "Own captures not recorded: {}: {}", path_to_text(file), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  }
  // A line that a kill cut short is ended, so the next record starts a line of its own.
  char last = '\n';
  g_log_bytes = static_cast<std::uint64_t>(st.st_size);
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' && ::write(fd, "\n", 1) == 1) {
    ++g_log_bytes;
  }
  g_log_fd = fd;
  return true;
}

bool write_log_locked(std::string_view lines) {
  while (!lines.empty()) {
    const ssize_t n = ::write(g_log_fd, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log::warn(kTarget, "Own captures not recorded: {}", std::strerror(errno));
      return false;
    }
    lines.remove_prefix(static_cast<std::size_t>(n));
    g_log_bytes += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool log_takes_locked(std::size_t bytes) { return g_log_bytes + bytes <= kOwnCapturesMaxFileBytes; }

void tell_log_full_locked() {
  if (std::exchange(g_told_log_full, true)) return;
  log::warn(kTarget, "Own captures log {} is full: what does not fit is kept in memory until the store is written",
            path_to_text(log_file()));
}

// Appends the records of `paths` from `from` on, as they stand (one gone since is
// skipped), as far as the log stays within its cap: how far it got. When the log
// cannot be written, nothing more is tried: all count as done.
std::size_t append_records_locked(std::span<const std::string> paths, std::size_t from) {
  if (from >= paths.size()) return from;
  if (!open_log_locked()) return paths.size();
  std::string lines;
  std::size_t at = from;
  for (; at < paths.size(); ++at) {
    const auto it = g_records.find(paths[at]);
    if (it == g_records.end()) continue;
    std::string line = line_of(item_of(it->first, it->second));
    if (!log_takes_locked(lines.size() + line.size())) break;
    lines += line;
  }
  const bool written = write_log_locked(lines);
  // A failed write may still have put some of the lines there.
  for (std::size_t i = from; i < at; ++i) {
    if (const auto it = g_records.find(paths[i]); it != g_records.end()) it->second.log_generation = g_log_generation;
  }
  return written ? at : paths.size();
}

bool any_is_locked(Health health) { return g_store == health || g_logs[0] == health || g_logs[1] == health; }

// Only a store that the start opened and found sound or made so: a fold writes it whole.
bool foldable_locked() {
  return g_opened && g_store == Health::Sound && !any_is_locked(Health::Unreadable) && !any_is_locked(Health::Damaged);
}

void fold_off_the_road();

void maybe_fold_locked() {
  if (g_log_bytes < kFoldLogBytes || g_folding || !foldable_locked()) return;
  g_folding = true;
  runtime::spawn(fold_off_the_road);
}

enum class Fold { Failed, Folded, LogLeft };

// What a written store left out leaves memory too, unless it was recorded again since
// or its line is in the log that stays: memory and disk hold the same records.
void drop_left_out_locked(const Snapshot& snapshot, const std::vector<std::size_t>& left_out) {
  for (const std::size_t i : left_out) {
    const auto it = g_records.find(snapshot[i].path);
    if (it == g_records.end() || it->second.order != snapshot[i].record.order) continue;
    if (it->second.log_generation == g_log_generation) continue;
    erase_locked(it);
  }
}

// One fold, under the folds' lock: the log moves aside, what is left of a batch
// (`rest` from `done` on) goes to a new log as far as it takes it, and the store is
// written from the records as they stand; the moved log goes once the store holds
// it. A kill at any step loses no record that reached a log and leaves no log over
// its cap. When an earlier fold's moved log is still there (its store was not
// written), the log stays: the store is written from the records, which hold both
// logs, and only the moved one goes.
Fold fold_once(const NamedBy& named, std::span<const std::string> rest, std::size_t& done) {
  Snapshot snapshot;
  fs::path file, folding;
  bool moved = false;
  {
    std::lock_guard lock(g_lock);
    if (!g_file || !foldable_locked()) return Fold::Failed;
    file = *g_file;
    folding = folding_log_file();
    struct stat st {};
    const bool left_there = ::lstat(folding.c_str(), &st) == 0 || errno != ENOENT;
    if (!left_there) {
      if (::rename(log_file().c_str(), folding.c_str()) != 0 && errno != ENOENT) {
        log::warn(kTarget, "Own captures log not folded: {}", std::strerror(errno));
        return Fold::Failed;
      }
      close_log_locked();
      g_log_bytes = 0;
      ++g_log_generation;
      g_told_log_full = false;
      moved = true;
    }
    done = append_records_locked(rest, done);
    snapshot = snapshot_locked(named);
  }
  kill_point("own-captures-fold");
  const Rendering rendering = render(snapshot);
  if (auto written = platform::write_file_atomically(file, rendering.text); !written) {
    log::warn(kTarget, "Own captures store not saved: {}", written.error().message());
    return Fold::Failed;  // the moved log stays for the next fold, or the next start
  }
  std::lock_guard lock(g_lock);
  if (g_file == file) {
    ::unlink(folding.c_str());
    drop_left_out_locked(snapshot, rendering.left_out);
  }
  return moved ? Fold::Folded : Fold::LogLeft;
}

// Captures meanwhile go to the new log.
void fold_off_the_road() {
  {
    const NamedBy named = current_history();
    std::lock_guard folds(g_fold_lock);
    std::size_t done = 0;
    if (fold_once(named, {}, done) == Fold::LogLeft) (void)fold_once(named, {}, done);
  }
  // Cleared whatever came of it: a later record starts the next fold.
  std::lock_guard lock(g_lock);
  g_folding = false;
}

// Writes the store whole and drops the logs it now holds. Start only.
Status fold_locked(const NamedBy& named) {
  close_log_locked();
  const Snapshot snapshot = snapshot_locked(named);
  const Rendering rendering = render(snapshot);
  for (const std::size_t i : rendering.left_out) erase_locked(g_records.find(snapshot[i].path));
  Status written = ensure_private_dir(g_file->parent_path());
  if (written) written = platform::write_file_atomically(*g_file, rendering.text);
  if (!written) return written;
  g_store = Health::Sound;
  for (int which : {0, 1}) {
    ::unlink(log_file(which).c_str());
    g_logs[which] = Health::Absent;
  }
  ++g_log_generation;
  g_log_bytes = 0;
  g_told_log_full = false;
  return Status::success();
}

void set_aside_locked(const fs::path& file) {
  auto aside = set_aside_file(file, SetAsideReason::Damaged);
  if (aside) log::warn(kTarget, "A damaged own captures store was kept as {}", path_to_text(*aside));
  else log::error(kTarget, "A damaged own captures store {} could not be set aside: {}", path_to_text(file), aside.error().message());
}

}  // namespace

HistoryPaths paths_named_by(const CaptureHistoryStore& history) {
  HistoryPaths paths;
  for (const auto& entry : history.entries) paths.emplace(trim_unicode_white_space(entry->path));
  return paths;
}

void set_own_captures_file(std::optional<fs::path> file) {
  std::lock_guard lock(g_lock);
  close_log_locked();
  g_file = std::move(file);
  g_loaded = false;
  g_opened = false;
  g_records.clear();
  g_by_order.clear();
  g_awaiting_entry.clear();
  g_folding = false;
  g_told_log_full = false;
  g_store = g_logs[0] = g_logs[1] = Health::Absent;
  g_log_bytes = 0;
}

OwnCapturesOpening open_own_captures_at_start(const std::function<std::vector<fs::path>()>& seed,
                                              const HistoryPaths& named) {
  OwnCapturesOpening opening;
  bool needs_seed = false;
  std::lock_guard folds(g_fold_lock);
  {
    std::lock_guard lock(g_lock);
    if (!g_file) return opening;
    load_locked();
    if (any_is_locked(Health::Unreadable)) {
      // Left as it is: a store written now would lack what could not be read.
      opening.unreadable = true;
      g_opened = true;
      return opening;
    }
    // A damaged log may have lost records as well: the seed makes up for them.
    needs_seed = g_store != Health::Sound || any_is_locked(Health::Damaged);
    if (g_store == Health::Damaged) set_aside_locked(*g_file);
    for (int which : {0, 1}) {
      if (g_logs[which] == Health::Damaged) set_aside_locked(log_file(which));
    }
    opening.set_aside = any_is_locked(Health::Damaged);
    if (g_store == Health::Damaged) g_store = Health::Absent;
    for (auto& health : g_logs) {
      if (health == Health::Damaged) health = Health::Absent;
    }
  }
  std::vector<fs::path> seeded;
  if (needs_seed && seed) seeded = seed();
  std::lock_guard lock(g_lock);
  if (!g_file) return opening;
  for (const auto& path : seeded) {
    struct stat st {};
    if (g_records.contains(path.string()) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    put_locked(path.string(), record_of(st));
    ++opening.seeded;
  }
  g_opened = true;
  // Recorded before the start (an import it finished): the history it read holds
  // their entries, and no entry follows for them.
  std::erase_if(g_awaiting_entry, [&](const std::string& path) { return named.contains(path); });
  NamedBy by_start;
  by_start.history = named;
  shed_beyond_cap_locked(by_start);
  // A sound store with no log to fold is not written again.
  const bool nothing_to_fold =
      !needs_seed && g_store == Health::Sound && g_logs[0] == Health::Absent && g_logs[1] == Health::Absent;
  if (nothing_to_fold) return opening;
  if (auto folded = fold_locked(by_start); !folded) {
    log::warn(kTarget, "Own captures store not saved: {}", folded.error().message());
  }
  if (needs_seed) log::info(kTarget, "Own captures store seeded with {} file(s) of the history", opening.seeded);
  return opening;
}

void record_own_captures(std::span<const fs::path> paths, const HistoryPaths* named) {
  std::unique_lock lock(g_lock);
  if (!g_file) return;
  load_locked();
  std::optional<NamedBy> current;
  if (!named && g_opened && g_records.size() + paths.size() > kOwnCapturesCap) {
    // Over the cap the history says which records stay; it is read without the lock.
    lock.unlock();
    current = current_history();
    lock.lock();
    if (!g_file) return;
    load_locked();
  }
  std::vector<std::string> recorded;
  recorded.reserve(paths.size());
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // As the history will name it: a lookup compares the text exactly. Only absolute
    // UTF-8 names, so the store's JSON holds them unchanged.
    std::string text = path.string();
    if (!path.is_absolute() || !is_valid_utf8(text)) continue;
    put_locked(text, record_of(st));
    // Without a history of the caller's, this is about to get its entry.
    if (!named) g_awaiting_entry.insert(text);
    recorded.push_back(std::move(text));
  }
  NamedBy given;
  if (named) given.history = *named;
  const auto shedding_by = [&]() -> const NamedBy& { return named || !current ? given : *current; };
  if (g_opened) shed_beyond_cap_locked(shedding_by());
  std::size_t done = append_records_locked(recorded, 0);
  if (done < recorded.size() && foldable_locked()) {
    // The log is full: it is folded now, the rest of the batch going to the next log,
    // as often as it takes, so no log ever grows past what its reader accepts.
    lock.unlock();
    if (!named && !current) current = current_history();
    std::lock_guard folds(g_fold_lock);
    for (int left = 0; done < recorded.size();) {
      const std::size_t before = done;
      const Fold fold = fold_once(shedding_by(), recorded, done);
      if (fold == Fold::Failed || (fold == Fold::LogLeft ? ++left > 1 : done == before)) break;
    }
    lock.lock();
  }
  if (done < recorded.size()) tell_log_full_locked();
  maybe_fold_locked();
}

void record_own_capture(const fs::path& path) { record_own_captures(std::span(&path, 1)); }

void own_capture_entry_made(std::string_view path) {
  std::lock_guard lock(g_lock);
  if (const auto it = g_awaiting_entry.find(path); it != g_awaiting_entry.end()) g_awaiting_entry.erase(it);
}

bool is_own_capture(std::string_view path, const struct stat& st) {
  std::lock_guard lock(g_lock);
  load_locked();
  const auto it = g_records.find(path);
  return it != g_records.end() && it->second.same_file(record_of(st));
}

bool is_own_capture_file(std::string_view path, const struct stat& st, std::optional<std::uint64_t> birth_ns) {
  std::lock_guard lock(g_lock);
  load_locked();
  const auto it = g_records.find(path);
  if (it == g_records.end()) return false;
  const Record now = record_of(st);
  if (it->second.same_file(now)) return true;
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
  erase_locked(it);
  const std::string line = line_of({{"path", std::string(path)}, {"forget", true}});
  if (!open_log_locked()) return;
  if (log_takes_locked(line.size())) (void)write_log_locked(line);
  else tell_log_full_locked();
  maybe_fold_locked();
}

}  // namespace pixtrove
