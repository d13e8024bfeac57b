#pragma once
// A signed-out process with its own data directory and a stand-in web service on
// loopback, for the sign-in and session tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "core/runtime.h"
#include "services/account/oauth_client.h"
#include "services/account/session_refresh.h"
#include "services/account/session_store.h"
#include "standin_service.h"
#include "state/app_state.h"
#include "unit/temp_dir.h"

namespace pixtrove::testing {

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    ::unsetenv("PROGRAMDATA");
    ASSERT_TRUE(service.start());
    ::setenv("PIXTROVE_SERVICE_BASE_URL", service.base_url().c_str(), 1);
    SessionTimings fast;
    fast.attempt_pause = std::chrono::milliseconds(10);
    fast.refresh_budget = std::chrono::milliseconds(5000);
    set_session_timings(fast);
    reset_cells();
  }
  void TearDown() override {
    reset_cells();
    set_session_clock(nullptr);
    service.stop();
  }
  static void reset_cells() {
    reset_session_refresh_for_tests();
    auto& s = app_state();
    s.session_access_token.set(std::nullopt);
    s.session_expires_at.set(std::nullopt);
    s.session_user_info.set(std::nullopt);
    s.oauth_pkce_session.set(std::nullopt);
    s.pending_oauth_callback.set(std::nullopt);
  }
  std::filesystem::path data_dir() const { return home.path() / "pixtrove-app-client"; }

  // A real sign-in: the pending login of oauth_login without the browser, the
  // service's approval, the callback.
  Status sign_in() {
    const std::string verifier = random_pkce_text(64);
    const std::string state = random_pkce_text(32);
    app_state().oauth_pkce_session.set(PkceSession{verifier, state});
    httplib_get_redirect(authorize_url(service.base_url(), pkce_challenge(verifier), state));
    return handle_oauth_callback(last_location);
  }

  // The Location the authorize endpoint answers, fetched without following it.
  void httplib_get_redirect(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.follow_redirects = false;
    auto answer = shared_http_client().send(request);
    ASSERT_TRUE(answer) << answer.error().message();
    auto it = answer->headers.find("location");
    ASSERT_NE(it, answer->headers.end());
    last_location = it->second;
  }

  TempDir home;
  standin::Service service;
  std::string last_location;
};

}  // namespace pixtrove::testing
