#include <gtest/gtest.h>

#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <ios>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/system_browser.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove::platform;

namespace {

// What the watched opener reported, waited for with a generous bound.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> failure;

  std::function<void(const std::string&)> sink() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      failure = reason;
      changed.notify_all();
    };
  }
  std::optional<std::string> wait_for_failure(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [this] { return failure.has_value(); });
    return failure;
  }
};

class BrowserVariable {
 public:
  explicit BrowserVariable(const std::string& value) {
    if (const char* old = std::getenv("BROWSER")) old_ = old;
    setenv("BROWSER", value.c_str(), 1);
  }
  ~BrowserVariable() {
    if (old_) setenv("BROWSER", old_->c_str(), 1);
    else unsetenv("BROWSER");
  }

 private:
  std::optional<std::string> old_;
};

// Our children still running or left unreaped (zombies, state Z).
struct Children {
  int running = 0;
  int zombies = 0;
};
Children our_children() {
  Children found;
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (!fs::is_regular_file(entry.path() / "stat", gone)) continue;
    std::string text;
    try {
      text = pixtrove::testing::read_all(entry.path() / "stat");
    } catch (const std::ios_base::failure&) {
      continue;  // ended while it was read
    }
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    const char state = text[close + 2];
    const std::string rest = text.substr(close + 4);
    if (rest.substr(0, rest.find(' ')) != parent) continue;
    if (state == 'Z') found.zombies += 1;
    else found.running += 1;
  }
  return found;
}

template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

// The sign-in tells the user when no browser opened: a program that fails is
// reported with its status, one that cannot be started answers false at once, and
// one that opens the address reports nothing.
TEST(SystemBrowser, a_watched_opener_reports_its_failure_and_only_that) {
  pixtrove::testing::TempDir dir;
  // Scripts, not variables: the programs get the environment settled at start-up.
  const fs::path opener = dir.write("opener", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.seen\"\n");
  const fs::path failing = dir.write("failing", "#!/bin/sh\nexit 4\n");
  for (const fs::path& script : {opener, failing}) fs::permissions(script, fs::perms::owner_all);
  const QUrl address("http://127.0.0.1:9/api/oauth/authorize?state=a%20b");

  {
    BrowserVariable browser(failing.string());
    Reports reports;
    ASSERT_TRUE(open_with_system_watched(address, reports.sink()));
    const auto failure = reports.wait_for_failure(std::chrono::seconds(20));
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("exited with status 4"), std::string::npos) << *failure;
  }
  {
    BrowserVariable browser(opener.string());
    Reports reports;
    ASSERT_TRUE(open_with_system_watched(address, reports.sink()));
    // The address arrives whole; a clean exit reports nothing.
    // The shell makes the file before printf writes to it: wait for its text.
    const fs::path written = opener.string() + ".seen";
    const std::string expected = "http://127.0.0.1:9/api/oauth/authorize?state=a%20b";
    within(std::chrono::seconds(10),
           [&] { return fs::exists(written) && pixtrove::testing::read_all(written) == expected; });
    EXPECT_EQ(pixtrove::testing::read_all(written), expected);
    EXPECT_FALSE(reports.wait_for_failure(std::chrono::seconds(1)).has_value());
  }
  for (const std::string& missing : {(dir.path() / "no-such-browser").string(), std::string("no-such-browser-anywhere"),
                                    dir.write("not-executable", "#!/bin/sh\n").string()}) {
    BrowserVariable browser(missing);
    Reports reports;
    EXPECT_FALSE(open_with_system_watched(address, reports.sink())) << missing;
  }
}

// A burst of links starts a few openers at once and refuses the rest with a reason,
// rather than starting one process per link; the places come back as the openers
// end, and every opener is reaped.
TEST(SystemBrowser, a_burst_of_links_starts_a_few_openers_and_leaves_no_zombie) {
  pixtrove::testing::TempDir dir;
  const fs::path slow = dir.write("slow", "#!/bin/sh\nsleep 3\n");
  const fs::path quick = dir.write("quick", "#!/bin/sh\nexit 0\n");
  for (const fs::path& script : {slow, quick}) fs::permissions(script, fs::perms::owner_all);
  const QUrl address("https://127.0.0.1:9/a");
  // Openers of the other tests have ended first.
  ASSERT_TRUE(within(std::chrono::seconds(30), [] { return our_children().running == 0; }));

  int started = 0;
  std::string refusal;
  {
    BrowserVariable browser(slow.string());
    for (int i = 0; i < 20; ++i) {
      const pixtrove::Status opened = open_with_system(address);
      if (opened) ++started;
      else if (refusal.empty()) refusal = opened.error().message();
    }
  }
  EXPECT_EQ(started, 8);
  EXPECT_NE(refusal.find("still being opened"), std::string::npos) << refusal;

  BrowserVariable browser(quick.string());
  EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return static_cast<bool>(open_with_system(address)); }));
  EXPECT_TRUE(within(std::chrono::seconds(30), [] {
    const Children children = our_children();
    return children.running == 0 && children.zombies == 0;
  }));
}
