// The first way of the capture sounds against the test desktop's PulseAudio: a stop
// ends a playing sink at once, as the quit needs, and tells whoever waits for it.
#include "platform/sound_output.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "unit/platform/pcm_tone.h"

namespace pixtrove::platform {
namespace {

std::string tone(std::uint32_t rate, double seconds) { return pixtrove::testing::pcm_tone(rate, seconds, 660); }

TEST(QtSoundOutput, a_stop_ends_a_playing_sink_and_counts_as_heard) {
  if (!std::getenv("PULSE_RUNTIME_PATH")) GTEST_SKIP() << "no test sound server";
  static int argc = 1;
  static char name[] = "unit_platform";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  const std::string pcm = tone(44100, 5);
  const PcmSound sound{1, 44100, 16, pcm};
  std::stop_source stop;
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  bool heard = false;
  const auto start = std::chrono::steady_clock::now();
  const auto failure = play_sound_multimedia(sound, [&] { heard = true; }, stop.get_token());
  quit.join();
  ASSERT_FALSE(failure) << failure->reason;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the sink played on to its end";
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace pixtrove::platform
