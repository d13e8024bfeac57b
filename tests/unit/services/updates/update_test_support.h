#pragma once
// A process with the updater pointed at a stand-in feed on loopback, the update
// cells empty, and the events of the check counted.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/events.h"
#include "services/updates/update_service.h"
#include "standin_service.h"
#include "state/app_state.h"
#include "unit/temp_dir.h"

namespace pixtrove::testing {

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application state is registered once per process and reused by later tests, so the cells
    // below must be reset each time.
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    ::unsetenv("PIXTROVE_ANYSTACK_PRODUCT_ID");
    ::unsetenv("PIXTROVE_UPDATE_FEED_URL");
    ASSERT_TRUE(service.start());
    config.feed_url = service.base_url() + "/api/updates";
    config.default_product_id = "product-1";
    config.running_version = "2.1.3";
    set_updater_config(config);
    auto& s = app_state();
    s.update_state.set(std::nullopt);
    s.update_available_flag.set(false);
    s.settings_path.set(std::nullopt);
    s.current_settings.set(app_settings_default());
    set_update_notifier([this](const std::string& title, const std::string& body) {
      std::lock_guard lock(mutex);
      notices.push_back(title + "|" + body);
      return true;
    });
    for (const char* name : {"updates-badge-state-changed", "updates-startup-available", "updates-download-progress"}) {
      // Capturing the name as a bare pointer is sound because it points to a string literal, which
      // outlives the listener.
      listeners.push_back(listen_app_event(name, [this, name](const std::string& payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(name, payload);
      }));
    }
  }
  // Listeners and notifier capture this, so both must be detached before the fixture is destroyed.
  void TearDown() override {
    for (int id : listeners) unlisten_app_event(id);
    set_update_notifier([](const std::string&, const std::string&) { return true; });
    service.stop();
  }
  void use_config() { set_updater_config(config); }
  // Returns copies in order of arrival, so the caller needs no lock.
  std::vector<std::string> payloads(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [n, p] : events) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  standin::Service service;
  UpdaterConfig config;
  // Guards notices and events, which the callbacks append to.
  std::mutex mutex;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> listeners;
};

}  // namespace pixtrove::testing
