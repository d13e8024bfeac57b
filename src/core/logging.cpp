#include "core/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/text.h"

namespace pixtrove::log {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::logging";
constexpr const char* kRootTarget = "pixtrove_client_lib";

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Logger {
  std::vector<Directive> directives;  // most specific (longest) target first
  std::shared_ptr<spdlog::sinks::sink> sink;
};

std::atomic<std::shared_ptr<const Logger>> g_logger;
std::mutex g_install_mutex;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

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
  while (start <= filter.size()) {
    const std::size_t comma = std::min(filter.find(',', start), filter.size());
    const std::string_view part = trim(filter.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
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
  std::stable_sort(out.begin(), out.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return out;
}

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The level name column: upper case, padded to one width.
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "ERROR", "OFF  "};
    const char* name = names[std::clamp(static_cast<int>(msg.level), 0, 6)];
    dest.append(name, name + std::char_traits<char>::length(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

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

std::shared_ptr<const Logger> install(std::string_view filter, std::string_view colour) {
  auto logger = std::make_shared<Logger>();
  std::vector<std::string> bad;
  logger->directives = parse_filter(filter, bad);
  if (logger->directives.empty()) logger->directives.push_back({{}, Level::Info});

  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(parse_colour(colour));
  // Time stamp in UTC, level, target, message.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v", spdlog::pattern_time_type::utc, spdlog::details::os::default_eol,
      [] {
        spdlog::pattern_formatter::custom_flags flags;
        flags['*'] = std::make_unique<LevelName>();
        return flags;
      }()));
  logger->sink = sink;

  // Stray spdlog calls go to the same stream in the same layout.
  auto fallback = std::make_shared<spdlog::logger>(kRootTarget, logger->sink);
  fallback->set_level(spdlog::level::trace);
  spdlog::set_default_logger(fallback);

  std::shared_ptr<const Logger> installed = logger;
  g_logger.store(installed);
  if (!bad.empty()) {
    std::string list;
    for (const auto& b : bad) list += (list.empty() ? "\"" : ", \"") + b + "\"";
    write(kTarget, Level::Warn, "ignoring invalid log directives: " + list);
  }
  return installed;
}

std::shared_ptr<const Logger> current() {
  if (auto logger = g_logger.load()) return logger;
  std::lock_guard lock(g_install_mutex);
  if (auto logger = g_logger.load()) return logger;
  return install("info", "auto");
}

}  // namespace

void init(std::string_view filter, std::string_view colour) {
  std::lock_guard lock(g_install_mutex);
  install(filter, colour);
}

void init_from_env() {
  const char* filter = std::getenv("PIXTROVE_LOG");
  const char* colour = std::getenv("PIXTROVE_LOG_STYLE");
  init(filter ? filter : "info", colour ? colour : "");
}

bool enabled(std::string_view target, Level level) {
  const auto logger = current();
  for (const auto& d : logger->directives) {
    if (covers(d.target, target)) return d.level != Level::Off && level >= d.level;
  }
  return false;
}

void write(std::string_view target, Level level, std::string_view message) {
  const auto logger = current();
  // Logged values come from outside (links, file names, a service's error text); one
  // holding a line break must not pass for a record of its own.
  const std::string escaped = escape_control_characters(message);
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level), spdlog::string_view_t(escaped.data(), escaped.size()));
  logger->sink->log(msg);
}

void fatal_exit(std::string_view message) {
  const std::string escaped = escape_control_characters(message);
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(escaped.size()), escaped.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace pixtrove::log
