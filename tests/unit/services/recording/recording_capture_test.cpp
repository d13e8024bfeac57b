#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "unit/temp_dir.h"
#include "services/video/recording_finish.h"
#include "services/recording/recording_pipeline.h"
#include "services/recording/video_capture.h"

namespace pixtrove {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

TEST(FramePacer, every_tick_is_owed_once_also_when_late) {
  FramePacer pacer(30);
  const Clock::time_point t0{};
  EXPECT_EQ(pacer.owed(t0), 0u);  // not started
  pacer.start(t0);
  struct Step {
    std::chrono::microseconds at;
    std::uint64_t owed;  // then written
  } steps[] = {
      {0us, 1},        // tick 0 at once
      {20'000us, 0},   // before tick 1
      {33'334us, 1},   // tick 1
      {150'000us, 3},  // ticks 2, 3, 4 owed after a stall: none skipped
      {166'667us, 1},  // tick 5
      {166'700us, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(pacer.owed(t0 + s.at), s.owed) << s.at.count();
    pacer.wrote(pacer.owed(t0 + s.at));
  }
  EXPECT_EQ(pacer.written(), 6u);
  EXPECT_EQ(pacer.next_due(), t0 + pacer.interval() * 6);
  // Ten seconds at 30 fps: ticks 0 … 300 are due at the tenth second.
  EXPECT_EQ(pacer.owed(t0 + 10s) + pacer.written(), 301u);
  FramePacer zero(0);
  EXPECT_EQ(zero.interval(), std::chrono::duration_cast<Clock::duration>(1s));
}

// The capture of the real test screen (monitor A, 1280x720) into an encoder that
// reads at a third of the frame rate until half a second after the stop, then at
// full speed: the loop waits for buffers and sees the stop late, yet owes exactly
// the ticks up to it.
TEST(VideoCaptureOnDesktop, a_stop_seen_late_ends_the_video_at_the_stop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto shared = std::make_shared<RecordingShared>();
  const FrameSize size{1280, 720};
  const std::uint64_t frame_bytes = i420_frame_bytes(size);
  std::atomic<std::uint64_t> read_bytes{0};
  std::thread encoder([&] {
    std::vector<char> chunk(64 << 10);
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
      if (n <= 0) break;
      read_bytes += static_cast<std::uint64_t>(n);
      // ~21 reads a frame: ~10 frames/s, until well after the stop.
      const auto stop = shared->stop_requested();
      if (!stop || Clock::now() < *stop + 500ms) std::this_thread::sleep_for(5ms);
    }
    ::close(fds[0]);
  });
  std::thread capture(video_capture_loop, CaptureStart{shared, nullptr, 0, size, 30, fds[1]});
  for (int i = 0; i < 400 && !shared->first_frame_written.load(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(shared->first_frame_written.load());
  std::this_thread::sleep_for(1500ms);
  shared->request_stop();
  capture.join();
  encoder.join();

  const auto stats = last_video_capture_stats();
  const auto interval = FramePacer(30).interval();
  const std::uint64_t due = static_cast<std::uint64_t>((*shared->stop_requested() - *shared->first_frame()) / interval) + 1;
  EXPECT_EQ(read_bytes.load(), due * frame_bytes);
  EXPECT_EQ(stats.frames, due);
  EXPECT_GT(stats.late_repeats, 0u) << "the encoder was never behind";
  EXPECT_GT(stats.fresh_frames, 1u);
}

// A window over the test screen turns a lighter grey every 50 ms, each grey noted
// with the instant before it was asked for; the capture feeds an encoder that takes
// three frames a second, so it soon waits for buffers and repeats images. No frame
// may show a grey that was asked for after its tick's interval (plus scheduling
// slack): an image grabbed late stands for the ticks from its grab on, never for
// the ticks before it.
TEST(VideoCaptureOnDesktop, a_frame_never_shows_what_came_after_its_tick) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  constexpr int kGreys = 70;
  auto grey = [](int n) { return 20 + 3 * n; };
  std::vector<Clock::time_point> asked(kGreys, Clock::time_point::max());
  std::mutex asked_mutex;
  std::atomic<bool> painting{true};
  std::atomic<int> painted{0};
  auto paint = [&](int n) {
    {
      std::lock_guard lock(asked_mutex);
      asked[n] = Clock::now();
    }
    const std::uint32_t colour = 0x010101u * static_cast<std::uint32_t>(grey(n));
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    xcb_poly_fill_rectangle(c, win, gc, 1, &all);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has it
    painted = n + 1;
  };
  paint(0);
  std::thread painter([&] {
    for (int n = 1; n < kGreys && painting; ++n) {
      std::this_thread::sleep_for(50ms);
      paint(n);
    }
  });

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto shared = std::make_shared<RecordingShared>();
  const FrameSize size{1280, 720};
  const std::uint64_t frame_bytes = i420_frame_bytes(size);
  std::vector<int> lumas;  // the middle pixel of every frame
  std::thread encoder([&] {
    std::vector<std::uint8_t> frame(frame_bytes);
    for (;;) {
      std::size_t got = 0;
      while (got < frame.size()) {
        const ssize_t n = ::read(fds[0], frame.data() + got, frame.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < frame.size()) break;
      lumas.push_back(frame[std::size_t{size.height / 2} * size.width + size.width / 2]);
      const auto stop = shared->stop_requested();
      if (!stop || Clock::now() < *stop + 300ms) std::this_thread::sleep_for(330ms);
    }
    ::close(fds[0]);
  });
  std::thread capture(video_capture_loop, CaptureStart{shared, nullptr, 0, size, 30, fds[1]});
  for (int i = 0; i < 400 && !shared->first_frame_written.load(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(shared->first_frame_written.load());
  std::this_thread::sleep_for(2500ms);
  shared->request_stop();
  capture.join();
  encoder.join();
  painting = false;
  painter.join();
  xcb_disconnect(c);

  const auto stats = last_video_capture_stats();
  ASSERT_EQ(lumas.size(), stats.frames);
  EXPECT_GT(stats.late_repeats, stats.frames / 2) << "the encoder was never far behind";
  const auto first = *shared->first_frame();
  const auto interval = FramePacer(30).interval();
  int newest = 0, late = 0;
  for (std::size_t k = 0; k < lumas.size(); ++k) {
    // Grey to luma is 16 + 219/255 of it; the greys lie 3 apart, over 2.5 luma steps.
    const int n = static_cast<int>(std::lround(((lumas[k] - 16) * 255.0 / 219.0 - 20) / 3));
    ASSERT_TRUE(n >= 0 && n < painted) << "frame " << k << " luma " << lumas[k];
    EXPECT_GE(n, newest) << "frame " << k << " shows an older picture than the one before";
    newest = std::max(newest, n);
    if (asked[n] > first + interval * static_cast<Clock::rep>(k + 1) + 100ms) ++late;
  }
  EXPECT_EQ(late, 0) << "frames showing a picture from after their tick";
  EXPECT_GT(newest, 20) << "the picture did not move";
}

TEST(RecordingDisplay, chosen_by_id_else_primary_else_first) {
  using platform::Display;
  const std::vector<Display> displays = {
      {1280, 0, 1024, 768, false, "B"},
      {0, 0, 1280, 720, true, "A"},
      {-1920, 0, 1920, 1080, false, "C"},
  };
  const auto id_b = static_cast<std::int64_t>(display_identifier(1280, 0, 1024, 768));
  EXPECT_EQ(choose_recording_display(displays, id_b), 0u);
  EXPECT_EQ(choose_recording_display(displays, std::nullopt), 1u);
  EXPECT_EQ(choose_recording_display(displays, 12345), 1u);  // no longer connected: the primary
  std::vector<Display> none_primary = displays;
  none_primary[1].primary = false;
  EXPECT_EQ(choose_recording_display(none_primary, std::nullopt), 2u);  // leftmost
  EXPECT_EQ(choose_recording_display(std::vector<Display>{}, std::nullopt), 0u);
  // A list that could not be read: display 0, whatever the setting names.
  const Result<std::vector<Display>> unread = AppError::capture_failed("cannot open display");
  const auto id_c = static_cast<std::int64_t>(display_identifier(-1920, 0, 1920, 1080));
  EXPECT_EQ(choose_recording_display(unread, std::nullopt), 0u);
  EXPECT_EQ(choose_recording_display(unread, id_c), 0u);
  EXPECT_EQ(choose_recording_display(Result<std::vector<Display>>(displays), id_c), 2u);
  EXPECT_EQ(display_identifier(0, 0, 1920, 1080) >> 63, 0u);
}

TEST(RecordingPadding, pcm_padded_with_silence_or_cut_to_the_video) {
  testing::TempDir dir;
  const auto pcm = dir.write("audio.pcm", std::string(1000, '\x7f'));
  ASSERT_TRUE(fit_pcm_length(pcm, 1600).ok());
  const std::string padded = testing::read_all(pcm);
  ASSERT_EQ(padded.size(), 1600u);
  EXPECT_EQ(padded.substr(0, 1000), std::string(1000, '\x7f'));
  EXPECT_EQ(padded.substr(1000), std::string(600, '\0'));
  ASSERT_TRUE(fit_pcm_length(pcm, 400).ok());
  EXPECT_EQ(file_size_or_zero(pcm), 400u);
  EXPECT_FALSE(fit_pcm_length(dir.path() / "missing.pcm", 4).ok());  // never created
  EXPECT_EQ(file_size_or_zero(dir.path() / "missing.pcm"), 0u);
}

}  // namespace
}  // namespace pixtrove
