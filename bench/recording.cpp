// Screen recording by the app's recorder against FFmpeg's own X11 grabber, in one
// run on the X server the script started. See README.md.
//   bench_recording mover WIDTH HEIGHT       paints moving content until killed
//   bench_recording run WIDTH HEIGHT XPID [pinned]   records both ways, prints the figures
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "services/encoding/ffmpeg_locator.h"
#include "services/screen_recording/i420_convert.h"
#include "services/screen_recording/raw_video_matroska.h"
#include "services/screen_recording/recording_pipeline.h"
#include "services/screen_recording/video_capture.h"
#include "services/encoding/video_encoder_args.h"
#include "services/screen_recording/video_recording.h"
#include "state/app_state.h"

using namespace pixtrove;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both recorders, the pre-made frames' timestamps and the pass marks use these two values, so
// changing one here keeps the comparison even.
constexpr int kSeconds = 10;
constexpr int kFps = 30;

// Packs a colour as 0x00RRGGBB, each channel wrapped to 8 bits. For t = 10, i = 2: red 70 + 80 =
// 150, green 32, blue 30, so 0x96201e. The live mover and mover_picture both call it, which keeps
// the painted and the pre-made pictures alike.
std::uint32_t stripe_colour(std::uint32_t t, std::uint32_t i) {
  return ((t * 7 + i * 40) & 0xff) << 16 | ((i * 16) & 0xff) << 8 | ((t * 3) & 0xff);
}
// The band moves 24 px a step and wraps at the width: at 1920 px, step 80 is back at 0. The width
// must not be zero.
std::uint32_t band_left(std::uint32_t t, std::uint32_t width) { return (t * 24) % width; }

// Returns only when the display cannot be opened; otherwise it paints until the process is killed.
int mover(std::uint32_t width, std::uint32_t height) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  // X reads these values in the order of the mask's bits, background pixel first, then
  // override-redirect. The latter keeps a window manager from moving or framing the window, so it
  // stays at 0,0 where the recorders capture.
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  // A band sweeping across a striped background: every frame differs.
  for (std::uint32_t t = 0;; ++t) {
    for (std::uint32_t i = 0; i < 16; ++i) {
      const std::uint32_t colour = stripe_colour(t, i);
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      const xcb_rectangle_t r{static_cast<std::int16_t>(i * width / 16), 0, static_cast<std::uint16_t>(width / 16),
                              static_cast<std::uint16_t>(height)};
      xcb_poly_fill_rectangle(c, win, gc, 1, &r);
    }
    const std::uint32_t white = 0xffffff;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &white);
    // Painted after the stripes so that it lies on top. Near the right edge the server clips its
    // 64 px, and mover_picture cuts its band at the width to match.
    const xcb_rectangle_t band{static_cast<std::int16_t>(band_left(t, width)), 0, 64,
                               static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, win, gc, 1, &band);
    // xcb only queues requests, so without the flush the step might not reach the server before
    // the sleep.
    xcb_flush(c);
    std::this_thread::sleep_for(16ms);
  }
}

// The mover's picture at step t, as the X server holds it (blue, green, red, pad).
std::vector<std::uint8_t> mover_picture(std::uint32_t t, std::uint32_t width, std::uint32_t height) {
  // Nothing in the picture varies with height, so one row is built and then copied to all the
  // lines.
  std::vector<std::uint32_t> row(width);
  for (std::uint32_t i = 0; i < 16; ++i) {
    for (std::uint32_t x = i * width / 16; x < (i + 1) * width / 16; ++x) row[x] = stripe_colour(t, i);
  }
  for (std::uint32_t x = band_left(t, width); x < std::min(width, band_left(t, width) + 64); ++x) row[x] = 0xffffff;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  // The copy relies on a little-endian machine, where 0x00RRGGBB lies in memory as blue, green,
  // red, zero.
  for (std::uint32_t y = 0; y < height; ++y) std::memcpy(pixels.data() + std::size_t{y} * width * 4, row.data(), width * 4);
  return pixels;
}

// User plus system time. With RUSAGE_CHILDREN the kernel counts only children that have ended and
// been waited for, so a difference is complete only when read after the wait.
double cpu_seconds(int who) {
  rusage r{};
  getrusage(who, &r);
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Reads the CPU time of a process that is not our child, or is still running, which getrusage
// cannot give. The pid must belong to an existing process.
double process_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in brackets and may itself hold spaces or brackets, so
  // counting starts after the last ')'. Skipping two characters lands on field 3.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Both fields are in clock ticks: 250 ticks at 100 a second are 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Streams {
  std::uint64_t frames = 0;
  // Lengths in seconds. An audio length of -1 marks a file without a measured audio stream, which
  // print and run test for.
  double video = 0, audio = -1;
};

// Has ffprobe decode the file and count the frames really in it, one CSV line per stream: type,
// frames, duration. If ffprobe cannot be run, the defaults come back: no frames, zero video
// length, audio -1.
Streams probe(const fs::path& file) {
  Streams s;
  auto out = run_ffmpeg_output("/usr/bin/ffprobe",
                               {"-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_type,nb_read_frames:stream_tags=DURATION", "-of", "csv=p=0",
                                file.string()},
                               std::nullopt, true);
  if (!out) return s;
  std::istringstream lines(out->error_bytes);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string type, frames, duration;
    std::getline(cells, type, ',');
    std::getline(cells, frames, ',');
    std::getline(cells, duration, ',');
    // Matroska keeps each stream's length as a tag "HH:MM:SS.fraction".
    int h = 0, m = 0;
    double sec = 0;
    // A line without a full three-part duration is skipped, so its stream keeps the default.
    // "00:01:10.5" gives 0, 1 and 10.5, which is 70.5 s.
    if (std::sscanf(duration.c_str(), "%d:%d:%lf", &h, &m, &sec) != 3) continue;
    if (type == "video") {
      s.video = h * 3600 + m * 60 + sec;
      s.frames = std::strtoull(frames.c_str(), nullptr, 10);
    } else if (type == "audio") {
      s.audio = h * 3600 + m * 60 + sec;
    }
  }
  return s;
}

// CPU times are in seconds. Both recorders fill the first three by position in a braced list, so
// self, children and xserver must keep this order.
struct Figures {
  double self = 0, children = 0, xserver = 0;
  Streams streams;
  // For the app this holds the repeats made for lateness; for FFmpeg it is the duplicated and
  // dropped frames together.
  std::uint64_t repeats = 0;
  double fresh_per_second = 0;
  double fresh_frames = 0;
  VideoCaptureStats capture;  // the app's only
  double total() const { return self + children + xserver; }
};

void print(const char* who, const Figures& f) {
  // The last column is audio length minus video length, cut to whole ms: 9.5 s against 10 s prints
  // -500 ms. The temporary string behind c_str() lives until the printf call ends.
  std::printf("  %-9s CPU %6.2f s (process %5.2f, children %5.2f, X %5.2f)  frames %4llu  repeats %4llu  "
              "fresh %5.1f/s  audio-video %s\n",
              who, f.total(), f.self, f.children, f.xserver, static_cast<unsigned long long>(f.streams.frames),
              static_cast<unsigned long long>(f.repeats), f.fresh_per_second,
              f.streams.audio < 0 ? "no audio"
                                  : (std::to_string(static_cast<int>((f.streams.audio - f.streams.video) * 1000)) +
                                     " ms").c_str());
}

// Where the app's capture spent its time, in ms of wall clock / of the thread's
// CPU: per grab for grabbing, converting and waiting for a buffer, per written
// frame for the pipe.
void print_capture_stages(const VideoCaptureStats& c) {
  // Without a written or a fresh frame there is nothing to average, and the divisions below would
  // be by zero.
  if (c.frames == 0 || c.fresh_frames == 0) return;
  auto ms = [](const CaptureStageTime& t, std::uint64_t n) {
    return std::make_pair(t.wall * 1000 / static_cast<double>(n), t.cpu * 1000 / static_cast<double>(n));
  };
  // A failed grab also spends time grabbing and waiting for a buffer, so those two stages are
  // divided by all the attempts, while converting is divided by the fresh frames alone.
  const std::uint64_t grabs = c.fresh_frames + c.failed_grabs;
  const auto [gw, gc] = ms(c.grab, grabs);
  const auto [cw, cc] = ms(c.convert, c.fresh_frames);
  const auto [bw, bc] = ms(c.buffer_wait, grabs);
  const auto [ww, wc] = ms(c.write, c.frames);
  std::printf("            wall/CPU ms: grab %.2f/%.2f  convert %.2f/%.2f  buffer wait %.2f/%.2f  "
              "pipe write %.2f/%.2f\n",
              gw, gc, cw, cc, bw, bc, ww, wc);
}

// The live encoder alone: the app's encode arguments fed pre-made I420 frames of
// the mover's picture (made before the clock starts, timed as the capture times
// them) as fast as it takes them. Counted in steady state only, between the 90th
// and the 270th frame taken: the encoder's start and its lookahead's drain at the
// end are left out.
struct Ceiling {
  // All zeros stands for a failed measurement; the two rates then return 0 instead of dividing by
  // zero.
  std::uint64_t frames = 0;
  double seconds = 0, cpu = 0;
  double per_second() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
  double cpu_per_frame() const { return frames ? cpu / static_cast<double>(frames) : 0; }
};

// A pipe may take only part of a frame, so it writes on from where the last call stopped. An
// interrupted call is retried; another error, or a write of nothing, ends with false.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Ceiling encoder_ceiling(const fs::path& folder, std::uint32_t w, std::uint32_t h) {
  // The measured window is 270 - 90 = 180 frames, 6 s of video at 30 fps.
  constexpr std::uint64_t kFrames = 360, kFrom = 90, kTo = 270;
  constexpr std::uint32_t kPictures = 30;  // one second of motion
  const FrameSize size{w, h};
  const std::size_t luma = std::size_t{w} * h;
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint32_t k = 0; k < kPictures; ++k) {
    // The mover steps every 16 ms: two steps per tick at 30 fps.
    const std::vector<std::uint8_t> bgrx = mover_picture(2 * k, w, h);
    // The reference is good only within this pass, as the next emplace_back may move the vector's
    // elements.
    auto& frame = pictures.emplace_back(i420_frame_bytes(size));
    // The three I420 planes lie back to back: full-size luma, then two chroma planes of a quarter
    // each. At 1920 x 1080 they start at bytes 0, 2073600 and 2592000.
    bgrx_to_i420(bgrx.data(), std::size_t{w} * 4, w, h, {frame.data(), frame.data() + luma, frame.data() + luma + luma / 4});
  }
  VideoExportPlan plan;
  plan.container = "mkv";
  const FfmpegArgs args = live_encode_args(plan, size, folder / "ceiling.mkv");
  platform::ChildOptions options;
  options.stdin_pipe = true;
  options.nice = 10;  // as the app starts its encoder
  auto child = platform::ChildProcess::spawn("/usr/bin/ffmpeg", args, options);
  if (!child) return {};
  const int pid = (*child)->pid();
  // From here this function owns the descriptor and has to close it, since that is how FFmpeg
  // learns that the input has ended.
  const int input = (*child)->take_stdin();
  // The container head must precede the first frame, or FFmpeg could not tell the size and format
  // of what follows.
  bool ok = write_all(input, raw_video_matroska_head(size, kFps));
  Ceiling c;
  std::chrono::steady_clock::time_point from;
  double cpu_from = 0;
  for (std::uint64_t i = 0; ok && i < kFrames; ++i) {
    // The pipe is full once the encoder runs: a frame taken is a frame it read.
    if (i == kFrom) {
      // Clock first, then CPU time, and the same order at the end of the window, so both intervals
      // are shifted alike by the cost of reading.
      from = std::chrono::steady_clock::now();
      cpu_from = process_cpu_seconds(pid);
    }
    // Checked before frame 270 is written, so frames 90 to 269 are the ones counted. If they took
    // 1.5 s, the rate is 120 frames/s.
    if (i == kTo) {
      c.frames = kTo - kFrom;
      c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      c.cpu = process_cpu_seconds(pid) - cpu_from;
    }
    // Forth and back through the pictures, so the motion has no jump where it wraps.
    const std::uint64_t step = i % (2 * kPictures - 2);
    // The cycle is 58 steps long: step 29 shows picture 29, step 30 shows 28, step 57 shows 1, and
    // step 58 starts again at 0. Neither end picture is shown twice in a row.
    const auto& frame = pictures[step < kPictures ? step : 2 * kPictures - 2 - step];
    ok = write_all(input, raw_video_matroska_frame_prefix(i, kFps, frame.size())) && write_all(input, frame);
  }
  ::close(input);
  // Waiting comes after the close; with the pipe still open FFmpeg would keep reading and the wait
  // would not end.
  const platform::ChildExit exit = (*child)->wait();
  // Figures are taken mid-run, so a later failure discards them rather than reporting a rate from
  // a broken encode.
  if (!ok || !exit.success()) {
    std::fprintf(stderr, "encoder alone failed: %s\n", (*child)->error_output().c_str());
    return {};
  }
  return c;
}

// Drives the recorder as a user would, through the settings and the toggle. By limit, the clip
// length ends the recording; otherwise a second toggle does so after kSeconds.
Figures record_app(const fs::path& folder, bool by_limit, int xpid) {
  auto& state = app_state();
  state.current_settings.update([&](AppSettings& s) {
    s.video.saveLocationMode = "custom";
    s.video.customSavePath = folder.string();
    s.video.useDateSubfolder = false;
    // A fixed name, no date folder and overwriting give a path known in advance, which the probe
    // below opens.
    s.video.fileNamePattern = by_limit ? "app-limit" : "app-stop";
    s.video.fileExistsAction = "overwrite";
    s.video.uploadToCloudAfterSave = false;
    // When stopping by hand the limit is an hour, far beyond the ten seconds, so it cannot end the
    // recording first.
    s.video.recordClipDurationAmount = by_limit ? kSeconds : 3600;
    s.video.recordClipDurationUnit = "seconds";
    s.video.recordVideoContainer = "mkv";
    s.video.recordVideoCodec = "h264";
    s.video.recordVideoFps = kFps;
    s.video.recordVideoBitrateKbps = 8000;
    s.video.audio.inputMode = "desktop";
  });
  const double self0 = cpu_seconds(RUSAGE_SELF), children0 = cpu_seconds(RUSAGE_CHILDREN);
  const double x0 = process_cpu_seconds(xpid);
  if (Status s = toggle_standard_recording(); !s) {
    std::fprintf(stderr, "start failed: %s\n", s.error().message().c_str());
    return {};
  }
  if (!by_limit) {
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    (void)toggle_standard_recording();
  }
  // The recording finishes in the background, so this must come before the CPU times are read and
  // the file is probed.
  wait_for_recording_tasks(std::chrono::minutes(5));
  // Taken before probe, which runs ffprobe as a child; its decoding would otherwise be charged to
  // the recorder. The X server's share covers all it did in that time, the mover's painting
  // included.
  Figures f{cpu_seconds(RUSAGE_SELF) - self0, cpu_seconds(RUSAGE_CHILDREN) - children0,
            process_cpu_seconds(xpid) - x0};
  f.streams = probe(folder / (by_limit ? "app-limit.mkv" : "app-stop.mkv"));
  const VideoCaptureStats stats = last_video_capture_stats();
  f.repeats = stats.late_repeats;
  f.capture = stats;
  f.fresh_frames = static_cast<double>(stats.fresh_frames);
  // The rate is over the length of the finished video, not the wall clock, so start-up and the
  // final drain do not lower it.
  f.fresh_per_second = f.streams.video > 0 ? f.fresh_frames / f.streams.video : 0;
  return f;
}

// FFmpeg both grabs and encodes, so its whole cost shows up under children and the process share
// is set to 0. DISPLAY must be set, as its value names the screen to grab.
Figures record_reference(const fs::path& folder, bool by_limit, int xpid, std::uint32_t w, std::uint32_t h) {
  const fs::path out = folder / (by_limit ? "ref-limit.mkv" : "ref-stop.mkv");
  VideoExportPlan plan;
  plan.container = "mkv";
  FfmpegArgs args{"-hide_banner", "-nostdin", "-y", "-f", "x11grab", "-framerate", std::to_string(kFps),
                  "-video_size", std::to_string(w) + "x" + std::to_string(h), "-draw_mouse", "0", "-i",
                  std::string(std::getenv("DISPLAY")) + "+0,0", "-f", "pulse", "-i", "speakers.monitor"};
  // The encoder arguments come from the app's own builders, so the comparison is about capturing
  // rather than about different encoder settings.
  extend_ffmpeg_args(args, build_video_encoder_args(plan, false));
  extend_ffmpeg_args(args, build_audio_encoder_args(plan));
  if (by_limit) extend_ffmpeg_args(args, {"-t", std::to_string(kSeconds)});
  args.push_back(out.string());
  const double children0 = cpu_seconds(RUSAGE_CHILDREN), x0 = process_cpu_seconds(xpid);
  auto child = platform::ChildProcess::spawn("/usr/bin/ffmpeg", args, {});
  if (!child) return {};
  if (!by_limit) {
    // The SIGINT after this sleep makes FFmpeg end cleanly and complete the file, including the
    // duration tags that probe reads; a harder kill would lose them.
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    ::kill((*child)->pid(), SIGINT);
  }
  (void)(*child)->wait();
  Figures f{0, cpu_seconds(RUSAGE_CHILDREN) - children0, process_cpu_seconds(xpid) - x0};
  f.streams = probe(out);
  // The last progress line names the frames FFmpeg duplicated and dropped.
  const std::string text = (*child)->error_output();
  const std::regex counts(R"(dup=(\d+) drop=(\d+))");
  std::uint64_t dup = 0, drop = 0;
  // FFmpeg repeats its progress line with running totals, so each match overwrites the one before
  // and the last one stands. With no match both counts stay 0.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), counts);
       it != std::sregex_iterator(); ++it) {
    dup = std::stoull((*it)[1]);
    drop = std::stoull((*it)[2]);
  }
  f.repeats = dup + drop;
  // Duplicates are in the file but show nothing new: 300 frames with dup=3 leave 297 fresh.
  // Dropped frames never reached the file and are not subtracted.
  f.fresh_frames = static_cast<double>(f.streams.frames) - static_cast<double>(dup);
  f.fresh_per_second = f.streams.video > 0 ? f.fresh_frames / f.streams.video : 0;
  return f;
}

const char* met(bool ok) { return ok ? "met" : "missed"; }

int run(std::uint32_t w, std::uint32_t h, int xpid, bool pinned) {
  register_app_state(std::make_unique<AppState>());
  (void)probe_hardware_encoder();
  // The process id in the name keeps two runs at the same time out of each other's files.
  const fs::path folder = fs::temp_directory_path() / ("pixtrove-bench-recording-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::printf("%ux%u at %d fps, %d s, libx264 fast CBR 8000k, system sound as AAC\n", w, h, kFps, kSeconds);
  const Ceiling ceiling = encoder_ceiling(folder, w, h);
  std::printf("  encoder alone (the live encode fed pre-made I420 frames as fast as it takes them, "
              "steady state over %llu frames): %.1f frames/s, CPU %.1f ms per frame\n",
              static_cast<unsigned long long>(ceiling.frames), ceiling.per_second(), ceiling.cpu_per_frame() * 1000);
  for (bool by_limit : {true, false}) {
    std::printf(" %s\n", by_limit ? "by limit (clip length / -t)" : "stopped like a user (second press / SIGINT)");
    // The recorders run one after the other, so neither competes with the other for cores and the
    // X server's time can be told apart.
    const Figures app = record_app(folder, by_limit, xpid);
    const Figures ref = record_reference(folder, by_limit, xpid, w, h);
    print("app", app);
    print_capture_stages(app.capture);
    print("x11grab", ref);
    const double cpu_ratio = ref.total() > 0 ? app.total() / ref.total() : 0;
    const double fresh_ratio = ref.fresh_per_second > 0 ? app.fresh_per_second / ref.fresh_per_second : 0;
    // CPU per fresh frame keeps the comparison fair when one side captures fewer frames: 12 s for
    // 300 frames is 40 ms each, 9 s for 180 is 50 ms.
    const double app_cpu_fresh = app.fresh_frames > 0 ? app.total() / app.fresh_frames : 0;
    const double ref_cpu_fresh = ref.fresh_frames > 0 ? ref.total() / ref.fresh_frames : 0;
    const double cpu_fresh_ratio = ref_cpu_fresh > 0 ? app_cpu_fresh / ref_cpu_fresh : 0;
    std::printf("  ratio app/x11grab: CPU %.2f, fresh frames/s %.2f, CPU per fresh frame %.2f (%.1f / %.1f ms)\n",
                cpu_ratio, fresh_ratio, cpu_fresh_ratio, app_cpu_fresh * 1000, ref_cpu_fresh * 1000);
    // -1 marks missing audio, which is reported as missed; at 30 fps the permitted gap is 33.3 ms.
    const double gap_ms = app.streams.audio < 0 ? -1 : std::abs(app.streams.audio - app.streams.video) * 1000;
    std::printf("  target: stream lengths equal within one frame, |audio - video| <= %.1f ms (%s)\n", 1000.0 / kFps,
                gap_ms < 0 ? "missed: no audio" : met(gap_ms <= 1000.0 / kFps));
    if (by_limit) {
      std::printf("  target: the video lasts the recorded %d s within one frame: %.3f s (%s)\n", kSeconds,
                  app.streams.video, met(std::abs(app.streams.video - kSeconds) <= 1.0 / kFps));
    }
    // Up to 1080 lines with all cores, full speed is expected: 300 frames and none late. Larger or
    // pinned runs may fall short of that, so they are judged relative to x11grab.
    if (h <= 1080 && !pinned) {
      std::printf("  target 1080p, all cores: CPU <= 1.0x x11grab's (%s), %d frames (%s), none repeated for "
                  "lateness (%s)\n", met(cpu_ratio <= 1.0), kFps * kSeconds,
                  met(app.streams.frames == kFps * kSeconds), met(app.repeats == 0));
    } else {
      std::printf("  target: fresh frames/s >= 0.95x x11grab's (%s), CPU per fresh frame <= 1.0x x11grab's (%s)\n",
                  met(fresh_ratio >= 0.95), met(cpu_fresh_ratio > 0 && cpu_fresh_ratio <= 1.0));
      std::printf("  fresh frames/s: app %.1f, x11grab %.1f, encoder alone %.1f, app/encoder alone %.2f\n",
                  app.fresh_per_second, ref.fresh_per_second, ceiling.per_second(),
                  ceiling.per_second() > 0 ? app.fresh_per_second / ceiling.per_second() : 0);
    }
  }
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up cannot spoil finished results.
  fs::remove_all(folder, ec);
  // _Exit does not flush stdio, so without this, figures sent to a pipe or file could be lost.
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's idle threads need no orderly end here
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "mover") return mover(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc >= 5 && std::string(argv[1]) == "run") {
    // "pinned" only selects which targets are printed; the process does not bind itself to any
    // cores here.
    return run(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argc >= 6 && std::string(argv[5]) == "pinned");
  }
  std::fprintf(stderr, "usage: bench_recording mover W H | run W H XSERVER_PID [pinned]\n");
  return 2;
}
