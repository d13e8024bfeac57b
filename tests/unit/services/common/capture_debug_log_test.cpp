#include "services/common/capture_debug_log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/events.h"

namespace pixtrove {
namespace {

struct Heard {
  std::vector<nlohmann::json> payloads;
  int id = listen_app_event("capture-debug-log", [this](const std::string& text) {
    payloads.push_back(nlohmann::json::parse(text));
  });
  ~Heard() { unlisten_app_event(id); }
};

// Invalid bytes (a lone continuation byte, a cut sequence, an overlong form) in any
// of the texts reach the page as replacement characters instead of throwing.
TEST(CaptureDebugLog, invalid_utf8_anywhere_is_replaced_never_thrown) {
  const std::string bad = std::string("path \x80/\xE2\x82/\xC0\xAF", 12);
  Heard heard;
  EXPECT_NO_THROW(capture_debug_log(bad, bad));
  EXPECT_NO_THROW(capture_debug_log("save", "write failed", nlohmann::json{{"path", bad}, {"list", {bad, 1}}}));
  EXPECT_NO_THROW(capture_debug_log("save", "raw string detail", nlohmann::json(bad)));
  ASSERT_EQ(heard.payloads.size(), 3u);
  EXPECT_EQ(heard.payloads[0]["detail"], nullptr);
  EXPECT_NE(heard.payloads[0]["stage"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
  const auto path = heard.payloads[1]["detail"]["path"].get<std::string>();
  EXPECT_EQ(path.rfind("path ", 0), 0u);
  EXPECT_NE(path.find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(heard.payloads[1]["message"], "write failed");
  EXPECT_TRUE(heard.payloads[2]["detail"].is_string());
}

}  // namespace
}  // namespace pixtrove
