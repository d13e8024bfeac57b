/*
 * Keeps the directives and sinks in one Logger object that is never changed once published through
 * g_logger. Readers load the pointer and work on that snapshot without a lock, while init, the
 * first use and open_run_log_file build a new Logger under g_install_mutex and swap it in. A
 * record normally passes enabled, which picks the most specific directive, and then write, which
 * escapes the text and hands it to the terminal sink and, once there is one, the file sink.
 * spdlog's default logger is given the same sinks.
 */
#include "core/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/data_dir.h"
#include "core/run_log_file.h"
#include "core/text.h"
#include "core/utc_time.h"

namespace pixtrove::log {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::logging";
constexpr const char* kRootTarget = "pixtrove_client_lib";

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Treated as immutable after g_logger.store: a change means copying it and storing the copy,
// because other threads may be reading the old one.
struct Logger {
  std::vector<Directive> directives;  // most specific (longest) target first
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;  // this run's log file, once opened
  std::filesystem::path file;
};

// Records written straight to the log file's descriptor: on disk at once for the
// diagnostics export and a crash, and never reopened by name.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of the descriptor, which stays open until the last Logger or spdlog logger
  // holding this sink lets go.
  explicit DescriptorSink(int fd) : fd_(fd) {}
  ~DescriptorSink() override { ::close(fd_); }

 protected:
  // base_sink calls this with its mutex held, so two threads' records do not mix. A short write
  // goes round again with the rest: if 60 of 100 bytes were taken, the next call starts at byte 60
  // with 40 left.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses records, never the program
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing is buffered in the process, so there is nothing to flush.
  void flush_() override {}

 private:
  int fd_;
};

std::atomic<std::shared_ptr<const Logger>> g_logger;
// Serialises building and swapping a Logger. It is not recursive, so code that holds it must use
// current_locked, not current, when no logger may be installed yet.
std::mutex g_install_mutex;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Accepts only the whole words in the table after trimming, so "warning" or a number gives nothing
// and the directive counts as invalid.
std::optional<Level> parse_level(std::string_view text) {
  static const std::pair<const char*, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  const std::string l = ascii_lower(trim(text));
  for (const auto& [name, level] : names) {
    if (l == name) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  // The parameter is unsigned char because std::isspace is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  return !target.empty() && std::none_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isspace(c) || c == '=';
  });
}

// Parses "level" and "target=level" directives; a later directive for the same
// target replaces an earlier one. Directives that do not parse land in `bad`.
std::vector<Directive> parse_filter(std::string_view filter, std::vector<std::string>& bad) {
  std::vector<Directive> out;
  const auto put = [&out](std::string target, Level level) {
    auto it = std::find_if(out.begin(), out.end(), [&](const Directive& d) { return d.target == target; });
    if (it != out.end()) it->level = level;
    else out.push_back({std::move(target), level});
  };
  std::size_t start = 0;
  // The bound is inclusive so that the piece after the last comma is seen too; the step to comma +
  // 1 then passes the end and stops the loop. Empty pieces, as in "info,,", are skipped without
  // being reported.
  while (start <= filter.size()) {
    const std::size_t comma = std::min(filter.find(',', start), filter.size());
    const std::string_view part = trim(filter.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    // The split is at the first '=', so "a=b=debug" has target "a" and level text "b=debug", which
    // does not parse and is reported whole.
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) put({}, *level);
      else bad.emplace_back(part);
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const auto level = parse_level(part.substr(eq + 1));
    if (valid_target(target) && level) put(std::string(target), *level);
    else bad.emplace_back(part);
  }
  // enabled takes the first directive that covers a target, so order decides:
  // "info,a=debug,a::b=warn" becomes a::b, a, then the empty target. Different targets of equal
  // length cannot both cover one name, so their order does not matter.
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return out;
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  // After the prefix test the target is at least as long as the directive, so substr cannot throw.
  // For "a::b" and "a::bc" it gives "c", which is not "::".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The level name column: upper case, padded to one width.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level numbers, in which critical sits between error and off; it is shown
    // as ERROR too.
    static const char* const names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
    const char* name = names[std::clamp(static_cast<int>(msg.level), 0, 6)];
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  // spdlog clones custom flags whenever it clones the formatter that holds them.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// Time stamp in UTC, level, target, message.
std::unique_ptr<spdlog::formatter> record_layout() {
  spdlog::pattern_formatter::custom_flags flags;
  flags['*'] = std::make_unique<LevelName>();
  // %^ and %$ bound the coloured part, here just the level. %n is the logger name, which write
  // fills with the record's target.
  return std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v", spdlog::pattern_time_type::utc,
                                                     spdlog::details::os::default_eol, std::move(flags));
}

spdlog::color_mode parse_colour(std::string_view colour) {
  if (colour == "always") return spdlog::color_mode::always;
  if (colour == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

// The caller must hold g_install_mutex. Replaces the current logger, if there is one, and returns
// the new one.
std::shared_ptr<const Logger> install(std::string_view filter, std::string_view colour) {
  auto logger = std::make_shared<Logger>();
  std::vector<std::string> bad;
  logger->directives = parse_filter(filter, bad);
  // Applies when the filter is empty or held nothing valid. A filter such as "a=debug" is not
  // topped up, so targets outside "a" stay silent.
  if (logger->directives.empty()) logger->directives.push_back({{}, Level::Info});

  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(parse_colour(colour));
  sink->set_formatter(record_layout());
  logger->sink = sink;
  // A second init keeps the log file already opened for this run.
  if (const auto previous = g_logger.load()) {
    logger->file_sink = previous->file_sink;
    logger->file = previous->file;
  }

  // Stray spdlog calls go to the same stream in the same layout.
  auto fallback = std::make_shared<spdlog::logger>(kRootTarget, logger->sink);
  if (logger->file_sink) fallback->sinks().push_back(logger->file_sink);
  // spdlog's own level check lets everything through here; the directives are not consulted for
  // these stray calls.
  fallback->set_level(spdlog::level::trace);
  spdlog::set_default_logger(fallback);

  std::shared_ptr<const Logger> installed = logger;
  // Must come before the warning below: write calls current, which would find no logger on a first
  // install and block on the mutex this thread already holds.
  g_logger.store(installed);
  if (!bad.empty()) {
    std::string list;
    for (const auto& b : bad) list += (list.empty() ? "\"" : ", \"") + b + "\"";
    write(kTarget, Level::Warn, "ignoring invalid log directives: " + list);
  }
  return installed;
}

// Callers hold g_install_mutex.
std::shared_ptr<const Logger> current_locked() {
  if (auto logger = g_logger.load()) return logger;
  return install("info", "auto");
}

std::shared_ptr<const Logger> current() {
  if (auto logger = g_logger.load()) return logger;
  std::lock_guard lock(g_install_mutex);
  // Looks again under the lock, so when several threads log first, one installs and the others use
  // its logger.
  return current_locked();
}

}  // namespace

void init(std::string_view filter, std::string_view colour) {
  std::lock_guard lock(g_install_mutex);
  install(filter, colour);
}

void init_from_env() {
  const char* filter = std::getenv("PIXTROVE_LOG");
  const char* colour = std::getenv("PIXTROVE_LOG_STYLE");
  // An unset style is passed as empty text, which parse_colour treats as automatic.
  init(filter ? filter : "info", colour ? colour : "");
}

bool enabled(std::string_view target, Level level) {
  const auto logger = current();
  for (const auto& d : logger->directives) {
    // The Off test is needed because Off is the highest level: without it, a record of level Off
    // would pass a directive of Off. The first covering directive settles the answer, even if a
    // broader one would allow more.
    if (covers(d.target, target)) return d.level != Level::Off && level >= d.level;
  }
  return false;
}

// Does not check the filter itself; callers that want it applied ask enabled first, as the level
// helpers do.
void write(std::string_view target, Level level, std::string_view message) {
  const auto logger = current();
  // Logged values come from outside (links, file names, a service's error text); one
  // holding a line break must not pass for a record of its own.
  const std::string escaped = escape_control_characters(message);
  // log_msg holds views only, so `escaped` and the target must outlive both log calls below.
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(escaped.data(), escaped.size()));
  logger->sink->log(msg);
  if (logger->file_sink) logger->file_sink->log(msg);
}

// The folder is opened once without following a link (a link or a file in its place
// gives no log file) and the file is made inside what was opened.
std::optional<std::filesystem::path> open_run_log_file(const std::filesystem::path& folder) {
  if (!ensure_private_dir(folder.parent_path())) return std::nullopt;
  // An existing entry is accepted here because the open below decides whether it really is a
  // folder. mkdir makes one level only, hence the parent first.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  int fd = -1;
  std::string name;
  // Two starts in the same millisecond take different names.
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    // The first try has no suffix; with process id 4242 the second adds "-4242-1" and the third
    // "-4242-2".
    const std::string suffix = attempt == 0 ? "" : "-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    name = "pixtrove-" + utc_time_text(now, "%Y-%m-%dT%H-%M-%S.%3fZ") + suffix + ".log";
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; any other error would come back under a new name as
    // well.
    if (fd < 0 && errno != EEXIST) break;
  }
  ::close(dir_fd);
  if (fd < 0) return std::nullopt;
  auto sink = std::make_shared<DescriptorSink>(fd);
  sink->set_formatter(record_layout());
  const std::filesystem::path file = folder / name;
  std::lock_guard lock(g_install_mutex);
  // Copies the current logger so its directives and terminal sink carry over. current_locked
  // installs the defaults if nothing has logged yet, which also puts our logger in place as
  // spdlog's default for the line that adds the sink.
  auto logger = std::make_shared<Logger>(*current_locked());
  logger->file_sink = sink;
  logger->file = file;
  spdlog::default_logger()->sinks().push_back(sink);
  g_logger.store(std::shared_ptr<const Logger>(logger));
  return file;
}

std::optional<std::filesystem::path> run_log_file() {
  const auto logger = current();
  if (logger->file.empty()) return std::nullopt;
  return logger->file;
}

// Writes to stderr directly, so it needs no installed logger. _Exit runs no destructors or exit
// handlers, hence the explicit flush.
void fatal_exit(std::string_view message) {
  const std::string escaped = escape_control_characters(message);
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(escaped.size()), escaped.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace pixtrove::log
