// Flashes a solid colour over one monitor and, at the same instant, starts a tone in
// one PulseAudio sink and another tone in a second sink; prints that instant. The
// recording tests and benchmarks look for the flash in the video and the tones in
// the sound to check that picture and sound line up.
//
//   pixtrove-flash-tone [--monitor NAME] [--colour RRGGBB] [--flash-ms N]
//                       [--tone-ms N] [--sink NAME:HZ]... [--delay-ms N] [--lead-ms N]
//
// Defaults: the first RandR monitor, colour ff0000, a 500 ms flash, 1000 ms tones,
// "speakers" at 440 Hz and "micsink" at 1000 Hz (48000 Hz, s16le stereo, half scale).
// Each stream plays silence first, until its sink takes data at the pace it plays it:
// an idle null sink starts playing a new stream up to two seconds late, and a tone
// written into it meanwhile would sound that much after the flash.
// While it shows, the flash steps its green by 16 every 10 ms through four shades.
// With --lead-ms the window first shows dark blue for that long, stepping its blue by
// 16 every 10 ms through eight shades, so a recording's frames before the flash tell
// fresh grabs from repeated ones: the flash came on after the last fresh one.
// Output: one JSON line when the window is on the screen and the tones start:
//   {"event":"flash","monotonicNs":...,"wallMs":...,"x":..,"y":..,"width":..,"height":..}
// then {"event":"done"} once the window is gone and the tones have played out.
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>
#include <sched.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kLeadColour = 0x000040;

struct Tone {
  std::string sink;
  double hz = 0;
};

struct Options {
  std::string monitor;
  std::uint32_t colour = 0xff0000;
  int flash_ms = 500;
  int tone_ms = 1000;
  int delay_ms = 0;
  int lead_ms = 0;
  std::vector<Tone> tones;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "pixtrove-flash-tone: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--monitor") o.monitor = v;
    else if (a == "--colour") o.colour = static_cast<std::uint32_t>(std::stoul(v, nullptr, 16)) & 0xffffff;
    else if (a == "--flash-ms") o.flash_ms = std::stoi(v);
    else if (a == "--tone-ms") o.tone_ms = std::stoi(v);
    else if (a == "--delay-ms") o.delay_ms = std::stoi(v);
    else if (a == "--lead-ms") o.lead_ms = std::stoi(v);
    else if (a == "--sink") {
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("--sink takes NAME:HZ");
      o.tones.push_back({v.substr(0, colon), std::stod(v.substr(colon + 1))});
    } else usage(("unknown option " + a).c_str());
  }
  if (o.tones.empty()) o.tones = {{"speakers", 440}, {"micsink", 1000}};
  return o;
}

struct Rect {
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
};

Rect find_monitor(xcb_connection_t* conn, xcb_screen_t* screen, const std::string& name) {
  Rect whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  auto* reply = xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, screen->root, 1), nullptr);
  if (!reply) return whole;
  Rect found = whole;
  bool first = true;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
    auto* atom = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, it.data->name), nullptr);
    std::string monitor_name;
    if (atom) {
      monitor_name.assign(xcb_get_atom_name_name(atom), xcb_get_atom_name_name_length(atom));
      std::free(atom);
    }
    if ((name.empty() && first) || monitor_name == name) {
      found = {it.data->x, it.data->y, it.data->width, it.data->height};
      if (!name.empty() || first) break;
    }
    first = false;
  }
  std::free(reply);
  return found;
}

// Opens the playback stream early, so the tone starts without connection delay.
pa_simple* open_sink(const std::string& sink) {
  const pa_sample_spec ss{PA_SAMPLE_S16LE, kRate, 2};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &ss));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "pixtrove-flash-tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &ss,
                               nullptr, &attr, &err);
  if (!s) {
    std::fprintf(stderr, "pixtrove-flash-tone: cannot play into %s: %s\n", sink.c_str(), pa_strerror(err));
    std::exit(1);
  }
  return s;
}

constexpr std::size_t kPieceFrames = kRate / 100;  // 10 ms

// One sink's playback: silence in 10 ms pieces until told to sound, then the tone,
// then a drain. `playing` is set once the sink has taken 200 ms in a row at about
// the pace it plays them (not merely filled the stream's buffer).
struct Player {
  pa_simple* stream = nullptr;
  std::vector<std::int16_t> wave;
  std::atomic<bool> playing{false};
  std::atomic<bool> failed{false};

  void run(const std::atomic<bool>& sound) {
    // A player starved by a busy machine lets its sink run dry and chops the tone;
    // real-time scheduling where allowed (root), normal scheduling otherwise.
    const sched_param param{10};
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    const std::vector<std::int16_t> silence(kPieceFrames * 2, 0);
    std::vector<std::chrono::steady_clock::time_point> returned;
    int err = 0;
    while (!sound.load()) {
      if (pa_simple_write(stream, silence.data(), silence.size() * sizeof(std::int16_t), &err) < 0) {
        std::fprintf(stderr, "pixtrove-flash-tone: playback failed: %s\n", pa_strerror(err));
        failed = true;
        return;
      }
      returned.push_back(std::chrono::steady_clock::now());
      if (!playing && returned.size() > 20) {
        const auto span = returned.back() - returned[returned.size() - 21];
        playing = span >= std::chrono::milliseconds(150) && span <= std::chrono::milliseconds(300);
      }
    }
    if (pa_simple_write(stream, wave.data(), wave.size() * sizeof(std::int16_t), &err) < 0 ||
        pa_simple_drain(stream, &err) < 0) {
      std::fprintf(stderr, "pixtrove-flash-tone: playback failed: %s\n", pa_strerror(err));
      failed = true;
    }
  }
};

std::vector<std::int16_t> sine(double hz, int ms) {
  const std::size_t frames = static_cast<std::size_t>(kRate) * static_cast<std::size_t>(ms) / 1000;
  std::vector<std::int16_t> out(frames * 2);
  for (std::size_t k = 0; k < frames; ++k) {
    const auto v = static_cast<std::int16_t>(16383 * std::sin(2 * M_PI * hz * static_cast<double>(k) / kRate));
    out[2 * k] = out[2 * k + 1] = v;
  }
  return out;
}

// Waits until the screen itself shows the colour, as a screen grab would see it: a
// compositing manager paints a newly mapped window some time after the map.
void wait_until_shown(xcb_connection_t* conn, xcb_screen_t* screen, const Rect& r, std::uint32_t colour) {
  const auto x = static_cast<std::int16_t>(r.x + r.width / 2), y = static_cast<std::int16_t>(r.y + r.height / 2);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < limit) {
    auto* image = xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, 1, 1, ~0u), nullptr);
    std::uint32_t pixel = 0;
    if (image && xcb_get_image_data_length(image) >= 4) std::memcpy(&pixel, xcb_get_image_data(image), 4);
    std::free(image);
    if ((pixel & 0xffffff) == colour) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "pixtrove-flash-tone: the flash did not show within 5 s\n");
}

// Keeps the window on the screen for `ms`, its colour stepped every 10 ms by 16 in
// one channel through `shades` shades, so frames of a recording grabbed at different
// instants differ.
void step_shades(xcb_connection_t* conn, xcb_window_t window, std::uint32_t colour, int shift, int shades, int ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() / 10;
    const std::uint32_t pixel = colour ^ (static_cast<std::uint32_t>(step % shades) * 16u << shift);
    xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(conn, 0, window, 0, 0, 0, 0);
    xcb_flush(conn);
    std::this_thread::sleep_until(std::min(end, start + std::chrono::milliseconds((step + 1) * 10)));
  }
}

std::int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "pixtrove-flash-tone: no X display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const Rect r = find_monitor(conn, screen, o.monitor);

  xcb_window_t window = xcb_generate_id(conn);
  const std::uint32_t values[] = {o.lead_ms > 0 ? kLeadColour : o.colour, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, r.x, r.y, r.width, r.height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);

  std::vector<Player> players(o.tones.size());
  std::atomic<bool> sound{false};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < o.tones.size(); ++i) {
    players[i].stream = open_sink(o.tones[i].sink);
    players[i].wave = sine(o.tones[i].hz, o.tone_ms);
  }
  for (Player& p : players) threads.emplace_back([&p, &sound] { p.run(sound); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::all_of(players.begin(), players.end(), [](const Player& p) { return p.playing || p.failed; })) {
    if (std::chrono::steady_clock::now() >= limit) {
      std::fprintf(stderr, "pixtrove-flash-tone: a sink did not start playing within 10 s\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));

  xcb_map_window(conn, window);
  if (o.lead_ms > 0) {
    step_shades(conn, window, kLeadColour, 0, 8, o.lead_ms);
    xcb_change_window_attributes(conn, window, XCB_CW_BACK_PIXEL, &o.colour);
    xcb_clear_area(conn, 0, window, 0, 0, 0, 0);
    xcb_flush(conn);
  }
  wait_until_shown(conn, screen, r, o.colour);
  const std::int64_t mono = clock_ns(CLOCK_MONOTONIC), wall = clock_ns(CLOCK_REALTIME);
  sound = true;
  std::printf("{\"event\":\"flash\",\"monotonicNs\":%lld,\"wallMs\":%lld,\"x\":%d,\"y\":%d,\"width\":%u,\"height\":%u}\n",
              static_cast<long long>(mono), static_cast<long long>(wall / 1000000), r.x, r.y, r.width, r.height);
  std::fflush(stdout);

  step_shades(conn, window, o.colour, 8, 4, o.flash_ms);
  xcb_unmap_window(conn, window);
  xcb_flush(conn);
  for (std::thread& t : threads) t.join();
  for (Player& p : players) pa_simple_free(p.stream);
  xcb_disconnect(conn);
  std::printf("{\"event\":\"done\"}\n");
  return std::any_of(players.begin(), players.end(), [](const Player& p) { return p.failed.load(); }) ? 1 : 0;
}
