// The capture threads against the test desktop's PulseAudio: null sinks "speakers"
// (the default) and "micsink", whose monitor feeds the remapped source "virtmic" (the
// default source). Tones are played into the sinks while the threads record.
#include "services/screen_recording/recording_audio.h"

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/encoding/pcm_audio.h"
#include "unit/temp_dir.h"

namespace pixtrove {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

bool have_sound_server() {
  return std::getenv("PULSE_RUNTIME_PATH") && std::system("pactl info >/dev/null 2>&1") == 0;
}

std::string pactl(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("pactl " + args).c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Plays a sine into a sink on a thread of its own, half scale, 48000 Hz stereo. The
// whole tone is queued before it starts, so a busy machine cannot starve it into a
// break (a break is the server's silence, not the capture's).
class TonePlayer {
 public:
  TonePlayer(const std::string& sink, double hz, std::chrono::milliseconds length, double amplitude = 16383) {
    thread_ = std::thread([=] {
      const pa_sample_spec ss{PA_SAMPLE_S16LE, 48000, 2};
      const std::size_t frames = 48 * static_cast<std::size_t>(length.count());
      std::vector<std::int16_t> wave(frames * 2);
      for (std::size_t k = 0; k < frames; ++k)
        wave[2 * k] = wave[2 * k + 1] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * k / 48000.0));
      const auto bytes = static_cast<std::uint32_t>(wave.size() * 2);
      const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), bytes, bytes, static_cast<std::uint32_t>(-1),
                                static_cast<std::uint32_t>(-1)};
      int err = 0;
      pa_simple* s = pa_simple_new(nullptr, "pixtrove-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &ss,
                                   nullptr, &attr, &err);
      if (!s) return;
      pa_simple_write(s, wave.data(), wave.size() * 2, &err);
      pa_simple_drain(s, &err);
      pa_simple_free(s);
    });
  }
  ~TonePlayer() { thread_.join(); }

 private:
  std::thread thread_;
};

struct ToneStats {
  std::size_t frames = 0;
  std::size_t loud_frames = 0;  // frames inside the tone (an envelope above a tenth of the peak)
  double hz = 0;                // from the zero crossings of the left channel inside the tone
  int peak = 0;
  // The peak where the tone is steady, 20 ms in from its edges: a new stream on a null
  // sink starts a few ms into its data, and the server's resampler rings at that step.
  int level = 0;
  bool dual = true;  // left equals right everywhere
};

ToneStats analyse(const std::string& pcm, double rate) {
  ToneStats st;
  st.frames = pcm.size() / kPcmFrameBytes;
  std::vector<int> left(st.frames);
  for (std::size_t k = 0; k < st.frames; ++k) {
    auto sample = [&](std::size_t at) {
      return static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[at]) |
                                                        (static_cast<std::uint8_t>(pcm[at + 1]) << 8)));
    };
    left[k] = sample(4 * k);
    if (left[k] != sample(4 * k + 2)) st.dual = false;
    st.peak = std::max(st.peak, std::abs(left[k]));
  }
  if (st.peak == 0) return st;
  std::size_t first = st.frames, last = 0, crossings = 0;
  for (std::size_t k = 0; k < st.frames; ++k) {
    if (std::abs(left[k]) > st.peak / 10) {
      first = std::min(first, k);
      last = k;
    }
  }
  if (first >= last) return st;
  for (std::size_t k = first + 1; k <= last; ++k)
    if ((left[k - 1] < 0) != (left[k] < 0)) ++crossings;
  st.loud_frames = last - first + 1;
  const auto edge = static_cast<std::size_t>(rate / 50);
  for (std::size_t k = first + edge; k + edge <= last; ++k) st.level = std::max(st.level, std::abs(left[k]));
  st.hz = crossings / 2.0 / (static_cast<double>(st.loud_frames) / rate);
  return st;
}

std::shared_ptr<std::atomic<bool>> gate(bool open) { return std::make_shared<std::atomic<bool>>(open); }

AudioCaptureShared shared_values(bool open_gate = true) {
  return {gate(open_gate), std::make_shared<std::atomic<std::uint64_t>>(0), {}};
}

class RecordingAudioOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_sound_server()) GTEST_SKIP() << "no PulseAudio test server";
  }
};

// Records in a mode while tones play into the sinks; answers the join's status. The
// tones start 300 ms after the thread first stored sound, as connecting to the server
// takes long on a busy machine; `live` gets that instant.
Status record_with_tones(const TempDir& dir, std::string_view mode, std::uint32_t rate,
                         const AudioCaptureShared& shared, std::vector<std::pair<std::string, double>> tones,
                         std::chrono::steady_clock::time_point* live = nullptr) {
  auto handle = start_audio_capture(dir.path(), dir.path() / "audio.pcm", mode, rate, shared);
  if (!handle) return handle.error();
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (shared.frame_bytes_written->load() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  if (live) *live = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  {
    std::vector<std::unique_ptr<TonePlayer>> players;
    for (auto& [sink, hz] : tones) players.push_back(std::make_unique<TonePlayer>(sink, hz, 1000ms));
  }
  std::this_thread::sleep_for(300ms);
  return join_audio_threads(*handle);
}

TEST_F(RecordingAudioOnDesktop, SystemSoundCapturesTheToneAtTheRecordingRate) {
  for (std::uint32_t requested : {48000u, 44100u, 22050u}) {
    TempDir dir;
    const auto shared = shared_values();
    const auto started = std::chrono::steady_clock::now();
    auto live = started;
    const Status joined = record_with_tones(dir, "desktop", requested, shared, {{"speakers", 440}}, &live);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    const double rate = recording_sample_rate(requested);
    const std::string pcm = testing::read_all(dir.path() / "audio.pcm");
    const ToneStats st = analyse(pcm, rate);
    // The file holds real time at the rate: at most as long as the whole recording,
    // at least as long as it stored sound, less its last reads (late on a busy machine).
    EXPECT_GT(st.frames, rate * (std::chrono::duration<double>(ended - live).count() - 1.0)) << requested;
    EXPECT_LT(st.frames, rate * (std::chrono::duration<double>(ended - started).count() + 0.05)) << requested;
    EXPECT_NEAR(st.hz, 440, 5) << requested;
    EXPECT_NEAR(static_cast<double>(st.loud_frames), rate, rate * 0.06) << requested;
    // Half scale played, 0.72 applied on the way in.
    EXPECT_NEAR(st.level, 16383 * 0.72, 300) << requested;
    EXPECT_EQ(shared.frame_bytes_written->load(), pcm.size());
  }
}

TEST_F(RecordingAudioOnDesktop, NothingIsStoredBeforeTheFirstVideoFrame) {
  TempDir dir;
  const auto shared = shared_values(false);
  auto handle = start_audio_capture(dir.path(), dir.path() / "audio.pcm", "desktop", 48000, shared);
  ASSERT_TRUE(handle.ok());
  {
    TonePlayer tone("speakers", 440, 400ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "audio.pcm"), 0u);
  shared.first_frame_written->store(true);
  // Long enough past the gate that a busy machine still stores well over 0.2 s.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(join_audio_threads(*handle).ok());
  const std::string pcm = testing::read_all(dir.path() / "audio.pcm");
  EXPECT_GT(pcm.size(), 48000u * 4 / 5);
  EXPECT_EQ(analyse(pcm, 48000).peak, 0) << "the tone played before the gate opened";
  EXPECT_EQ(shared.frame_bytes_written->load(), pcm.size());
}

// The first frame whose left sample reaches `level`, if any.
std::optional<std::size_t> onset(const std::string& pcm, int level) {
  for (std::size_t k = 0; k + 1 < pcm.size() / kPcmFrameBytes; ++k) {
    const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[4 * k]) |
                                             (static_cast<std::uint8_t>(pcm[4 * k + 1]) << 8));
    if (std::abs(v) >= level) return k;
  }
  return std::nullopt;
}

// Two captures of the system sound on one time line, one of them held up on purpose
// for 1.4 s (as a busy machine would) while a loud tone starts 150 ms into the hold.
// The held one reads a long backlog, in pieces, and places it by the server's clock:
// the tone starts where it does in the capture that was never held. Both with a soft tone playing
// all along and with a quiet source before the loud tone (silence until it starts).
TEST_F(RecordingAudioOnDesktop, HeldThreadPlacesItsBacklogWhereItWasPlayed) {
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "soft tone all along" : "quiet before the tone");
    TempDir held_dir, free_dir;
    const auto gate_at = std::chrono::steady_clock::now();
    auto held_shared = shared_values();
    auto free_shared = shared_values();
    for (auto* s : {&held_shared, &free_shared}) s->first_frame_at = [gate_at] { return gate_at; };
    auto holding = std::make_shared<std::atomic<bool>>(false);
    held_shared.after_read = [holding] {
      while (holding->load()) std::this_thread::sleep_for(1ms);
    };
    std::optional<TonePlayer> soft;
    if (background) soft.emplace("speakers", 300, 3000ms, 800);
    auto held = start_audio_capture(held_dir.path(), held_dir.path() / "audio.pcm", "desktop", 48000, held_shared);
    auto free = start_audio_capture(free_dir.path(), free_dir.path() / "audio.pcm", "desktop", 48000, free_shared);
    ASSERT_TRUE(held && free);
    std::this_thread::sleep_for(600ms);
    holding->store(true);
    std::this_thread::sleep_for(150ms);
    {
      TonePlayer loud("speakers", 1000, 500ms);
      std::this_thread::sleep_for(1250ms);
      holding->store(false);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(join_audio_threads(*held).ok());
    ASSERT_TRUE(join_audio_threads(*free).ok());
    soft.reset();
    const auto held_onset = onset(testing::read_all(held_dir.path() / "audio.pcm"), 6000);
    const auto free_onset = onset(testing::read_all(free_dir.path() / "audio.pcm"), 6000);
    ASSERT_TRUE(held_onset && free_onset);
    EXPECT_GT(*free_onset, 48000u * 6 / 10) << "the loud tone starts after the hold began";
    EXPECT_NEAR(static_cast<double>(*held_onset), static_cast<double>(*free_onset), 48000 * 0.02)
        << "held " << *held_onset / 48.0 << " ms, never held " << *free_onset / 48.0 << " ms";
  }
}

TEST_F(RecordingAudioOnDesktop, MicrophoneCapturesTheDefaultSource) {
  TempDir dir;
  const auto shared = shared_values();
  const Status joined = record_with_tones(dir, "microphone", 48000, shared, {{"micsink", 1000}, {"speakers", 440}});
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  const ToneStats st = analyse(testing::read_all(dir.path() / "audio.pcm"), 48000);
  EXPECT_NEAR(st.hz, 1000, 10);
  EXPECT_NEAR(st.level, 16383, 300);  // gain 1.0
  EXPECT_NEAR(static_cast<double>(st.loud_frames), 48000, 48000 * 0.06);
}

// A source of another shape over micsink's monitor, made the default for one test.
class ScopedMicSource {
 public:
  explicit ScopedMicSource(const std::string& spec) {
    previous_ = pactl("get-default-source");
    module_ = pactl("load-module module-remap-source source_name=testmic master=micsink.monitor " + spec);
    pactl("set-default-source testmic");
  }
  ~ScopedMicSource() {
    pactl("set-default-source " + previous_);
    unload();
  }
  void unload() {
    if (!module_.empty()) pactl("unload-module " + module_);
    module_.clear();
  }
  bool loaded() const { return !module_.empty() && module_.find_first_not_of("0123456789") == std::string::npos; }

 private:
  std::string previous_, module_;
};

TEST_F(RecordingAudioOnDesktop, MicrophoneOfOtherShapesIsConvertedAndResampled) {
  const char* shapes[] = {"format=float32le rate=22050 channels=1", "format=s16le rate=48000 channels=1",
                          "format=s16le rate=44100 channels=2", "format=float32le rate=96000 channels=2"};
  for (const char* shape : shapes) {
    ScopedMicSource mic(shape);
    ASSERT_TRUE(mic.loaded()) << shape;
    TempDir dir;
    const auto shared = shared_values();
    const auto started = std::chrono::steady_clock::now();
    auto live = started;
    const Status joined = record_with_tones(dir, "microphone", 48000, shared, {{"micsink", 1000}}, &live);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(joined.ok()) << shape << ": " << joined.error().message();
    const ToneStats st = analyse(testing::read_all(dir.path() / "audio.pcm"), 48000);
    EXPECT_NEAR(st.hz, 1000, 10) << shape;
    EXPECT_TRUE(st.dual) << shape << ": mono becomes the same left and right";
    EXPECT_GT(st.frames, 48000 * (std::chrono::duration<double>(ended - live).count() - 1.0)) << shape;
    EXPECT_LT(st.frames, 48000 * (std::chrono::duration<double>(ended - started).count() + 0.05)) << shape;
  }
}

TEST_F(RecordingAudioOnDesktop, UnsupportedMicrophoneFormatIsRefusedByName) {
  ScopedMicSource mic("format=u8 rate=48000 channels=2");
  ASSERT_TRUE(mic.loaded());
  TempDir dir;
  auto handle = start_audio_capture(dir.path(), dir.path() / "audio.pcm", "microphone", 48000, shared_values());
  ASSERT_TRUE(handle.ok());
  const Status joined = join_audio_threads(*handle);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), "Capture failed: Unsupported audio sample format: U8");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio.pcm"));
}

TEST_F(RecordingAudioOnDesktop, BothSourcesGoToTheirTracksAndMixAtTheJoin) {
  TempDir dir;
  const auto shared = shared_values();
  auto handle = start_audio_capture(dir.path(), dir.path() / "audio.pcm", "both", 48000, shared);
  ASSERT_TRUE(handle.ok());
  std::this_thread::sleep_for(300ms);
  {
    TonePlayer a("speakers", 440, 1000ms), b("micsink", 1000, 1000ms);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio.pcm"));
  ASSERT_TRUE(join_audio_threads(*handle).ok());
  const ToneStats desktop = analyse(testing::read_all(dir.path() / "audio_desktop.pcm"), 48000);
  const ToneStats mic = analyse(testing::read_all(dir.path() / "audio_mic.pcm"), 48000);
  EXPECT_NEAR(desktop.hz, 440, 5);
  EXPECT_NEAR(mic.hz, 1000, 10);
  const std::string mixed = testing::read_all(dir.path() / "audio.pcm");
  EXPECT_EQ(mixed.size() / 4, std::max(desktop.frames, mic.frames));
  EXPECT_TRUE(analyse(mixed, 48000).dual);
  EXPECT_EQ(shared.frame_bytes_written->load(), (desktop.frames + mic.frames) * 4);
}

// The nice value of this process's thread with that name, when there is one.
std::optional<int> nice_of_thread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = testing::read_all(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    // Field 19 of stat; the name in field 2 is in parentheses and may hold spaces.
    const std::string stat = testing::read_all(task.path() / "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int k = 3; k <= 19 && rest >> field; ++k) {
    }
    return std::stoi(field);
  }
  return std::nullopt;
}

TEST_F(RecordingAudioOnDesktop, SoundThreadsKeepTheProcessPriority) {
  TempDir dir;
  auto handle = start_audio_capture(dir.path(), dir.path() / "audio.pcm", "both", 48000, shared_values());
  ASSERT_TRUE(handle.ok());
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  // Read once the threads have run a while, past anything they do as they start.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(nice_of_thread("pixtrove-loopbk"), own);
  EXPECT_EQ(nice_of_thread("pixtrove-mic"), own);
  // Nothing plays, so whether any silence was stored yet depends on how fast the
  // threads reached the server: the join may find no sound, but no other failure.
  const Status joined = join_audio_threads(*handle);
  if (!joined) EXPECT_EQ(joined.error().message(), "No audio captured");
}

TEST_F(RecordingAudioOnDesktop, SourceThatDisappearsEndsItsThreadAndKeepsWhatItWrote) {
  ScopedMicSource mic("format=s16le rate=48000 channels=2");
  ASSERT_TRUE(mic.loaded());
  TempDir dir;
  auto handle = start_audio_capture(dir.path(), dir.path() / "audio.pcm", "both", 48000, shared_values());
  ASSERT_TRUE(handle.ok());
  std::this_thread::sleep_for(500ms);
  mic.unload();
  std::this_thread::sleep_for(500ms);
  const Status joined = join_audio_threads(*handle);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind(), AppError::Kind::CaptureFailed);
  // The microphone wrote until it went; the system sound went on to the end.
  const auto mic_bytes = std::filesystem::file_size(dir.path() / "audio_mic.pcm");
  const auto desktop_bytes = std::filesystem::file_size(dir.path() / "audio_desktop.pcm");
  EXPECT_GT(mic_bytes, 48000u * 4 / 4);
  EXPECT_GT(desktop_bytes, mic_bytes + 48000u * 4 / 4);
}

TEST(RecordingAudio, NoSoundServerEndsTheThreadsWithoutFiles) {
  // A socket path where no server listens; libpulse never starts one of its own.
  TempDir dir;
  const std::string server = "unix:" + (dir.path() / "no-server").string();
  const char* old = std::getenv("PULSE_SERVER");
  const std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", server.c_str(), 1);
  auto handle = start_audio_capture(dir.path(), dir.path() / "audio.pcm", "both", 48000, shared_values());
  ASSERT_TRUE(handle.ok());
  std::this_thread::sleep_for(200ms);
  const Status joined = join_audio_threads(*handle);
  if (old) ::setenv("PULSE_SERVER", saved.c_str(), 1); else ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind(), AppError::Kind::CaptureFailed);
  EXPECT_NE(joined.error().message().find("no sound server"), std::string::npos) << joined.error().message();
  for (const char* f : {"audio.pcm", "audio_desktop.pcm", "audio_mic.pcm"})
    EXPECT_FALSE(std::filesystem::exists(dir.path() / f)) << f;
}

TEST(RecordingAudio, UnknownModeAndMissingSharedValuesAreRefused) {
  TempDir dir;
  EXPECT_FALSE(start_audio_capture(dir.path(), dir.path() / "a.pcm", "stereo", 48000, shared_values()).ok());
  EXPECT_FALSE(start_audio_capture(dir.path(), dir.path() / "a.pcm", "desktop", 48000, AudioCaptureShared{}).ok());
}

TEST(RecordingAudio, SampleRateIs44100Or48000) {
  for (auto [in, out] : {std::pair{44100u, 44100u}, {48000u, 48000u}, {22050u, 48000u}, {0u, 48000u}, {96000u, 48000u}})
    EXPECT_EQ(recording_sample_rate(in), out) << in;
}

}  // namespace
}  // namespace pixtrove
