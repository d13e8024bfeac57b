#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <chrono>
#include <string>

#include "platform/audio_source.h"

namespace pixtrove::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Connecting and asking the server never waits longer than this: a server that does
// not answer counts as none, so a recording starts without sound instead of hanging.
constexpr auto kServerWait = std::chrono::seconds(5);
// The server's timing is asked afresh this often, and whenever data resumes.
constexpr auto kTimingRefresh = std::chrono::milliseconds(50);
constexpr auto kTimingWait = std::chrono::milliseconds(30);
// Answers further apart than this do not vouch for the time between them.
constexpr auto kAnswerGap = std::chrono::milliseconds(100);

std::string format_name(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16NE: return "I16";
    case PA_SAMPLE_FLOAT32NE: return "F32";
    case PA_SAMPLE_U8: return "U8";
    case PA_SAMPLE_S32LE: case PA_SAMPLE_S32BE: return "I32";
    case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE: case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE: return "I24";
    case PA_SAMPLE_ALAW: return "ALAW";
    case PA_SAMPLE_ULAW: return "ULAW";
    default: {
      const char* name = pa_sample_format_to_string(f);
      return name ? name : "unknown";
    }
  }
}

AudioStreamSpec spec_of(const pa_sample_spec& s) {
  AudioStreamSpec spec;
  spec.format = s.format == PA_SAMPLE_S16NE     ? PcmSampleFormat::S16
                : s.format == PA_SAMPLE_FLOAT32NE ? PcmSampleFormat::F32
                                                  : PcmSampleFormat::Other;
  spec.format_name = format_name(s.format);
  spec.rate = s.rate;
  spec.channels = s.channels;
  return spec;
}

// One connection with its own main loop, run only by the thread that reads.
class PulseStreamSource final : public AudioSource {
 public:
  ~PulseStreamSource() override {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  const AudioStreamSpec& spec() const override { return spec_; }

  Status connect() {
    loop_ = pa_mainloop_new();
    if (!loop_) return AppError::capture_failed("no sound server (cannot create a main loop)");
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Pixtrove");
    if (!context_) return AppError::capture_failed("no sound server (cannot create a context)");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return server_error("no sound server");
    const auto deadline = Clock::now() + kServerWait;
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(context_);
      if (st == PA_CONTEXT_READY) return Status::success();
      if (!PA_CONTEXT_IS_GOOD(st)) return server_error("no sound server");
      if (Clock::now() >= deadline) return AppError::capture_failed("no sound server (no answer)");
      if (!iterate(std::chrono::milliseconds(100))) return server_error("no sound server");
    }
  }

  struct SourceInfo {
    bool found = false;
    bool is_monitor = false;
    std::string name;
    pa_sample_spec spec{};
    pa_channel_map map{};
  };

  // The source the server takes for a name such as "@DEFAULT_SOURCE@".
  Result<SourceInfo> source_info(const char* name) {
    SourceInfo info;
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, name,
        [](pa_context*, const pa_source_info* i, int eol, void* user) {
          if (eol != 0 || !i) return;
          auto* out = static_cast<SourceInfo*>(user);
          out->found = true;
          out->is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          out->name = i->name ? i->name : "";
          out->spec = i->sample_spec;
          out->map = i->channel_map;
        },
        &info);
    if (!op) return server_error("cannot ask the sound server");
    const auto deadline = Clock::now() + kServerWait;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (Clock::now() >= deadline || !iterate(std::chrono::milliseconds(100))) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return AppError::capture_failed("the sound server does not answer");
      }
    }
    pa_operation_unref(op);
    return info;
  }

  // Records from device in the given format; fragments of about fragment_ms.
  Status open_stream(const char* device, const pa_sample_spec& ss, const pa_channel_map* map, const char* title,
                     unsigned fragment_ms) {
    spec_ = spec_of(ss);
    stream_ = pa_stream_new(context_, title, &ss, map);
    if (!stream_) return server_error("cannot create a recording stream");
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_ms * PA_USEC_PER_MSEC, &ss));
    // A stream that loses its device ends instead of moving to another one (the
    // monitor must never become a microphone, nor the other way round). The stream
    // time runs on between the server's answers, and may step back when an answer
    // shows the source sent nothing meanwhile.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_NOT_MONOTONIC);
    if (pa_stream_connect_record(stream_, device, &attr, flags) < 0) return server_error("cannot record");
    const auto deadline = Clock::now() + kServerWait;
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) return Status::success();
      if (!PA_STREAM_IS_GOOD(st)) return server_error("cannot record");
      if (Clock::now() >= deadline) return AppError::capture_failed("cannot record (no answer)");
      if (!iterate(std::chrono::milliseconds(100))) return server_error("cannot record");
    }
  }

  Status read(std::chrono::milliseconds timeout,
              const std::function<void(const std::uint8_t*, std::size_t)>& sink) override {
    if (drain(sink) > 0) {
      refresh_timing(true);
      return Status::success();
    }
    if (!iterate(timeout)) return server_error("the sound server connection ended");
    // Take in whatever else is already waiting on the socket, so a backlog after a
    // late wake-up comes as one batch.
    for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
    }
    if (Status s = check_alive(); !s) return s;
    refresh_timing(drain(sink) > 0);
    return Status::success();
  }

  std::optional<std::chrono::microseconds> read_position_age() override {
    pa_usec_t usec = 0;
    int negative = 0;
    if (!timing_known_ || pa_stream_get_latency(stream_, &usec, &negative) < 0) return std::nullopt;
    return std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
  }

  std::optional<std::chrono::microseconds> quiet_for() override {
    if (!answered_once_) return std::nullopt;
    if (!last_answer_at_) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(*last_answer_at_ - still_since_);
  }

 private:
  bool iterate(std::chrono::milliseconds timeout) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (pa_mainloop_prepare(loop_, static_cast<int>(us)) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  Status check_alive() {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return server_error("the sound server connection ended");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return server_error("the recording device went away");
    return Status::success();
  }

  // The time between answers is interpolated, which is right while data flows; after
  // a pause it counts the pause as data on its way, so data that resumes waits for
  // a fresh answer. A server that does not answer in time leaves the last one.
  void refresh_timing(bool got_data) {
    const auto now = Clock::now();
    const bool resumed = got_data && !had_data_;
    had_data_ = got_data;
    if (!resumed && now - asked_at_ < kTimingRefresh) return;
    asked_at_ = now;
    bool answered = false;
    pa_operation* op = pa_stream_update_timing_info(
        stream_, [](pa_stream*, int success, void* user) { *static_cast<bool*>(user) = success != 0; }, &answered);
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && Clock::now() - now < kTimingWait) {
      if (!iterate(std::chrono::milliseconds(5))) break;
    }
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    timing_known_ = timing_known_ || answered;
    note_answer(answered);
  }

  void note_answer(bool answered) {
    const pa_timing_info* info = answered ? pa_stream_get_timing_info(stream_) : nullptr;
    if (!info) {
      last_answer_at_.reset();
      return;
    }
    const auto at = Clock::now();
    const bool still = last_answer_at_ && at - *last_answer_at_ <= kAnswerGap && info->write_index == last_write_index_;
    if (!still) still_since_ = at;
    last_answer_at_ = at;
    last_write_index_ = info->write_index;
    answered_once_ = true;
  }

  std::size_t drain(const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
    std::size_t total = 0;
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
      // A hole (no data) is skipped: the server lost it, not us.
      if (data) sink(static_cast<const std::uint8_t*>(data), bytes);
      total += bytes;
      pa_stream_drop(stream_);
    }
    return total;
  }

  AppError server_error(const std::string& what) const {
    const int err = context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONREFUSED;
    return AppError::capture_failed(what + " (" + pa_strerror(err) + ")");
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  AudioStreamSpec spec_;
  Clock::time_point asked_at_{};
  bool had_data_ = false;
  bool timing_known_ = false;
  std::optional<Clock::time_point> last_answer_at_;  // unset after an unanswered request
  Clock::time_point still_since_{};                  // the first answer with the current write position
  std::int64_t last_write_index_ = 0;
  bool answered_once_ = false;
};

}  // namespace

Result<std::unique_ptr<AudioSource>> open_system_sound_source(std::uint32_t rate) {
  auto source = std::make_unique<PulseStreamSource>();
  if (Status s = source->connect(); !s) return s.error();
  const pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, rate, 2};
  if (Status s = source->open_stream("@DEFAULT_MONITOR@", ss, nullptr, "Pixtrove system sound", 10); !s)
    return s.error();
  return std::unique_ptr<AudioSource>(std::move(source));
}

Result<std::unique_ptr<AudioSource>> open_microphone_source() {
  auto source = std::make_unique<PulseStreamSource>();
  if (Status s = source->connect(); !s) return s.error();
  auto info = source->source_info("@DEFAULT_SOURCE@");
  if (!info) return info.error();
  // Without a microphone the server offers a sink's monitor as the default source.
  if (!info->found || info->is_monitor) return AppError::capture_failed("No microphone device");
  if (Status s = source->open_stream(info->name.c_str(), info->spec, &info->map, "Pixtrove microphone", 20); !s)
    return s.error();
  return std::unique_ptr<AudioSource>(std::move(source));
}

}  // namespace pixtrove::platform
