#include <gtest/gtest.h>

#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
    const fs::path written = opener.string() + ".seen";
    for (int i = 0; i < 200 && !fs::exists(written); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pixtrove::testing::read_all(written), "http://127.0.0.1:9/api/oauth/authorize?state=a%20b");
    EXPECT_FALSE(reports.wait_for_failure(std::chrono::seconds(1)).has_value());
  }
  for (const std::string& missing : {(dir.path() / "no-such-browser").string(), std::string("no-such-browser-anywhere"),
                                    dir.write("not-executable", "#!/bin/sh\n").string()}) {
    BrowserVariable browser(missing);
    Reports reports;
    EXPECT_FALSE(open_with_system_watched(address, reports.sink())) << missing;
  }
}
