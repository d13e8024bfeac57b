#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "core/events.h"
#include "unit/scope_guards.h"

using namespace pixtrove;
using pixtrove::testing::ScopedListener;

namespace {

struct Recorded {
  std::string name;
  std::string payload;
};

// Installs a page sink for the test and removes it again.
class PageSink {
 public:
  PageSink() {
    set_page_event_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lock(mutex_);
      seen_.push_back({name, payload});
    });
  }
  ~PageSink() { set_page_event_sink(nullptr); }
  std::vector<Recorded> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Recorded> seen_;
};

}  // namespace

TEST(Events, names_allow_letters_digits_and_four_marks_only) {
  for (const char* ok : {"settings-saved", "capture-history-updated", "a/b:c_d-9", "X"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  for (const char* bad : {"capture history", "a.b", "", "caf\xC3\xA9", "a\nb", "x*"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

TEST(Events, a_refused_name_sends_nothing_and_names_the_event) {
  PageSink sink;
  int calls = 0;
  ScopedListener refused("capture history", [&](const std::string&) { ++calls; });
  const Status s = emit_app_event("capture history", nlohmann::json{{"a", 1}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), AppError::Kind::Framework);
  EXPECT_NE(s.error().message().find("\"capture history\""), std::string::npos);
  EXPECT_FALSE(emit_empty_event("a.b").ok());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sink.seen().empty());
}

TEST(Events, pages_and_backend_listeners_get_the_same_serialised_payload) {
  PageSink sink;
  std::vector<std::string> got;
  ScopedListener upload_complete("desktop-upload-complete", [&](const std::string& p) { got.push_back(p); });
  ScopedListener other("settings-saved", [&](const std::string& p) { got.push_back("wrong " + p); });

  ASSERT_TRUE(emit_app_event("desktop-upload-complete", nlohmann::json{{"path", "/a b/c.png"}, {"ok", true}}).ok());
  ASSERT_TRUE(emit_empty_event("desktop-upload-complete").ok());
  upload_complete.stop();
  ASSERT_TRUE(emit_app_event("desktop-upload-complete", 1).ok());

  EXPECT_EQ(got, (std::vector<std::string>{R"({"ok":true,"path":"/a b/c.png"})", "null"}));
  const auto seen = sink.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, "desktop-upload-complete");
  EXPECT_EQ(seen[0].payload, got[0]);
  EXPECT_EQ(seen[1].payload, "null");
  EXPECT_EQ(seen[2].payload, "1");
}

TEST(Events, nobody_listening_is_not_an_error) {
  EXPECT_TRUE(emit_app_event("window-maximized", true).ok());
}

TEST(Events, invalid_utf8_in_a_payload_is_replaced_not_thrown) {
  std::string got;
  ScopedListener debug_log("capture-debug-log", [&](const std::string& p) { got = p; });
  EXPECT_TRUE(emit_app_event("capture-debug-log", nlohmann::json{{"line", "bad \xFF byte"}}).ok());
  EXPECT_EQ(got, "{\"line\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Events, listeners_may_unlisten_and_emit_from_inside_and_from_many_threads) {
  std::atomic<int> inner{0};
  std::atomic<int> outer{0};
  ScopedListener inner_listener("inner", [&](const std::string&) { ++inner; });
  int self = 0;
  self = listen_app_event("outer", [&](const std::string&) {
    ++outer;
    (void)emit_empty_event("inner");
    unlisten_app_event(self);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) (void)emit_empty_event("outer");
    });
  }
  for (auto& t : threads) t.join();
  // The listener removed itself on its first call; racing emitters may have
  // snapshotted it before that.
  EXPECT_GE(outer.load(), 1);
  EXPECT_LE(outer.load(), 8);
  EXPECT_EQ(inner.load(), outer.load());
}

TEST(Events, a_throwing_listener_does_not_stop_the_others) {
  int second = 0;
  ScopedListener throwing("oauth-success", [](const std::string&) { throw std::runtime_error("bad"); });
  ScopedListener counting("oauth-success", [&](const std::string&) { ++second; });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(emit_empty_event("oauth-success").ok());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, 1);
}
