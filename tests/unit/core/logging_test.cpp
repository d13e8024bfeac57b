/*
 * Sets a filter and a colour style with init or init_from_env, then checks what enabled answers
 * and what reaches stderr or the run's log file. The settings belong to the process and last until
 * the next init, so a test that depends on them sets them before it logs. Text checks go through
 * captured, which collects stderr while one callback runs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/logging.h"
#include "core/run_log_file.h"
#include "unit/temp_dir.h"

using namespace pixtrove::log;

namespace {

// The three targets nest at "::", so a directive for pixtrove_client_lib::services covers kStore
// and kServices but not kRoot.
constexpr const char* kStore = "pixtrove_client_lib::services::settings_store";
constexpr const char* kServices = "pixtrove_client_lib::services";
constexpr const char* kRoot = "pixtrove_client_lib";

// googletest allows one stderr capture at a time, so fn must not call captured itself.
std::string captured(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

// The longest matching target decides, wherever it stands in the filter. With
// "pixtrove_client_lib::services=error,pixtrove_client_lib=trace", kStore falls under the error
// directive and hides Warn, while kRoot matches only the second and shows Trace. A bare level such
// as "info" applies to targets that no named directive covers.
TEST(Logging, filter_directives_pick_the_most_specific_target) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool shown;
  } cases[] = {
      {"info", kStore, Level::Info, true},
      {"info", kStore, Level::Debug, false},
      {"", kStore, Level::Info, true},  // empty means the default
      {"warn", kRoot, Level::Info, false},
      {"WARN", kRoot, Level::Warn, true},
      {"info,pixtrove_client_lib::services=debug", kStore, Level::Debug, true},
      {"info,pixtrove_client_lib::services=debug", kRoot, Level::Debug, false},
      {"pixtrove_client_lib=trace,pixtrove_client_lib::services=error", kStore, Level::Warn, false},
      {"pixtrove_client_lib::services=error,pixtrove_client_lib=trace", kStore, Level::Warn, false},
      {"pixtrove_client_lib::services=error,pixtrove_client_lib=trace", kRoot, Level::Trace, true},
      // a prefix counts only at a module boundary
      {"error,pixtrove_client_lib::serv=trace", kServices, Level::Info, false},
      // a later directive for the same target replaces the earlier one
      {"pixtrove_client_lib=debug,pixtrove_client_lib=error", kRoot, Level::Warn, false},
      // targets that no directive covers stay silent
      {"pixtrove_client_lib::services=trace", "other", Level::Error, false},
      {"off", kRoot, Level::Error, false},
      {"info,pixtrove_client_lib::services=off", kStore, Level::Error, false},
      // bad directives are dropped, the good ones stay
      {"debug,loud,=info,x=verbose", kStore, Level::Debug, true},
      {"loud", kStore, Level::Info, true},
      {"loud", kStore, Level::Debug, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    // Filters such as "loud" make init print a warning; capturing and dropping it keeps the test
    // output readable.
    captured([&] { init(c.filter, "never"); });
    EXPECT_EQ(enabled(c.target, c.level), c.shown);
  }
}

TEST(Logging, records_show_time_level_target_and_message) {
  init("info", "never");
  const std::string out = captured([] {
    info(kStore, "saved {} bytes", 42);
    debug(kStore, "not shown");
    warn(kRoot, "careful");
  });
  // regex_match has to consume the whole output, so a stray debug record would fail the test too.
  // Levels are padded to five characters, hence the two spaces after INFO and WARN.
  const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  pixtrove_client_lib::services::settings_store\] saved 42 bytes\n)"
                        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN  pixtrove_client_lib\] careful\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Logging, a_value_with_a_line_break_stays_on_its_own_record) {
  init("info", "never");
  const std::string out = captured([] {
    warn(kRoot, "deep link: {}", "pixtrove://x\n[2026-01-01T00:00:00Z ERROR pixtrove_client_lib] forged\x1b[2J");
  });
  // The single line break allowed is the one that ends the record.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The line break must come out as a backslash and an n, and the escape byte as the four
  // characters \x1b, so the value can neither start a record nor steer a terminal.
  EXPECT_NE(out.find("pixtrove://x\\n[2026-01-01T00:00:00Z ERROR pixtrove_client_lib] forged\\x1b[2J"), std::string::npos)
      << out;
}

TEST(Logging, colour_is_forced_switched_off_or_left_automatic) {
  struct Case {
    const char* style;
    bool escapes;
  } cases[] = {{"always", true}, {"never", false}, {"alwys", false}, {"", false}};
  // Captured stderr is not a terminal, so automatic means no colour here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    init("info", c.style);
    const std::string out = captured([] { error(kRoot, "boom"); });
    // The misspelt "alwys" and the empty style must not force colour; with stderr captured they
    // end up the same as "never".
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.escapes) << out;
    EXPECT_NE(out.find("boom"), std::string::npos);
  }
}

TEST(Logging, bad_directives_give_one_warning_and_no_crash) {
  // The empty piece between the two commas is skipped without complaint; the other three bad
  // directives are quoted together in one warning.
  const std::string out = captured([] { init("info,,=debug,a=b=c,pixtrove=loud", "never"); });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("WARN "), std::string::npos);
  EXPECT_NE(out.find("\"=debug\", \"a=b=c\", \"pixtrove=loud\""), std::string::npos) << out;
  const std::string quiet = captured([] { init("info,pixtrove_client_lib=debug", "never"); });
  EXPECT_EQ(quiet, "");
}

TEST(Logging, environment_variables_set_filter_and_colour) {
  ::setenv("PIXTROVE_LOG", "error", 1);
  ::setenv("PIXTROVE_LOG_STYLE", "always", 1);
  // The variables are read during this call, so they have to be set before it.
  init_from_env();
  EXPECT_FALSE(enabled(kRoot, Level::Warn));
  EXPECT_NE(captured([] { error(kRoot, "x"); }).find("\x1b["), std::string::npos);
  ::unsetenv("PIXTROVE_LOG");
  ::unsetenv("PIXTROVE_LOG_STYLE");
  // A second call with the variables gone must bring back the default info level, not keep
  // "error".
  init_from_env();
  EXPECT_TRUE(enabled(kRoot, Level::Info));
  EXPECT_FALSE(enabled(kRoot, Level::Debug));
}

TEST(LoggingDeathTest, fatal_exit_ends_with_status_101_and_the_message) {
  // The statement runs in a child process, so the exit does not end the test run; the last
  // argument is matched against the child's stderr.
  EXPECT_EXIT(fatal_exit("no way on"), testing::ExitedWithCode(101), "fatal error: no way on");
}

// The run's file holds the records; a link or a file where the folder belongs is
// never followed or written.
TEST(Logging, the_run_log_file_is_made_only_in_a_real_folder) {
  namespace fs = std::filesystem;
  pixtrove::testing::TempDir dir;
  init("info", "never");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  std::ofstream(dir.path() / "a-file") << "x";
  for (const char* place : {"linked", "a-file"}) EXPECT_FALSE(open_run_log_file(dir.path() / place)) << place;
  // Still empty, so nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // Holds only while no earlier call in this process has opened a log file.
  EXPECT_FALSE(run_log_file());

  const auto opened = open_run_log_file(dir.path() / "data" / "logs");
  ASSERT_TRUE(opened);
  EXPECT_EQ(run_log_file(), *opened);
  EXPECT_EQ(fs::status(dir.path() / "data" / "logs").permissions(), fs::perms::owner_all);
  captured([] { warn(kRoot, "one record for the file"); });
  // The log is read while still open, so a record must have reached the file by the time warn
  // returns.
  std::ifstream in(*opened);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("one record for the file"), std::string::npos) << text;
}
