/*
 * Checks the decisions made before and during a recording. Settings are turned into an export plan
 * whose codecs suit the container and whose rates lie in range, and the output size and clip
 * length are derived from them. The session state is compared as exact JSON text. The control
 * channel is then driven through its outcomes: queued codes, a deadline, the end of the encoder,
 * and the loss of the last sender.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "services/encoding/recording_plan.h"
#include "services/encoding/recording_session.h"

namespace pixtrove {
namespace {

// Sets just the fields that the codec choice depends on; the rest keep their defaults.
VideoSettings section(std::string container, std::string codec, std::string audio_codec) {
  VideoSettings s;
  s.recordVideoContainer = std::move(container);
  s.recordVideoCodec = std::move(codec);
  s.audio.codec = std::move(audio_codec);
  return s;
}

TEST(RecordingPlan, normalises_codecs_by_container) {
  // In these cases MOV and MP4 end up with H.264 and AAC whatever was asked, and WebM swaps H.264
  // for VP9 and its sound for Opus. Matroska keeps the choice as given.
  struct Case {
    const char* container;
    const char* codec;
    const char* audio;
    const char* plan_codec;
    const char* plan_audio;
  } cases[] = {
      {"mov", "vp9", "aac", "h264", "aac"},   {"mp4", "vp8", "opus", "h264", "aac"},
      {"webm", "h264", "pcm", "vp9", "opus"}, {"mkv", "vp8", "pcm", "vp8", "pcm"},
      {"mp4", "h264", "pcm", "h264", "aac"},  {"mkv", "h264", "opus", "h264", "opus"},
      // WebM takes no AAC: its sound is Opus.
      {"webm", "vp8", "aac", "vp8", "opus"},
  };
  for (const auto& c : cases) {
    const auto plan = VideoExportPlan::from_settings(section(c.container, c.codec, c.audio));
    EXPECT_EQ(plan.videoCodec, c.plan_codec) << c.container << " " << c.codec;
    EXPECT_EQ(plan.codec, c.plan_audio) << c.container << " " << c.audio;
    EXPECT_EQ(plan.container, c.container);
  }
}

TEST(RecordingPlan, clamps_rates_out_of_range) {
  struct Case {
    // Bitrates are clamped to 500–100000 for video and 32–512 for audio. Sample rate and frame
    // rate are not clamped but replaced when unsupported: 22050 becomes 48000 and 17 becomes 30.
    std::uint32_t video, audio, rate, fps;
    std::uint32_t want_video, want_audio, want_rate, want_fps;
  } cases[] = {
      {0, 8, 22050, 17, 500, 32, 48000, 30},
      {250000, 1000, 44100, 60, 100000, 512, 44100, 60},
      {8000, 128, 48000, 24, 8000, 128, 48000, 24},
  };
  for (const auto& c : cases) {
    VideoSettings s;
    s.recordVideoBitrateKbps = c.video;
    s.audio.bitrateKbps = c.audio;
    s.audio.sampleRateHz = c.rate;
    s.recordVideoFps = c.fps;
    const auto plan = VideoExportPlan::from_settings(s);
    EXPECT_EQ(plan.videoBitrateKbps, c.want_video);
    EXPECT_EQ(plan.bitrateKbps, c.want_audio);
    EXPECT_EQ(plan.sampleRateHz, c.want_rate);
    EXPECT_EQ(plan.fps, c.want_fps);
  }
}

TEST(RecordingPlan, output_size_fits_the_preset_box) {
  struct Case {
    // The picture is shrunk to fit the box with its shape kept, and never enlarged: 3440x1440 in
    // 1920x1080 scales to a height of 803.7, which gives 804. Sides are even and at least 2, so
    // 1365x767 loses one pixel each way and an empty size becomes 2x2. A preset that is not known
    // leaves the size alone.
    std::uint32_t w, h;
    const char* preset;
    FrameSize want;
  } cases[] = {
      {3440, 1440, "1080p", {1920, 804}}, {2560, 1600, "1080p", {1728, 1080}}, {5120, 1440, "1440p", {2560, 720}},
      {1366, 768, "720p", {1280, 720}},   {1920, 1080, "2160p", {1920, 1080}}, {1365, 767, "native", {1364, 766}},
      {1, 1, "native", {2, 2}},           {0, 0, "1080p", {2, 2}},             {1280, 720, "unknown", {1280, 720}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording_output_size(c.w, c.h, c.preset), c.want) << c.w << "x" << c.h << " " << c.preset;
  }
}

TEST(RecordingPlan, clip_length_from_amount_and_unit) {
  // An amount of zero counts as one. The largest amount in hours gives 15461882262000 seconds, so
  // the product must be computed in 64 bits.
  struct Case {
    std::uint32_t amount;
    const char* unit;
    std::uint64_t seconds;
  } cases[] = {{30, "seconds", 30}, {0, "seconds", 1}, {2, "minutes", 120}, {1, "hours", 3600},
               {4294967295u, "hours", 4294967295ull * 3600}};
  for (const auto& c : cases) {
    VideoSettings s;
    s.recordClipDurationAmount = c.amount;
    s.recordClipDurationUnit = c.unit;
    EXPECT_EQ(clip_length_seconds(s), c.seconds) << c.amount << " " << c.unit;
  }
}

TEST(RecordingSessionState, serialises_in_order_with_a_floating_deadline) {
  EXPECT_EQ(serialize_video_session_state(false, false, std::nullopt, false),
            R"({"active":false,"dashcamMode":false,"deadlineMs":null,"useMainWindowRecordingHud":false})");
  EXPECT_EQ(serialize_video_session_state(true, false, 30000.0, true),
            R"({"active":true,"dashcamMode":false,"deadlineMs":30000.0,"useMainWindowRecordingHud":true})");
  // JSON has no way to write infinity or NaN, so such a deadline must come out as null to keep the
  // text parseable.
  EXPECT_EQ(serialize_video_session_state(true, false, std::numeric_limits<double>::infinity(), true),
            R"({"active":true,"dashcamMode":false,"deadlineMs":null,"useMainWindowRecordingHud":true})");
  EXPECT_EQ(serialize_video_session_state(true, false, std::nan(""), false),
            R"({"active":true,"dashcamMode":false,"deadlineMs":null,"useMainWindowRecordingHud":false})");
}

TEST(RecordingControl, codes_in_order_then_closed_when_every_sender_is_gone) {
  auto channel = RecordingControlChannel::create();
  {
    RecordingControlSender sender = channel->make_sender();
    // The copy counts as a sender of its own. Both are destroyed at the end of this block, which
    // is what makes the last wait return Closed rather than block forever.
    RecordingControlSender copy = sender;
    copy(1);  // unused code: passed over
    copy(2);
    sender(0);
    EXPECT_EQ(channel->wait(std::nullopt), ControlOutcome::StopDashcam);
    EXPECT_EQ(channel->wait(std::nullopt), ControlOutcome::Stop);
    // The queue is empty but the senders are still alive, so just the time limit can end this
    // wait.
    EXPECT_EQ(channel->wait(RecordingClock::now() + std::chrono::milliseconds(20)), ControlOutcome::Deadline);
  }
  EXPECT_EQ(channel->wait(std::nullopt), ControlOutcome::Closed);
}

TEST(RecordingControl, encoder_end_wakes_the_waiting_task) {
  auto channel = RecordingControlChannel::create();
  auto sender = channel->make_sender();
  std::thread capture([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    channel->notify_encoder_ended();
  });
  // The thirty seconds are a safety net: a lost wake-up then fails as Deadline instead of hanging
  // the test.
  EXPECT_EQ(channel->wait(RecordingClock::now() + std::chrono::seconds(30)), ControlOutcome::EncoderEnded);
  // Needed before the thread object goes away, since destroying a joinable std::thread ends the
  // program.
  capture.join();
  sender(3);  // a queued code still comes first
  EXPECT_EQ(channel->wait(std::nullopt), ControlOutcome::Shutdown);
}

}  // namespace
}  // namespace pixtrove
