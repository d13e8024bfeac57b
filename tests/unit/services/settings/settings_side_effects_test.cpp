/*
 * Runs the steps that follow a settings change against real effects: an autostart entry on disk, a
 * loopback proxy and hooks that tests install. The fixture points the configuration folder at a
 * temporary directory, and the tests store changed settings in the application state before
 * applying the side effects, which take no arguments and read from there. Application state, hooks
 * and the HTTP client outlive a single test, so the fixture resets them around it. The dashcam
 * stop is tested apart from that chain, as a task on the runtime.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/runtime.h"
#include "services/settings/settings_side_effects.h"
#include "state/app_state.h"
#include "unit/scope_guards.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove;
using namespace std::chrono_literals;

namespace {

// A loopback stand-in for a proxy: answers every plain request itself and notes its target.
class RecordingProxy {
 public:
  // The port is bound before the thread starts, so port() is valid once the constructor returns.
  // The wait, up to 500 sleeps of 1 ms, lets the listen loop come up, so that the destructor's
  // stop() finds a running server.
  RecordingProxy() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      targets_.push_back(req.target);
      res.set_content("via proxy", "text/plain");
    });
    // A connection the client keeps open would hold a worker until this timeout, and the
    // destructor's join() would wait along with it.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~RecordingProxy() {
    // listen_after_bind() returns once the server is stopped, so stop() has to come before join().
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // Guards targets_, which server threads append to while the test thread copies it.
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

class SettingsSideEffects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    // Proxy variables inherited from the environment could give the client a route that the test
    // did not choose.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    settings_ = app_settings_default();
    settings_.general.launchAtLogin = false;
    app_state().current_settings.set(settings_);
    apply_settings_side_effects();  // a known start: no entry, direct connections
  }
  // The hooks capture locals of the test body by reference and must be gone before another test
  // applies settings. The default ProxySettings replace a route to a proxy whose port has closed.
  void TearDown() override {
    for (auto hook : {SettingsHook::ApplyTray, SettingsHook::PruneBackupsAndLogs, SettingsHook::StopDashcamRecording}) {
      install_settings_hook(hook, nullptr);
    }
    rebuild_http_client(ProxySettings{});
  }
  fs::path entry() const { return dir_.path() / "autostart" / "pixtrove.desktop"; }

  pixtrove::testing::TempDir dir_;
  AppSettings settings_;
};

}  // namespace

TEST_F(SettingsSideEffects, run_in_order_tray_autostart_http_client_retention) {
  RecordingProxy proxy;
  std::vector<std::string> seen;
  // The order is read from what each hook finds: the tray hook must see no entry yet, while the
  // retention hook must see both the entry and the new proxy port.
  install_settings_hook(SettingsHook::ApplyTray, [&] {
    seen.push_back(fs::exists(entry()) ? "tray after autostart" : "tray");
  });
  install_settings_hook(SettingsHook::PruneBackupsAndLogs, [&] {
    const bool autostart = fs::exists(entry());
    const bool proxied = shared_http_client().describe_proxy().find(std::to_string(proxy.port())) != std::string::npos;
    seen.push_back(std::string("retention") + (autostart ? " +autostart" : "") + (proxied ? " +proxy" : ""));
  });

  settings_.general.launchAtLogin = true;
  settings_.general.proxyMode = "manual";
  settings_.general.proxyHost = "127.0.0.1";
  settings_.general.proxyPort = static_cast<std::uint16_t>(proxy.port());
  app_state().current_settings.set(settings_);
  apply_settings_side_effects();

  // A tray step moved behind autostart would record "tray after autostart" here, and a client
  // rebuilt too late would drop "+proxy" from the second text.
  EXPECT_EQ(seen, (std::vector<std::string>{"tray", "retention +autostart +proxy"}));
  EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(SettingsSideEffects, start_at_login_follows_the_setting) {
  settings_.general.launchAtLogin = true;
  app_state().current_settings.set(settings_);
  apply_settings_side_effects();
  ASSERT_TRUE(fs::exists(entry()));
  // The newline in the search text pins the flag to the end of its line in the entry.
  EXPECT_NE(pixtrove::testing::read_all(entry()).find(" --pixtrove-login-autostart-minimized\n"), std::string::npos);

  settings_.general.launchAtLogin = false;
  app_state().current_settings.set(settings_);
  apply_settings_side_effects();
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(SettingsSideEffects, a_failing_step_does_not_stop_the_later_ones) {
  // A file where the autostart folder belongs makes enabling fail.
  pixtrove::testing::TempDir blocked;
  std::ofstream(blocked.path() / "autostart") << "x";
  setenv("XDG_CONFIG_HOME", blocked.path().c_str(), 1);
  bool retention_ran = false;
  install_settings_hook(SettingsHook::PruneBackupsAndLogs, [&] { retention_ran = true; });
  settings_.general.launchAtLogin = true;
  settings_.general.proxyMode = "manual";
  settings_.general.proxyHost = "  ";  // refused by the client builder: the old route stays
  app_state().current_settings.set(settings_);
  apply_settings_side_effects();
  EXPECT_TRUE(retention_ran);
  // An empty description means a direct connection, the route SetUp left in place.
  EXPECT_EQ(shared_http_client().describe_proxy(), "");
}

TEST_F(SettingsSideEffects, the_rebuilt_client_sends_through_the_configured_proxy) {
  RecordingProxy proxy;
  // Nothing listens on the origin: only a proxy can answer.
  const std::string url = "http://127.0.0.1:9/probe";
  settings_.general.proxyMode = "manual";
  settings_.general.proxyHost = "127.0.0.1";
  settings_.general.proxyPort = static_cast<std::uint16_t>(proxy.port());
  app_state().current_settings.set(settings_);
  apply_settings_side_effects();
  HttpRequest request;
  request.url = url;
  auto answer = shared_http_client().send(request);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->body, "via proxy");
  // A client that uses a proxy for plain HTTP puts the absolute URL in the request line, so the
  // recorded target equals the whole url and not just "/probe".
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{url});

  settings_.general.proxyMode = "none";
  app_state().current_settings.set(settings_);
  apply_settings_side_effects();
  EXPECT_FALSE(shared_http_client().send(request).ok());
  // The failed send alone could have other causes; the unchanged count shows that the second
  // request did not reach the proxy, which is still running.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST_F(SettingsSideEffects, dashcam_stop_runs_as_a_task) {
  // The stop is run by the runtime and not by the caller, so the runtime has to be started first.
  runtime::start();
  std::atomic<bool> stopped{false};
  install_settings_hook(SettingsHook::StopDashcamRecording, [&] { stopped = true; });
  // A stop that has not run by the end must not run on the finished test's locals.
  const pixtrove::testing::AtScopeExit unhook([] { install_settings_hook(SettingsHook::StopDashcamRecording, nullptr); });
  spawn_dashcam_stop();
  // Polls for at least two seconds in the worst case and ends early once the hook has run; the
  // flag is atomic because another thread sets it.
  for (int i = 0; i < 2000 && !stopped; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stopped);
}
