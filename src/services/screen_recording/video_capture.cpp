#include "services/screen_recording/video_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "core/logging.h"
#include "services/screen_recording/i420_convert.h"
#include "services/screen_recording/raw_video_matroska.h"
#include "platform/process_identity.h"
#include "platform/screen_grab.h"

namespace pixtrove {
namespace {

constexpr const char* kTarget = "pixtrove::video";
constexpr auto kSleepSlice = std::chrono::milliseconds(16);
constexpr auto kLayoutCheck = std::chrono::seconds(1);
// An encoder that takes no byte for this long, and uses no CPU time meanwhile,
// counts as gone.
constexpr auto kEncoderStall = std::chrono::seconds(10);
// An encoder that reorders frames (B-frames) times the file by decoding order, so
// its length comes out right only when the first and the last few frames lie one
// tick apart: these ticks are always frames of their own.
constexpr std::uint64_t kEdgeTicks = 4;

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class StageTimer {
 public:
  explicit StageTimer(CaptureStageTime& into) : into_(into), wall_(RecordingClock::now()), cpu_(thread_cpu_seconds()) {}
  ~StageTimer() {
    into_.wall += std::chrono::duration<double>(RecordingClock::now() - wall_).count();
    into_.cpu += thread_cpu_seconds() - cpu_;
  }

 private:
  CaptureStageTime& into_;
  RecordingClock::time_point wall_;
  double cpu_;
};

// One monitor of the grab layer, converted to I420 at the planned size straight
// from the server's pixels. A layout change is picked up by looking at the display
// list again, and the source is re-opened at its new size, scaled to the same
// planned size.
class FrameSource {
 public:
  FrameSource(std::unique_ptr<platform::ScreenGrabber> grabber, std::size_t index, FrameSize output)
      : grabber_(std::move(grabber)), index_(index), output_(output) {}
  ~FrameSource() { sws_freeContext(scaler_); }

  Status refresh_layout() {
    auto displays = grabber_->displays();
    if (!displays) return displays.error();
    if (index_ >= displays->size()) {
      return AppError::capture_failed("Display " + std::to_string(index_) + " not found");
    }
    const platform::Display& d = (*displays)[index_];
    if (opened_ && d.x == rect_.x && d.y == rect_.y && d.width == rect_.width && d.height == rect_.height) {
      return Status::success();
    }
    if (opened_) log::warn(kTarget, "video capturer: display {} changed to {}x{}; re-opening", index_, d.width, d.height);
    rect_ = d;
    opened_ = false;
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    // At the output size the one-pass conversion reads the grab itself; any other
    // size goes through the scaler, also straight from the grab.
    if (d.width != output_.width || d.height != output_.height) {
      scaler_ = sws_getContext(static_cast<int>(d.width), static_cast<int>(d.height), AV_PIX_FMT_BGR0,
                               static_cast<int>(output_.width), static_cast<int>(output_.height), AV_PIX_FMT_YUV420P,
                               SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (!scaler_) return AppError::capture_failed("no converter for this frame size");
    }
    opened_ = true;
    return Status::success();
  }

  // A fresh grab, as I420 at the output size, into `frame`; `taken`: when the
  // server's answer had come, so the image shows nothing later than that.
  Status grab(std::uint8_t* frame, RecordingClock::time_point& taken, CaptureStageTime& grab_time,
              CaptureStageTime& convert_time) {
    if (!opened_) {
      if (Status s = refresh_layout(); !s) return s;
    }
    Result<platform::ServerPixels> pixels = [&] {
      StageTimer timer(grab_time);
      return grabber_->grab_server_pixels(rect_.x, rect_.y, rect_.width, rect_.height);
    }();
    if (!pixels) return pixels.error();
    taken = RecordingClock::now();
    StageTimer timer(convert_time);
    const std::size_t luma = std::size_t{output_.width} * output_.height;
    const I420Planes planes{frame, frame + luma, frame + luma + luma / 4};
    if (!scaler_) {
      bgrx_to_i420(pixels->data, pixels->pitch, output_.width, output_.height, planes);
      return Status::success();
    }
    const std::uint8_t* src[1] = {pixels->data};
    const int src_stride[1] = {static_cast<int>(pixels->pitch)};
    std::uint8_t* dst[3] = {planes.y, planes.u, planes.v};
    const int dst_stride[3] = {static_cast<int>(output_.width), static_cast<int>(output_.width / 2),
                               static_cast<int>(output_.width / 2)};
    sws_scale(scaler_, src, src_stride, 0, static_cast<int>(rect_.height), dst, dst_stride);
    return Status::success();
  }

 private:
  std::unique_ptr<platform::ScreenGrabber> grabber_;
  std::size_t index_;
  FrameSize output_;
  platform::Display rect_;
  bool opened_ = false;
  SwsContext* scaler_ = nullptr;
};

void block_sigpipe();

std::mutex g_stats_mutex;
VideoCaptureStats g_last_stats;

enum class WriteResult { Written, EncoderGone };

// All the bytes, waiting for the pipe as long as the encoder (process `encoder`,
// 0 when unknown) keeps reading or working. A busy machine can leave a niced
// encoder without a read for many seconds while it works through what it has; only
// one that also used no CPU time in that spell has stopped for good.
WriteResult write_bytes(int fd, const std::uint8_t* bytes, std::size_t size, pid_t encoder) {
  std::size_t done = 0;
  auto quiet_since = RecordingClock::now();
  std::optional<std::uint64_t> cpu_then;
  bool quiet = false;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      quiet = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = RecordingClock::now();
      if (!quiet) {
        quiet = true;
        quiet_since = now;
        cpu_then = platform::process_cpu_ticks(encoder);
      } else if (now - quiet_since > kEncoderStall) {
        const auto cpu_now = platform::process_cpu_ticks(encoder);
        if (!cpu_now || !cpu_then || *cpu_now <= *cpu_then) return WriteResult::EncoderGone;
        quiet_since = now;
        cpu_then = cpu_now;
      }
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 200);
      if (p.revents & (POLLERR | POLLHUP)) return WriteResult::EncoderGone;
      continue;
    }
    return WriteResult::EncoderGone;  // EPIPE and the rest: the encoder has ended
  }
  return WriteResult::Written;
}

WriteResult write_bytes(int fd, const std::vector<std::uint8_t>& bytes, pid_t encoder) {
  return write_bytes(fd, bytes.data(), bytes.size(), encoder);
}

// A write to a closed pipe raises SIGPIPE at this thread; blocked here and taken
// off again, it never ends the process.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void drop_pending_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

// One frame's pages, mapped for it alone: a buffer let go returns its memory to
// the system at once, where the heap would keep a freed 3 MiB block for later.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t size) : size_(size) {
    void* pages = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(pages);
  }
  ~FrameBuffer() { ::munmap(data_, size_); }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

// A buffer of the pool that stood unused this long is let go.
constexpr auto kIdleBuffer = std::chrono::seconds(2);

// The encoder's input, fed by a thread of its own through a short queue, so a
// moment of slow encoding does not hold up the grabs. Each queued image stands
// for a run of ticks from the one it was grabbed at; the newest one's run grows
// while no buffer is free, so an image is never written for a tick before its
// own. Every frame carries its tick's time. With `every_tick` an image is written
// once per tick of its run (the dashcam's segments keep a constant rate);
// otherwise once, and the encoder, already behind, is spared the repeats: the
// frame lasts until the next one's time. The last four ticks of a video are
// always frames, and frames go out in tick order, so repeats left out that may
// still be among the last four when the writer moves past their image (at most
// three, fewer the more ticks came after them) are written then. Buffers are
// reused: one is free again once neither the queue, the writer nor the newest
// image holds it.
class FrameWriter {
 public:
  FrameWriter(int fd, pid_t encoder, FrameSize size, std::uint32_t fps, bool every_tick, RecordingShared& shared)
      : fd_(fd),
        encoder_(encoder),
        frame_bytes_(i420_frame_bytes(size)),
        buffers_(buffer_count(frame_bytes_, every_tick)),
        fps_(fps),
        every_tick_(every_tick),
        shared_(shared) {
    thread_ = std::thread([this, head = raw_video_matroska_head(size, fps)] { run(head); });
  }
  ~FrameWriter() { finish(); }

  // A buffer to grab into, waiting while every buffer is in use, but not past
  // `deadline`. Nothing when none came free by then or the encoder is gone.
  std::shared_ptr<FrameBuffer> acquire(std::optional<RecordingClock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (gone_) return nullptr;
      const auto now = RecordingClock::now();
      for (auto& b : pool_) {
        if (b.buffer.use_count() != 1) continue;
        b.taken_at = now;
        auto taken = b.buffer;
        release_idle(now);
        return taken;
      }
      if (pool_.size() < buffers_) {
        auto& added = pool_.emplace_back(PoolBuffer{std::make_shared<FrameBuffer>(frame_bytes_), now});
        buffers_peak_ = std::max(buffers_peak_, pool_.size());
        return added.buffer;
      }
      if (!deadline) {
        changed_.wait(lock);
      } else if (RecordingClock::now() >= *deadline) {
        return nullptr;
      } else {
        changed_.wait_until(lock, *deadline);
      }
    }
  }
  // Queues a new image for `count` ticks; false once the encoder is gone.
  bool push(std::shared_ptr<FrameBuffer> frame, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    newest_ = frame;
    queue_.push_back(
        {std::move(frame), next_tick_, every_tick_ ? count : std::max<std::uint64_t>(1, edge(count)), 0, count});
    next_tick_ += count;
    changed_.notify_all();
    return true;
  }
  // `count` more ticks of the newest image; false once the encoder is gone.
  bool repeat_newest(std::uint64_t count) {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    // Below the edge every tick so far is a frame: the queue's last entry ends here.
    const std::uint64_t frames = every_tick_ ? count : edge(count);
    if (!queue_.empty() && queue_.back().first_tick + queue_.back().ticks == next_tick_) {
      queue_.back().count += frames;
      queue_.back().ticks += count;
    } else {
      // Its own entry was written already; this one may have nothing to write yet,
      // but keeps the ticks for the stop's last frames.
      queue_.push_back({newest_, next_tick_, frames, 0, count});
    }
    next_tick_ += count;
    changed_.notify_all();
    return true;
  }
  bool gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
  }
  // Writes what is queued, then closes the input. The last ticks always get their
  // frames, so the video lasts to the end of the recorded time.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (!closing_ && !gone_ && newest_) {
        // The writer gives the queued images' repeats among the last ticks their
        // frames; every tick is queued or written, so this is only a guard.
        if (next_tick_ > queued_end()) {
          const std::uint64_t from = std::max(queued_end(), next_tick_ - std::min(next_tick_, kEdgeTicks));
          queue_.push_back({newest_, from, next_tick_ - from, 0, next_tick_ - from});
        }
      }
      closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t written() const { return written_.load(); }
  // Read after `finish`.
  CaptureStageTime write_time() const { return write_time_; }
  std::size_t buffers_peak() const { return buffers_peak_; }
  std::size_t buffers_kept() const { return pool_.size(); }

 private:
  // Up to 64 MiB of frames, but 6 to 24 of them: at 1080p that rides out ~0.7 s
  // of a stalled encoder, at 4K still 6. The dashcam, which runs for hours and writes
  // a frame for every tick anyway, keeps 16 MiB (3 to 8): while none is free a tick
  // repeats the newest image, so a stall costs fresh images, never ticks. Allocated
  // only when all are in use.
  static std::size_t buffer_count(std::size_t frame_bytes, bool every_tick) {
    const std::size_t frames = (std::size_t{every_tick ? 16u : 64u} << 20) / std::max<std::size_t>(frame_bytes, 1);
    return every_tick ? std::clamp<std::size_t>(frames, 3, 8) : std::clamp<std::size_t>(frames, 6, 24);
  }
  struct PoolBuffer {
    std::shared_ptr<FrameBuffer> buffer;
    RecordingClock::time_point taken_at;
  };
  // Buffers are taken in pool order, so those at its end are used only while the
  // encoder lags; once that is over they are let go, and a passing stall does not
  // hold its buffers for the rest of the recording.
  void release_idle(RecordingClock::time_point now) {
    while (pool_.size() > 2 && pool_.back().buffer.use_count() == 1 && now - pool_.back().taken_at > kIdleBuffer) {
      pool_.pop_back();
    }
  }
  struct Entry {
    std::shared_ptr<FrameBuffer> frame;
    std::uint64_t first_tick;
    std::uint64_t count;    // frames to write, one a tick; grows while it is the newest
    std::uint64_t written;  // of them
    std::uint64_t ticks;    // it stands for, from the first; grows while it is the newest
  };

  // Of `count` ticks from the next one, those that lie before the edge.
  std::uint64_t edge(std::uint64_t count) const {
    return next_tick_ < kEdgeTicks ? std::min(count, kEdgeTicks - next_tick_) : 0;
  }

  // The tick after the last one queued or written.
  std::uint64_t queued_end() const {
    if (!queue_.empty()) return queue_.back().first_tick + queue_.back().ticks;
    return ticks_written_;
  }

  // With the lock held: true once the front entry has a frame to write; false when
  // the queue is empty.
  bool next_frame_ready() {
    while (!queue_.empty()) {
      Entry& e = queue_.front();
      if (e.written < e.count) return true;
      const std::uint64_t end = e.first_tick + e.ticks;
      // The newest image's run may still grow, and the stop decides its frames.
      if (e.count < e.ticks && queue_.size() == 1 && !closing_) return false;
      // Its repeats left out that may yet be among the last ticks get frames.
      const std::uint64_t from = std::max(e.first_tick + e.count, next_tick_ - std::min(next_tick_, kEdgeTicks));
      if (from < end) {
        e = Entry{e.frame, from, end - from, 0, end - from};
        return true;
      }
      queue_.pop_front();
      changed_.notify_all();  // its buffer may be free
    }
    return false;
  }

  void run(const std::vector<std::uint8_t>& head) {
    pthread_setname_np(pthread_self(), "pixtrove-vidout");
    block_sigpipe();
    bool ok = write_bytes(fd_, head, encoder_) == WriteResult::Written;
    if (!ok) {
      std::lock_guard lock(mutex_);
      gone_ = true;
      changed_.notify_all();
    }
    while (ok) {
      std::shared_ptr<FrameBuffer> frame;
      std::uint64_t tick;
      {
        std::unique_lock lock(mutex_);
        while (!next_frame_ready() && !(queue_.empty() && closing_)) changed_.wait(lock);
        if (queue_.empty()) break;
        frame = queue_.front().frame;
        tick = queue_.front().first_tick + queue_.front().written;
      }
      {
        StageTimer timer(write_time_);
        ok = write_bytes(fd_, raw_video_matroska_frame_prefix(tick, fps_, frame->size()), encoder_) ==
                 WriteResult::Written &&
             write_bytes(fd_, frame->data(), frame->size(), encoder_) == WriteResult::Written;
      }
      if (ok) {
        shared_.frame_bytes_written.fetch_add(frame->size());
        shared_.video_frames.fetch_add(1);
        shared_.video_ticks.store(tick + 1);
        written_.fetch_add(1);
      }
      frame.reset();
      std::lock_guard lock(mutex_);
      if (!ok) {
        gone_ = true;
        queue_.clear();
      } else {
        ticks_written_ = tick + 1;
        ++queue_.front().written;
      }
      changed_.notify_all();
      if (gone_) break;
    }
    ::close(fd_);
    drop_pending_sigpipe();
  }

  int fd_;
  pid_t encoder_;
  std::size_t frame_bytes_;
  std::size_t buffers_;
  std::uint32_t fps_;
  bool every_tick_;
  RecordingShared& shared_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  std::vector<PoolBuffer> pool_;
  std::size_t buffers_peak_ = 0;
  std::shared_ptr<FrameBuffer> newest_;  // the image the next repeat writes
  std::uint64_t next_tick_ = 0;          // the first tick no image stands for yet
  std::uint64_t ticks_written_ = 0;      // the tick after the last frame written
  bool closing_ = false;
  bool gone_ = false;
  std::atomic<std::uint64_t> written_{0};
  CaptureStageTime write_time_;  // the writer thread's own
  std::thread thread_;
};

}  // namespace

FramePacer::FramePacer(std::uint32_t fps)
    : interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / (fps ? fps : 1)))) {}

void FramePacer::start(Clock::time_point at) {
  start_ = at;
  written_ = 0;
  started_ = true;
}

std::uint64_t FramePacer::owed(Clock::time_point now) const {
  if (!started_ || now < start_) return 0;
  const auto due = static_cast<std::uint64_t>((now - start_) / interval_) + 1;
  return due > written_ ? due - written_ : 0;
}

std::uint64_t FramePacer::tick_at(Clock::time_point at) const {
  if (!started_ || at < start_) return 0;
  return static_cast<std::uint64_t>((at - start_) / interval_);
}

FramePacer::Clock::time_point FramePacer::next_due() const {
  return start_ + interval_ * static_cast<Clock::rep>(written_);
}

VideoCaptureStats last_video_capture_stats() {
  std::lock_guard lock(g_stats_mutex);
  return g_last_stats;
}

std::uint64_t i420_frame_bytes(FrameSize size) {
  return std::uint64_t{size.width} * size.height * 3 / 2;
}

void video_capture_loop(CaptureStart start) {
  pthread_setname_np(pthread_self(), "pixtrove-vidcap");
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 5);
  const int fd = start.encoder_input;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups per frame; the default stays when refused
  RecordingShared& shared = *start.shared;

  bool encoder_gone = false;
  std::uint64_t late_repeats = 0, failed_grabs = 0, fresh = 0;
  CaptureStageTime grab_time, convert_time, buffer_wait;
  FramePacer pacer(start.fps);
  FrameWriter writer(fd, start.encoder_pid, start.output, start.fps, start.every_tick, shared);
  {
    std::unique_ptr<FrameSource> source;
    auto grabber = platform::ScreenGrabber::open();
    if (grabber) {
      source = std::make_unique<FrameSource>(std::move(*grabber), start.display_index, start.output);
      if (Status s = source->refresh_layout(); !s) {
        log::error(kTarget, "video capturer init failed: {}", s.error().message());
        source.reset();
      }
    } else {
      log::error(kTarget, "video capturer init failed: {}", grabber.error().message());
    }

    auto last_layout_check = RecordingClock::now();
    // Ticks are owed up to now, or up to the stop once one is asked for: a capture
    // that sees the stop late (waiting for the encoder) adds nothing after it.
    auto ticks_until = [&] {
      const auto now = RecordingClock::now();
      const auto stop = shared.stop_requested();
      return stop ? std::min(now, *stop) : now;
    };
    // The newest image for `count` ticks that get no grab of their own.
    auto repeat = [&](std::uint64_t count) {
      late_repeats += count;
      log::debug(kTarget, "video capture behind: {} ticks owed, newest image repeated", count);
      pacer.wrote(count);
      return writer.repeat_newest(count);
    };
    while (source) {
      const bool stopping = shared.stop_flag.load();
      const auto now = RecordingClock::now();
      std::uint64_t owed = pacer.owed(ticks_until());
      if (pacer.started() && owed == 0) {
        if (stopping) break;
        const auto wait = std::min<RecordingClock::duration>(pacer.next_due() - now, kSleepSlice);
        if (wait > RecordingClock::duration::zero()) std::this_thread::sleep_for(wait);
        continue;
      }
      if (now - last_layout_check > kLayoutCheck) {
        last_layout_check = now;
        if (Status s = source->refresh_layout(); !s) log::warn(kTarget, "video frame capture failed: {}", s.error().message());
      }
      // Ticks before the current one that passed without a grab keep the newest
      // image: a grab now would show them what came after their time.
      if (owed > 1 && !repeat(owed - 1)) {
        encoder_gone = true;
        break;
      }
      // A grab, when a buffer comes free before the current tick ends (a stop seen
      // late may leave no time at all); else the newest image once more.
      std::optional<RecordingClock::time_point> window_end;
      if (pacer.started()) window_end = pacer.next_due() + pacer.interval();
      std::shared_ptr<FrameBuffer> buffer;
      if (!window_end || RecordingClock::now() < *window_end) {
        StageTimer timer(buffer_wait);
        buffer = writer.acquire(window_end);
      }
      if (!buffer) {
        if (writer.gone() || !repeat(1)) {
          encoder_gone = true;
          break;
        }
        continue;
      }
      if (start.before_grab) start.before_grab();
      bool grabbed = false;
      RecordingClock::time_point taken{};
      if (Status s = source->grab(buffer->data(), taken, grab_time, convert_time); s) {
        grabbed = true;
      } else {
        // The newest image stands in; the layout is looked at again next round.
        if (++failed_grabs % 100 == 1) log::warn(kTarget, "video frame capture failed: {}", s.error().message());
        last_layout_check = RecordingClock::time_point{};
        buffer.reset();
      }
      const bool first_image = !pacer.started();
      if (first_image) {
        // The grid starts with the first image; before it there is nothing to repeat.
        if (!grabbed) {
          if (stopping) break;
          std::this_thread::sleep_for(kSleepSlice);
          continue;
        }
        // Frame 0 is this image, so the sound's time line starts now as well. Not once
        // the encoder has taken the frame: a slow encoder start would put every sound
        // early against the picture by that delay.
        const auto first = RecordingClock::now();
        pacer.start(first);
        shared.mark_first_frame(first);
      }
      // The current tick, and those that came due while grabbing. The first image
      // is always written, also when the stop came before it.
      owed = pacer.owed(ticks_until());
      if (first_image) {
        owed = std::max<std::uint64_t>(owed, 1);
      } else if (grabbed) {
        // Ticks that had ended before the server's answer came keep the newest
        // image: this one may show what came after them (a wake-up late for its
        // tick, a slow server). It stands for the tick it was taken in and those
        // after, up to the stop; taken after the stop's tick, it is left out.
        const std::uint64_t ended = std::min(owed, std::max(pacer.tick_at(taken), pacer.written()) - pacer.written());
        if (ended > 0 && !repeat(ended)) {
          encoder_gone = true;
          break;
        }
        owed -= ended;
      }
      if (owed == 0) break;  // the stop came before this image's tick
      // Ticks after the image's own show it again; a failed grab repeats the
      // newest image for all of them.
      if (const std::uint64_t repeats = grabbed ? owed - 1 : owed; repeats > 0) {
        late_repeats += repeats;
        log::debug(kTarget, "video capture behind: {} ticks owed, newest image repeated", owed);
      }
      if (grabbed) ++fresh;
      if (!(grabbed ? writer.push(std::move(buffer), owed) : writer.repeat_newest(owed))) {
        encoder_gone = true;
        break;
      }
      pacer.wrote(owed);
      if (stopping) break;
    }
  }
  writer.finish();
  encoder_gone = encoder_gone || writer.gone();
  const std::uint64_t written = writer.written();
  // The stop's time, not its flag: the loop may end on the time before the flag
  // that follows it is set.
  const bool asked_to_stop = shared.stop_requested().has_value();
  if (encoder_gone && !asked_to_stop) {
    log::warn(kTarget, "video encoder stopped taking frames after {} frames", written);
  } else if (encoder_gone) {
    log::debug(kTarget, "video encoder ended with the stop after {} frames", written);
  }
  log::info(kTarget, "video capture ended: {} frames, {} repeated for lateness, {} failed grabs", written,
            late_repeats, failed_grabs);
  {
    std::lock_guard lock(g_stats_mutex);
    g_last_stats = {written, shared.video_ticks.load(), fresh, late_repeats, failed_grabs, grab_time,
                    convert_time, buffer_wait, writer.write_time(), writer.buffers_peak(),
                    writer.buffers_kept()};
  }
  // An end the recording did not ask for (encoder gone, no source) ends it.
  if (!asked_to_stop && start.channel) start.channel->notify_encoder_ended();
}

}  // namespace pixtrove
