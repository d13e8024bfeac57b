// Which failed loads of the history mean damage (set it aside) and which may pass
// (leave it as it is): a file over the size cap is damage, since it stays so, and
// told apart from a file that is no history, so the user hears which it was.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "services/library/capture_history_store.h"
#include "unit/temp_dir.h"

using namespace pixtrove;
using pixtrove::testing::TempDir;
namespace fs = std::filesystem;

TEST(CaptureHistoryDamage, text_that_is_no_history_or_a_file_not_regular_is_damaged_and_one_over_the_cap_too_large) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::optional<HistoryDamage> damage;
  };
  const auto text = [](std::string content) {
    return [content](const fs::path& file) { std::ofstream(file, std::ios::binary) << content; };
  };
  const Case cases[] = {
      {"cut short", text(R"({"schemaVersion": 6, "entries": [)"), HistoryDamage::Damaged},
      {"not JSON", text(std::string("\0\1garbage", 9)), HistoryDamage::Damaged},
      {"not the history's shape", text(R"({"schemaVersion": "6", "entries": {}})"), HistoryDamage::Damaged},
      {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, HistoryDamage::Damaged},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, HistoryDamage::Damaged},
      {"over the size cap", [](const fs::path& f) {
         std::ofstream(f) << R"({"schemaVersion": 6, "entries": []})";
         fs::resize_file(f, 129ull << 20);
       }, HistoryDamage::TooLarge},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "capture-history.json";
    c.make(file);
    const auto loaded = load_capture_history(file);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(capture_history_damage(file, loaded.error()), c.damage) << c.what << ": " << loaded.error().message();
  }
  // No descriptor left: a sound history that cannot be opened just now.
  TempDir dir;
  const auto file = dir.write("capture-history.json", R"({"schemaVersion": 6, "entries": []})");
  struct rlimit saved {};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  const auto loaded = load_capture_history(file);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(capture_history_damage(file, loaded.error()), std::nullopt) << loaded.error().message();
}
