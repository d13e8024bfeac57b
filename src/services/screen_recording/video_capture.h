#pragma once
// The recorder's capture thread: grabs one monitor at the planned frame rate,
// scales each grab to the output size as I420 and writes it, with its tick's
// time, to the encoder's input. Every tick is accounted for, also when grabbing or
// writing falls behind (an image stands only for the ticks from the one its pixels
// came in, the ticks before keep the newest image grabbed by their time),
// so the video lasts rate × recorded time and the picture never runs ahead of the
// sound; a tick that would only repeat an image for lateness is written only when
// every tick must be.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "services/encoding/recording_plan.h"
#include "services/encoding/recording_session.h"

namespace pixtrove {

// The tick grid of a recording: tick k is due at start + k × interval.
class FramePacer {
 public:
  using Clock = RecordingClock;
  explicit FramePacer(std::uint32_t fps);
  void start(Clock::time_point at);
  bool started() const { return started_; }
  // Ticks that are due by `now` and not written yet.
  std::uint64_t owed(Clock::time_point now) const;
  // The tick whose interval holds `at` (0 before the start).
  std::uint64_t tick_at(Clock::time_point at) const;
  void wrote(std::uint64_t ticks) { written_ += ticks; }
  std::uint64_t written() const { return written_; }
  Clock::time_point next_due() const;
  Clock::duration interval() const { return interval_; }

 private:
  Clock::duration interval_;
  Clock::time_point start_{};
  std::uint64_t written_ = 0;
  bool started_ = false;
};

struct CaptureStart {
  std::shared_ptr<RecordingShared> shared;
  std::shared_ptr<RecordingControlChannel> channel;  // woken when the encoder stops taking frames
  std::size_t display_index = 0;
  FrameSize output;
  std::uint32_t fps = 30;
  int encoder_input = -1;  // owned: closed when the loop ends
  // Late repeats written as frames of their own (a constant frame rate); else the
  // image before them lasts until the next one's time.
  bool every_tick = false;
  // Run on the capture thread right before each grab; tests use it to stand in
  // for a late wake-up or a stop that comes while a grab is under way.
  std::function<void()> before_grab{};
  // The encoder's process, read by the input's stall check; 0 when it is none (a
  // quiet input then counts as a stopped encoder).
  pid_t encoder_pid = 0;
};

// Bytes of one I420 frame of the output size.
std::uint64_t i420_frame_bytes(FrameSize size);

// The thread body; returns when stopped or the encoder is gone.
void video_capture_loop(CaptureStart start);

// Seconds one part of the capture took, summed over a recording: on the wall clock
// and on its thread's own CPU clock.
struct CaptureStageTime {
  double wall = 0;
  double cpu = 0;
};

// What the last ended capture wrote (benchmarks and logs).
struct VideoCaptureStats {
  std::uint64_t frames = 0;        // written to the encoder
  std::uint64_t ticks = 0;         // the time the frames cover, in ticks
  std::uint64_t fresh_frames = 0;  // each from a grab of its own
  std::uint64_t late_repeats = 0;  // ticks filled with an older image because the loop fell behind
  std::uint64_t failed_grabs = 0;
  CaptureStageTime grab;         // the server's answer to a grab
  CaptureStageTime convert;      // to I420 at the output size
  CaptureStageTime buffer_wait;  // for a free frame buffer (the encoder behind)
  CaptureStageTime write;        // into the encoder's input, on the writer thread
  std::size_t buffers_peak = 0;  // frame buffers held at once, at most
  std::size_t buffers_kept = 0;  // of them still held at the end
};
VideoCaptureStats last_video_capture_stats();

}  // namespace pixtrove
