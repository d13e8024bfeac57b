// The capture sounds' stream against the test desktop's PulseAudio: a
// stream plays to the end before it returns unless it is stopped, and without a
// server opening fails at once instead of waiting.
#include "platform/sound_output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "unit/platform/pcm_tone.h"

namespace pixtrove::platform {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string tone(std::uint32_t rate, double seconds) { return pixtrove::testing::pcm_tone(rate, seconds, 440); }

TEST(PulseSoundStream, plays_to_the_end_before_it_returns) {
  if (!std::getenv("PULSE_RUNTIME_PATH")) GTEST_SKIP() << "no test sound server";
  const std::string pcm = tone(44100, 0.3);
  const PcmSound sound{1, 44100, 16, pcm};
  EXPECT_EQ(sound.duration().count(), 300);
  auto stream = PulseSoundStream::open(sound, "test tone");
  ASSERT_TRUE(stream) << stream.error().message();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*stream)->play_to_end(pcm, {}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(PulseSoundStream, a_stop_ends_the_stream_before_its_sound_has_played) {
  if (!std::getenv("PULSE_RUNTIME_PATH")) GTEST_SKIP() << "no test sound server";
  const std::string pcm = tone(44100, 5);
  const PcmSound sound{1, 44100, 16, pcm};
  auto stream = PulseSoundStream::open(sound, "test tone");
  ASSERT_TRUE(stream) << stream.error().message();
  std::stop_source stop;
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*stream)->play_to_end(pcm, stop.get_token()));
  quit.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the stream played on to its end";
}

TEST(PulseSoundStream, without_a_server_opening_fails) {
  ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/pixtrove-test/native");
  const std::string pcm = tone(8000, 0.01);
  auto stream = PulseSoundStream::open(PcmSound{1, 8000, 16, pcm}, "test tone");
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().message().empty());
}

TEST(PulseSoundStream, refuses_formats_it_cannot_play) {
  const std::string pcm(12, '\0');
  for (const PcmSound& bad : {PcmSound{1, 8000, 12, pcm}, PcmSound{0, 8000, 16, pcm}, PcmSound{300, 8000, 16, pcm}}) {
    EXPECT_FALSE(PulseSoundStream::open(bad, "test"));
  }
}

}  // namespace
}  // namespace pixtrove::platform
