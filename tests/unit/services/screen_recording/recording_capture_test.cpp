#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/temp_dir.h"
#include "services/encoding/recording_finish.h"
#include "services/screen_recording/raw_video_matroska.h"
#include "services/encoding/ffmpeg_locator.h"
#include "services/screen_recording/recording_pipeline.h"
#include "services/screen_recording/video_capture.h"

namespace pixtrove {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

bool read_exactly(int fd, std::uint8_t* into, std::size_t bytes) {
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::read(fd, into + got, bytes - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t big_endian(const std::uint8_t* p, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Reads the capture's Matroska stream as the encoder would: the head as written,
// then clusters of one frame each; calls on_frame(time in µs, pixels) for every
// frame. False when the stream is not what the capture writes.
template <typename OnFrame>
bool read_timed_frames(int fd, FrameSize size, std::uint32_t fps, OnFrame&& on_frame) {
  const auto head = raw_video_matroska_head(size, fps);
  std::vector<std::uint8_t> got(head.size());
  if (!read_exactly(fd, got.data(), got.size()) || got != head) return false;
  const std::size_t frame_bytes = i420_frame_bytes(size);
  std::uint8_t cluster[12];
  std::vector<std::uint8_t> body;
  while (read_exactly(fd, cluster, sizeof cluster)) {
    if (big_endian(cluster, 4) != 0x1F43B675 || cluster[4] != 0x01) return false;
    body.resize(big_endian(cluster + 5, 7));
    if (body.size() < frame_bytes + 9 || !read_exactly(fd, body.data(), body.size())) return false;
    if (body[0] != 0xE7 || body[1] != 0x01) return false;
    const std::size_t time_bytes = big_endian(body.data() + 2, 7);
    if (body.size() != 9 + time_bytes + 13 + frame_bytes) return false;
    on_frame(big_endian(body.data() + 9, time_bytes), body.data() + body.size() - frame_bytes);
  }
  return true;
}

std::uint64_t tick_of(std::uint64_t time_us, std::uint32_t fps) {
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(time_us) * fps / 1e6));
}

TEST(RawVideoMatroska, read_by_ffmpeg_with_each_frames_time) {
  const FrameSize size{64, 48};
  const std::uint64_t ticks[] = {0, 1, 2, 7, 8, 29};
  std::vector<std::uint8_t> stream = raw_video_matroska_head(size, 30);
  for (std::uint64_t t : ticks) {
    const auto prefix = raw_video_matroska_frame_prefix(t, 30, i420_frame_bytes(size));
    stream.insert(stream.end(), prefix.begin(), prefix.end());
    stream.resize(stream.size() + i420_frame_bytes(size), static_cast<std::uint8_t>(16 + t));
  }
  testing::TempDir dir;
  const auto file = dir.write("timed.mkv", std::string(stream.begin(), stream.end()));
  auto ffmpeg = find_ffmpeg();
  ASSERT_TRUE(ffmpeg);
  auto probe = run_ffmpeg_output(ffmpeg->parent_path() / "ffprobe",
                                 {"-v", "error", "-show_entries", "stream=codec_name,pix_fmt,width,height,r_frame_rate:"
                                  "packet=pts_time", "-of", "csv=p=0", file.string()},
                                 std::chrono::seconds(20), true);
  ASSERT_TRUE(probe && probe->exit.success());
  const std::string out(probe->error_bytes.begin(), probe->error_bytes.end());
  EXPECT_NE(out.find("rawvideo,64,48,yuv420p,30/1"), std::string::npos) << out;
  EXPECT_NE(out.find("0.000000\n0.033333\n0.066667\n0.233333\n0.266667\n0.966667"), std::string::npos) << out;
}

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
// takes ~10 frames/s until half a second after the stop, then runs at full speed:
// the loop waits for buffers and sees the stop late, yet covers exactly the ticks
// up to it. Every tick is a frame of its own when asked for (the dashcam);
// otherwise the late repeats are left out and the frames' times say which ticks
// they stand for, the last tick always among them.
TEST(VideoCaptureOnDesktop, a_stop_seen_late_ends_the_video_at_the_stop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
  for (const bool every_tick : {false, true}) {
    SCOPED_TRACE(every_tick ? "every tick" : "late repeats left out");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto shared = std::make_shared<RecordingShared>();
    const FrameSize size{1280, 720};
    std::vector<std::uint64_t> ticks;
    bool well_formed = false;
    std::thread encoder([&] {
      well_formed = read_timed_frames(fds[0], size, 30, [&](std::uint64_t time_us, const std::uint8_t*) {
        ticks.push_back(tick_of(time_us, 30));
        const auto stop = shared->stop_requested();
        if (!stop || Clock::now() < *stop + 500ms) std::this_thread::sleep_for(100ms);
      });
      ::close(fds[0]);
    });
    std::thread capture(video_capture_loop, CaptureStart{shared, nullptr, 0, size, 30, fds[1], every_tick});
    for (int i = 0; i < 400 && !shared->first_frame_written.load(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(shared->first_frame_written.load());
    std::this_thread::sleep_for(1500ms);
    shared->request_stop();
    capture.join();
    encoder.join();

    const auto stats = last_video_capture_stats();
    const auto interval = FramePacer(30).interval();
    const std::uint64_t due =
        static_cast<std::uint64_t>((*shared->stop_requested() - *shared->first_frame()) / interval) + 1;
    EXPECT_TRUE(well_formed);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.size(), stats.frames);
    EXPECT_EQ(stats.ticks, due);
    EXPECT_EQ(shared->video_ticks.load(), due);
    EXPECT_EQ(ticks.front(), 0u);
    EXPECT_EQ(ticks.back(), due - 1) << "the video ends before the stop";
    EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()) &&
                std::adjacent_find(ticks.begin(), ticks.end()) == ticks.end())
        << "a tick written twice or out of order";
    EXPECT_GT(stats.late_repeats, 0u) << "the encoder was never behind";
    EXPECT_GT(stats.fresh_frames, 1u);
    EXPECT_EQ(stats.fresh_frames + stats.late_repeats, due);
    if (every_tick) {
      EXPECT_EQ(stats.frames, due);
    } else {
      // The fresh images, and repeats only where the first and the last four ticks
      // need them (a reordering encoder's length comes out right).
      EXPECT_GE(stats.frames, stats.fresh_frames);
      EXPECT_LT(stats.frames, due);
      ASSERT_GE(ticks.size(), 8u);
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(ticks[k], k);
        EXPECT_EQ(ticks[ticks.size() - 1 - k], due - 1 - k);
      }
    }
  }
}

// The capture into an encoder that stalls for a second (five frames at 200 ms) and
// then keeps pace. The queue holds at most its bound of frames (the dashcam's 16 MiB,
// a recording's 64 MiB), every tick still written for the dashcam, and once the
// stall is over the extra buffers are let go instead of being held for the rest of
// a recording that may run for hours. The stop comes once the encoder has been up
// to date for longer than a buffer may stand unused: a busy machine can take a
// while to work off the stall's backlog, and until then the buffers are in use.
TEST(VideoCaptureOnDesktop, frame_buffers_bounded_and_let_go_after_a_stall) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
  // A quarter of the screen's pixels, which still leaves the bounds at 8 and 24
  // frames, and half its rate: little enough work to keep pace with on a busy machine.
  const FrameSize size{640, 360};
  constexpr std::uint32_t kFps = 15;
  struct Case {
    bool every_tick;
    std::size_t most_buffers;
  };
  for (const Case c : {Case{true, 8}, Case{false, 24}}) {
    SCOPED_TRACE(c.every_tick ? "dashcam" : "recording");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto shared = std::make_shared<RecordingShared>();
    // Since when the frames read are under two ticks old, once the stall is over.
    std::mutex up_to_date_mutex;
    std::optional<Clock::time_point> up_to_date_since;
    std::thread encoder([&] {
      int frames = 0;
      read_timed_frames(fds[0], size, kFps, [&](std::uint64_t time_us, const std::uint8_t*) {
        if (++frames <= 5) {
          std::this_thread::sleep_for(200ms);
          return;
        }
        const auto now = Clock::now();
        const bool current = now - (*shared->first_frame() + std::chrono::microseconds(time_us)) <
                             FramePacer(kFps).interval() * 2;
        std::lock_guard lock(up_to_date_mutex);
        if (!current) {
          up_to_date_since.reset();
        } else if (!up_to_date_since) {
          up_to_date_since = now;
        }
      });
      ::close(fds[0]);
    });
    std::thread capture(video_capture_loop, CaptureStart{shared, nullptr, 0, size, kFps, fds[1], c.every_tick});
    for (int i = 0; i < 400 && !shared->first_frame_written.load(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(shared->first_frame_written.load());
    const auto give_up = Clock::now() + 60s;
    bool settled = false;
    while (!settled && Clock::now() < give_up) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(up_to_date_mutex);
      settled = up_to_date_since && Clock::now() - *up_to_date_since > 3s;
    }
    EXPECT_TRUE(settled) << "the encoder never caught up with the capture";
    shared->request_stop();
    capture.join();
    encoder.join();

    const auto stats = last_video_capture_stats();
    EXPECT_GE(stats.buffers_peak, 4u) << "the encoder was never behind";
    EXPECT_LE(stats.buffers_peak, c.most_buffers);
    EXPECT_LE(stats.buffers_kept, 3u) << "buffers of the stall still held";
    if (c.every_tick) {
      EXPECT_EQ(stats.frames, stats.ticks);
    }
  }
}

// The capture into an encoder process that reads nothing for longer than the
// input's stall bound: one that works meanwhile (as a niced encoder on a busy
// machine, busy with what it has) is waited for, and the stop's ticks all reach it;
// one that uses no CPU time either (hung) ends the recording as a dead one does.
TEST(VideoCaptureOnDesktop, a_quiet_encoder_is_gone_only_when_it_does_no_work) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
  struct Case {
    const char* name;
    const char* reader;  // a shell line reading the pipe as its standard input
    bool gone;
  };
  for (const Case c : {Case{"working", "while [ $SECONDS -lt 13 ]; do :; done; exec cat >/dev/null", false},
                       Case{"hung", "exec sleep 60", true}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(c.reader), nullptr};
    pid_t reader = -1;
    const int spawned = posix_spawn(&reader, "/bin/bash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    ASSERT_EQ(spawned, 0);

    auto shared = std::make_shared<RecordingShared>();
    auto channel = RecordingControlChannel::create();
    CaptureStart start{shared, channel, 0, FrameSize{640, 360}, 30, fds[1]};
    start.encoder_pid = reader;
    std::thread capture(video_capture_loop, start);
    for (int i = 0; i < 400 && !shared->first_frame_written.load(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(shared->first_frame_written.load());
    if (c.gone) {
      for (int i = 0; i < 1600 && !channel->encoder_ended(); ++i) std::this_thread::sleep_for(25ms);
      EXPECT_TRUE(channel->encoder_ended()) << "a hung encoder was waited for without end";
    } else {
      std::this_thread::sleep_for(1s);
    }
    shared->request_stop();
    capture.join();
    ::kill(reader, SIGKILL);
    int status = 0;
    ::waitpid(reader, &status, 0);

    if (!c.gone) {
      const auto due = static_cast<std::uint64_t>((*shared->stop_requested() - *shared->first_frame()) /
                                                  FramePacer(30).interval()) + 1;
      EXPECT_FALSE(channel->encoder_ended()) << "a working encoder counted as gone";
      EXPECT_EQ(shared->video_ticks.load(), due) << "the video ends before the stop";
      EXPECT_EQ(last_video_capture_stats().ticks, due);
    }
  }
}

// A window over the whole test screen, painted in greys 0, 1, 2 … each a little
// lighter than the one before, each noted with the instant before it was asked
// for. A frame's middle pixel says which grey it shows.
class GreyScreen {
 public:
  static constexpr int kGreys = 70;
  GreyScreen() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t win = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen_->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, 0, 0, screen_->width_in_pixels,
                      screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, win, 0, nullptr);
    win_ = win;
  }
  ~GreyScreen() { xcb_disconnect(c_); }
  bool ok() const { return win_ != 0; }

  // Returns once the server has it.
  void paint(int n) {
    {
      std::lock_guard lock(mutex_);
      asked_[n] = Clock::now();
    }
    const std::uint32_t colour = 0x010101u * static_cast<std::uint32_t>(20 + 3 * n);
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t all{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
    xcb_poly_fill_rectangle(c_, win_, gc_, 1, &all);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    painted_ = n + 1;
  }
  int painted() const { return painted_; }
  Clock::time_point asked(int n) const {
    std::lock_guard lock(mutex_);
    return asked_[n];
  }
  // The grey of a frame's middle pixel, -1 when it is none of those painted.
  int grey_of(const std::uint8_t* frame, FrameSize size) const {
    const int luma = frame[std::size_t{size.height / 2} * size.width + size.width / 2];
    // Grey to luma is 16 + 219/255 of it; the greys lie 3 apart, over 2.5 luma steps.
    const int n = static_cast<int>(std::lround(((luma - 16) * 255.0 / 219.0 - 20) / 3));
    return n >= 0 && n < painted_ ? n : -1;
  }

 private:
  xcb_connection_t* c_;
  const xcb_screen_t* screen_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_gcontext_t gc_ = 0;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> asked_ = std::vector<Clock::time_point>(kGreys, Clock::time_point::max());
  std::atomic<int> painted_{0};
};

// No frame shows a grey asked for after its tick ended: the grey reached the
// server before the grab's answer, so a frame that shows it stands for a tick
// that ended after that answer. Each frame shows a grey at least as new as the
// one before.
void expect_no_frame_after_its_tick(const GreyScreen& screen, const std::vector<std::pair<std::uint64_t, int>>& frames,
                                    Clock::time_point first) {
  const auto interval = FramePacer(30).interval();
  int newest = 0, late = 0;
  std::string first_late;
  for (const auto& [tick, n] : frames) {
    ASSERT_GE(n, 0) << "tick " << tick << " shows no grey that was painted";
    EXPECT_GE(n, newest) << "tick " << tick << " shows an older picture than the one before";
    newest = std::max(newest, n);
    if (screen.asked(n) >= first + interval * static_cast<Clock::rep>(tick + 1) && late++ == 0) {
      first_late = "tick " + std::to_string(tick) + " shows grey " + std::to_string(n);
    }
  }
  EXPECT_EQ(late, 0) << "frames showing a picture from after their tick, first: " << first_late;
}

// The screen turns a lighter grey every 50 ms; the capture feeds an encoder that
// takes three frames a second, so it soon waits for buffers and repeats images.
// An image grabbed late stands for the ticks from its grab on, never for the ticks
// before it.
TEST(VideoCaptureOnDesktop, a_frame_never_shows_what_came_after_its_tick) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
  GreyScreen screen;
  ASSERT_TRUE(screen.ok());
  std::atomic<bool> painting{true};
  screen.paint(0);
  std::thread painter([&] {
    for (int n = 1; n < GreyScreen::kGreys && painting; ++n) {
      std::this_thread::sleep_for(50ms);
      screen.paint(n);
    }
  });

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto shared = std::make_shared<RecordingShared>();
  const FrameSize size{1280, 720};
  std::vector<std::pair<std::uint64_t, int>> frames;  // each frame's tick and grey
  std::thread encoder([&] {
    read_timed_frames(fds[0], size, 30, [&](std::uint64_t time_us, const std::uint8_t* frame) {
      frames.emplace_back(tick_of(time_us, 30), screen.grey_of(frame, size));
      const auto stop = shared->stop_requested();
      if (!stop || Clock::now() < *stop + 300ms) std::this_thread::sleep_for(330ms);
    });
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

  const auto stats = last_video_capture_stats();
  ASSERT_EQ(frames.size(), stats.frames);
  EXPECT_GT(stats.late_repeats, stats.frames / 2) << "the encoder was never far behind";
  expect_no_frame_after_its_tick(screen, frames, *shared->first_frame());
  EXPECT_GT(frames.back().second, 20) << "the picture did not move";
}

// Grabs that begin only after their tick has ended, as a late wake-up makes them:
// before some grabs a hook waits out the tick it runs in and then paints a new
// grey, which the grab shows. Each such image stands for the ticks from the one it
// was taken in; the ticks before keep the image before it. A stop asked for in
// such a wait (seen late, with the image taken after the stop's tick) ends the
// video at the stop: every tick up to it a frame, the late image in none. When
// repeats are left out, a stop right after a late image still ends the video with
// its last four ticks as frames, the older image's repeats among them although
// that image's own frame was written long before.
TEST(VideoCaptureOnDesktop, a_grab_late_for_its_tick_stands_for_the_ticks_after_it) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
  constexpr int kLateGrabs = 8;
  struct Case {
    const char* name;
    bool every_tick;
    int stop_in_grab;     // the late grab whose wait asks for the stop; 0: none
    int stop_after_grab;  // the late grab whose next grab asks for it; 0: none
    int ticks_late;       // how far past its tick's end a late grab waits
  };
  for (const Case c : {Case{"late wake-ups", true, 0, 0, 0}, Case{"a stop seen late", true, 5, 0, 0},
                       Case{"a stop right after a late image, repeats left out", false, 0, 3, 3}}) {
    SCOPED_TRACE(c.name);
    GreyScreen screen;
    ASSERT_TRUE(screen.ok());
    screen.paint(0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto shared = std::make_shared<RecordingShared>();
    const auto interval = FramePacer(30).interval();
    int grabs = 0, last_late_grab = 0;
    std::atomic<int> late_grabs{0};
    CaptureStart start{shared, nullptr, 0, FrameSize{1280, 720}, 30, fds[1], c.every_tick};
    start.before_grab = [&] {
      const auto first = shared->first_frame();
      if (!first || shared->stop_requested()) return;
      ++grabs;
      if (c.stop_after_grab != 0 && late_grabs == c.stop_after_grab && grabs == last_late_grab + 1) {
        shared->request_stop();
        return;
      }
      if (grabs % 3 != 0 || late_grabs == kLateGrabs) return;
      const int n = ++late_grabs;
      last_late_grab = grabs;
      if (n == c.stop_in_grab) shared->request_stop();
      const auto ticks_in = static_cast<Clock::rep>((Clock::now() - *first) / interval);
      std::this_thread::sleep_until(*first + interval * (ticks_in + 1 + c.ticks_late) + 1ms);
      screen.paint(n);
    };
    std::vector<std::pair<std::uint64_t, int>> frames;
    std::atomic<int> newest_seen{0};
    std::thread encoder([&] {
      read_timed_frames(fds[0], start.output, 30, [&](std::uint64_t time_us, const std::uint8_t* frame) {
        frames.emplace_back(tick_of(time_us, 30), screen.grey_of(frame, start.output));
        newest_seen = std::max(newest_seen.load(), frames.back().second);
      });
      ::close(fds[0]);
    });
    std::thread capture(video_capture_loop, start);
    // Until the last late image is in the video (or the hook stopped it).
    for (int i = 0; i < 2400 && newest_seen < kLateGrabs && !shared->stop_requested(); ++i) {
      std::this_thread::sleep_for(25ms);
    }
    shared->request_stop();
    capture.join();
    encoder.join();

    const auto stats = last_video_capture_stats();
    const auto first = *shared->first_frame();
    const std::uint64_t due = static_cast<std::uint64_t>((*shared->stop_requested() - first) / interval) + 1;
    std::string seen;
    for (const auto& f : frames) seen += " " + std::to_string(f.first) + ":" + std::to_string(f.second);
    SCOPED_TRACE("tick:grey" + seen + " due " + std::to_string(due));
    if (c.every_tick) {
      ASSERT_EQ(frames.size(), due) << "every tick a frame, up to the stop's";
      for (std::size_t k = 0; k < frames.size(); ++k) ASSERT_EQ(frames[k].first, k);
    } else {
      ASSERT_GE(frames.size(), 8u);
      EXPECT_LT(frames.size(), due) << "the late repeats were written";
      for (std::size_t k = 1; k < frames.size(); ++k) {
        ASSERT_LT(frames[k - 1].first, frames[k].first) << "a tick written twice or out of order";
      }
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(frames[k].first, k);
        EXPECT_EQ(frames[frames.size() - 1 - k].first, due - 1 - k) << "one of the last four ticks is no frame";
      }
    }
    EXPECT_EQ(stats.ticks, due);
    EXPECT_EQ(stats.fresh_frames + stats.late_repeats, due);
    expect_no_frame_after_its_tick(screen, frames, first);
    std::vector<bool> shown(kLateGrabs + 1);
    for (const auto& f : frames) {
      if (f.second >= 0) shown[f.second] = true;
    }
    if (c.stop_after_grab != 0) {
      ASSERT_EQ(late_grabs.load(), c.stop_after_grab);
      for (int n = 1; n <= c.stop_after_grab; ++n) EXPECT_TRUE(shown[n]) << "late image " << n << " left out";
    } else if (c.stop_in_grab == 0) {
      EXPECT_EQ(late_grabs.load(), kLateGrabs);
      for (int n = 1; n <= kLateGrabs; ++n) EXPECT_TRUE(shown[n]) << "late image " << n << " left out";
    } else {
      ASSERT_EQ(late_grabs.load(), c.stop_in_grab);
      EXPECT_FALSE(shown[c.stop_in_grab]) << "the image taken after the stop is in the video";
      EXPECT_TRUE(shown[c.stop_in_grab - 1]);
    }
  }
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
