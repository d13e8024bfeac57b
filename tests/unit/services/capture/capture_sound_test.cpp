// The capture sounds: the WAV reader on the compiled-in sounds and on broken files,
// the compiled-in copies equal to the packed ones, the streams and the web view with
// fake outputs (which runs, with which wait flag, and which warning is written), and
// the quit that stops the sounds still playing.
#include "services/capture/capture_sound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/logging.h"

namespace pixtrove {
namespace {

using platform::PcmSound;

// Checks capture sounds from their bytes up to the order in which playback ways are tried. Small
// builders assemble WAV files chunk by chunk, so each reader error can be provoked alone. For
// playback, FakeWays replaces the sound streams and the web view, records each use as a line of
// text and lets a test hold a stream or make it fail. Sounds may run on threads of their own, so
// tests wait on atomic counters, and the fake releases and joins those threads before it goes
// away.
std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(PIXTROVE_TEST_FIXTURES) + "/../../" + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// WAV numbers are little-endian whatever the host: 1000 becomes the bytes E8 03 00 00.
std::string le32(std::uint32_t v) {
  return {char(v & 255), char(v >> 8 & 255), char(v >> 16 & 255), char(v >> 24 & 255)};
}
std::string le16(std::uint16_t v) { return {char(v & 255), char(v >> 8 & 255)}; }

// The size counts the body alone. No padding is added, so a caller with an odd-sized body that is
// followed by another chunk must append the pad byte itself.
std::string chunk(const std::string& id, const std::string& body) { return id + le32(std::uint32_t(body.size())) + body; }

// Builds the 16-byte PCM format body. The block size follows from the other values unless given: 2
// channels of 16 bits make 4 bytes a frame, and at 48000 Hz a byte rate of 192000.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     std::optional<std::uint16_t> align = std::nullopt) {
  const std::uint16_t block = align.value_or(std::uint16_t(channels * bits / 8));
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
}

// The RIFF size leaves out its own 8-byte header but counts the four bytes of "WAVE", so a file
// without chunks says 4.
std::string riff(const std::string& chunks) { return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

TEST(CaptureSound, compiled_in_sounds_are_the_packed_files_and_decode_to_their_formats) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::uint16_t channels;
    std::size_t data_bytes;
    // Whole milliseconds, rounded down: 182864 bytes at 4 a frame are 45716 frames, and at 44100
    // Hz 1036.6 ms, which gives 1036.
    std::int64_t length_ms;
  } cases[] = {
      {kShutterSoundName, 43820, 1, 43776, 496},
      {kCompletionSoundName, 182908, 2, 182864, 1036},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string_view bytes = builtin_capture_sound(c.name);
    EXPECT_EQ(bytes.size(), c.size);
    // Compares against the file in the source tree, so changing a sound there without updating the
    // compiled-in copy fails.
    EXPECT_EQ(bytes, read_source_file("frontend/assets/sounds/" + std::string(c.name)));
    auto sound = decode_wav(bytes);
    ASSERT_TRUE(sound) << sound.error().message();
    EXPECT_EQ(sound->channels, c.channels);
    EXPECT_EQ(sound->sample_rate, 44100u);
    EXPECT_EQ(sound->bits_per_sample, 16);
    EXPECT_EQ(sound->data.size(), c.data_bytes);
    // Comparing addresses rather than contents also shows that the decoded sound points into the
    // given bytes and holds no copy, so those bytes must outlive it.
    EXPECT_EQ(sound->data.data(), bytes.data() + 44);  // plain 44-byte header
    EXPECT_EQ(sound->duration().count(), c.length_ms);
  }
  EXPECT_TRUE(builtin_capture_sound("Other.wav").empty());
}

TEST(CaptureSound, wav_reader_names_what_is_wrong) {
  // Eight silent bytes: two frames of 16-bit stereo or four of 16-bit mono, so the length itself
  // is valid in the cases about other errors.
  const std::string pcm4 = std::string(8, '\0');
  // Each broken file has one fault the reader must name. Where the computed block size would be
  // useless, it is given by hand: 0 channels would yield 0, and 12-bit mono 12 / 8 = 1. The
  // truncated and huge cases write their size field directly because chunk() can state just the
  // true size. The padded case ends in an odd data chunk without a pad byte, which must still
  // decode.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"plain", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16)) + chunk("data", pcm4)), nullptr},
      {"unknown chunk skipped, odd size padded",
       riff(chunk("LIST", "abc") + std::string(1, '\0') + chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk("data", "xyz")),
       nullptr},
      {"empty", "", "not a RIFF WAVE file"},
      {"not wave", "RIFF" + le32(4) + "AVI ", "not a RIFF WAVE file"},
      {"no fmt", riff(chunk("data", pcm4)), "data chunk before the fmt chunk"},
      {"no chunks", riff(""), "no fmt chunk"},
      {"no data", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16))), "no data chunk"},
      {"zero channels", riff(chunk("fmt ", fmt_body(1, 0, 48000, 16, 4)) + chunk("data", pcm4)), "zero channels"},
      {"zero rate", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + chunk("data", pcm4)), "zero sample rate"},
      {"float", riff(chunk("fmt ", fmt_body(3, 1, 48000, 32)) + chunk("data", pcm4)),
       "unsupported format tag 3 (integer PCM only)"},
      {"12 bits", riff(chunk("fmt ", fmt_body(1, 1, 48000, 12, 2)) + chunk("data", pcm4)),
       "unsupported sample size 12 bits"},
      {"short fmt", riff(chunk("fmt ", std::string(10, '\0')) + chunk("data", pcm4)),
       "fmt chunk of 10 bytes is too short"},
      {"bad alignment", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16, 3)) + chunk("data", pcm4)),
       "block alignment does not match the channels and sample size"},
      {"partial frame", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16)) + chunk("data", std::string(7, '\0'))),
       "data length 7 is not a whole number of 4-byte frames"},
      {"truncated data", riff(chunk("fmt ", fmt_body(1, 2, 48000, 16)) + "data" + le32(1000) + pcm4),
       "data chunk of 1000 bytes runs past the end of the file"},
      {"huge chunk", riff("JUNK" + le32(0xFFFFFFFF)), "chunk \"JUNK\" runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sound = decode_wav(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(sound) << sound.error().message();
    } else {
      ASSERT_FALSE(sound);
      // The whole message is compared, so the numbers in it, such as the 7 and the 4 of the
      // partial frame, are part of what is tested.
      EXPECT_EQ(sound.error().message(), c.error);
    }
  }
}

// Records the streams the sounds open; each opens and plays as told.
struct FakeWays {
  // Guards "calls", which is written from whichever thread opens a stream or reaches the web view.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::optional<std::string> open_error;  // opening fails with this
  std::optional<std::string> play_error;  // playing fails with this at its end
  std::atomic<bool> hold{false};  // a stream plays until released or stopped
  std::atomic<bool> ignores_stop{false};  // ... and hangs through a stop, as on a hung server
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> playing{0};
  std::atomic<int> most_playing{0};

  // Plays no audio: it counts itself in, waits as long as the test holds it, counts itself out and
  // then reports the outcome it was told.
  class Stream final : public platform::PulseSoundStream {
   public:
    explicit Stream(FakeWays& ways) : ways_(ways) {}
    Status play_to_end(std::string_view, std::stop_token stop) override {
      ++ways_.started;
      const int now = ++ways_.playing;
      // Raises the maximum without a lock. A failed exchange reloads "most" with the current
      // value, so the loop ends either when this thread has stored its count or when another has
      // stored one at least as high.
      for (int most = ways_.most_playing; now > most && !ways_.most_playing.compare_exchange_weak(most, now);) {
      }
      // Releasing "hold" ends the wait in either mode; a stop request does so just when
      // "ignores_stop" is off.
      while (ways_.hold && (ways_.ignores_stop || !stop.stop_requested())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      --ways_.playing;
      ++ways_.finished;
      // The error is read after the wait, so a held stream fails late, when its caller may already
      // have gone on.
      if (ways_.play_error) return AppError::other(*ways_.play_error);
      return Status::success();
    }

   private:
    // A plain reference, so the FakeWays has to outlive its streams; its destructor sees to that
    // by joining the sound threads.
    FakeWays& ways_;
  };

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so a test can compare it while sounds are still adding
  // entries.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }

  void install() {
    set_sound_ways_for_test({[this](const PcmSound& s) -> Result<std::unique_ptr<platform::PulseSoundStream>> {
      // Noted before the error is returned, so a failed attempt to open shows in the record too.
      // The channel count tells the sounds apart: the shutter is "stream 1".
      note("stream " + std::to_string(s.channels));
      if (open_error) return AppError::other(*open_error);
      return std::unique_ptr<platform::PulseSoundStream>(new Stream(*this));
    }});
    // The entry holds the name, the wait flag and the byte count, for example "webview
    // CaptureSound.wav wait 43820".
    set_sound_webview_player([this](std::shared_ptr<const std::string> bytes, std::string name, bool wait) {
      note("webview " + name + (wait ? " wait" : " nowait") + " " + std::to_string(bytes->size()));
    });
  }
  // No sound's thread outlives the fakes it calls.
  ~FakeWays() {
    // Release comes first, since joining a stream that is still held would never end. The real
    // ways return only after the join, when no thread can call into this object any more.
    hold = false;
    join_capture_sounds_for_test();
    set_sound_ways_for_test(default_sound_ways());
    set_sound_webview_player(nullptr);
  }
};

// Returns what was logged to stderr while "fn" ran, at warning level and above. A test that
// expects a message from a sound's thread must join it inside "fn", or the message may come after
// the capture has closed.
std::string warnings_of(const std::function<void()>& fn) {
  log::init("warn", "never");
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

// Polls for at least five seconds before giving up, then asks once more, so a condition met during
// the last sleep still counts.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// Taken from the sound itself so that the expected entries follow it; "?" matches no recorded
// stream if decoding fails.
std::string completion_channels() {
  const auto completion = decode_wav(builtin_capture_sound(kCompletionSoundName));
  return completion ? std::to_string(completion->channels) : "?";
}

TEST(CaptureSound, waited_shutter_that_plays_uses_its_stream_only) {
  FakeWays ways;
  ways.install();
  const std::string log = warnings_of([] { play_capture_sound(CaptureSoundKind::Shutter); });
  EXPECT_EQ(ways.seen(), std::vector<std::string>{"stream 1"});
  EXPECT_EQ(ways.finished, 1);
  EXPECT_EQ(log, "");
}

// A waited sound whose stream cannot play before it has been heard ends in the web
// view, with the wait flag and a warning that names the sound and the reason.
TEST(CaptureSound, every_way_failing_ends_in_the_web_view_with_the_wait_flag) {
  struct Case {
    const char* what;
    bool open_fails;
  } cases[] = {
      {"no sound server", true},
      {"the stream fails while it plays", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWays ways;
    (c.open_fails ? ways.open_error : ways.play_error) = "no server";
    ways.install();
    const std::string log = warnings_of([] { play_capture_sound(kShutterSoundName, true); });
    // 43820 is the size of the whole WAV file: the web view gets the header too, not just the
    // samples.
    EXPECT_EQ(ways.seen(), (std::vector<std::string>{"stream 1", "webview CaptureSound.wav wait 43820"}));
    EXPECT_NE(log.find("PulseAudio playback failed for CaptureSound.wav (no server), trying webview fallback"),
              std::string::npos) << log;
    EXPECT_NE(log.find("capture_sound"), std::string::npos) << "the module is the target: " << log;
    // The waiting caller has already reported this failure, so the sound's thread must not log it
    // again.
    EXPECT_EQ(log.find("after its caller went on"), std::string::npos) << "told twice: " << log;
  }
}

TEST(CaptureSound, an_unwaited_sound_without_a_sound_server_ends_silently) {
  FakeWays ways;
  ways.open_error = "no server";
  ways.install();
  const std::string log = warnings_of([&] {
    play_capture_sound(CaptureSoundKind::Completion);
    // Joined while stderr is still captured, so that a late warning would be seen and fail the
    // test.
    join_capture_sounds_for_test();
  });
  EXPECT_EQ(ways.seen(), std::vector<std::string>{"stream " + completion_channels()});
  EXPECT_EQ(log, "");
}

// Overlapping sounds each play on a stream of their own, all at once.
TEST(CaptureSound, a_sound_that_would_overlap_a_playing_one_takes_a_stream_of_its_own) {
  FakeWays ways;
  ways.install();
  ways.hold = true;
  // A waited sound blocks its caller, so it runs on a helper thread while the test thread starts
  // the others.
  std::thread shutter([] { play_capture_sound(CaptureSoundKind::Shutter); });
  std::thread waited;
  // Whatever fails, the held sounds end and the threads are joined.
  const auto release = std::shared_ptr<void>(nullptr, [&](void*) {
    ways.hold = false;
    if (shutter.joinable()) shutter.join();
    if (waited.joinable()) waited.join();
  });
  // Waiting for each start before launching the next sound fixes the order of the recorded
  // streams.
  ASSERT_TRUE(wait_for([&] { return ways.started == 1; }));
  play_capture_sound(CaptureSoundKind::Completion);
  ASSERT_TRUE(wait_for([&] { return ways.started == 2; }));
  waited = std::thread([] { play_capture_sound(kShutterSoundName, true); });
  ASSERT_TRUE(wait_for([&] { return ways.started == 3; }));
  EXPECT_EQ(ways.playing, 3);
  EXPECT_EQ(ways.seen(), (std::vector<std::string>{"stream 1", "stream " + completion_channels(), "stream 1"}));
  ways.hold = false;
  shutter.join();
  waited.join();
  join_capture_sounds_for_test();
  EXPECT_EQ(ways.finished, 3);
  // The peak shows a true overlap; three sounds played one after another would also finish three
  // times but peak at 1.
  EXPECT_EQ(ways.most_playing, 3);
}

// A sound server that starts a stream late tells its end late: the caller goes on
// once the sound has been heard, and the stream plays out without it.
TEST(CaptureSound, a_waited_sound_goes_on_once_heard_while_its_stream_plays_out) {
  FakeWays ways;
  ways.install();
  ways.hold = true;
  std::atomic<bool> returned{false};
  // Called on a helper thread so that a call that never returns shows up as a failed wait and does
  // not hang the test.
  std::thread shutter([&] {
    play_capture_sound(CaptureSoundKind::Shutter);
    returned = true;
  });
  const auto release = std::shared_ptr<void>(nullptr, [&](void*) {
    ways.hold = false;
    shutter.join();
  });
  // The shutter lasts 496 ms, well within the five seconds of the wait, and the stream is still
  // held, so only the sound's own length can let the caller go.
  EXPECT_TRUE(wait_for([&] { return returned.load(); })) << "the shutter waited for its stream to play out";
  EXPECT_EQ(ways.finished, 0);
  EXPECT_EQ(ways.playing, 1);
  ways.hold = false;
  EXPECT_TRUE(wait_for([&] { return ways.finished == 1; }));
  EXPECT_EQ(ways.seen(), std::vector<std::string>{"stream 1"});
}

// A failure that comes once the caller has gone on (a waited sound after it was
// heard, an unwaited one at any time) is nobody's answer: the sound's thread logs it,
// and nothing else is tried.
TEST(CaptureSound, a_failure_after_the_waited_caller_went_on_is_logged) {
  struct Case {
    const char* what;
    bool wait;
    std::string stream;
  } cases[] = {
      {"waited, heard, then the stream failed", true, "stream 1"},
      {"unwaited", false, "stream " + completion_channels()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWays ways;
    ways.play_error = "device lost";
    ways.hold = true;
    ways.install();
    const std::string log = warnings_of([&] {
      play_capture_sound(c.wait ? kShutterSoundName : kCompletionSoundName, c.wait);
      // Checked before the release: the call has returned although the stream is still held, so
      // the error can reach nobody but the log.
      EXPECT_EQ(ways.finished, 0) << "the caller waited for the stream's end";
      ways.hold = false;
      join_capture_sounds_for_test();
    });
    EXPECT_NE(log.find("PulseAudio playback failed after its caller went on: device lost"), std::string::npos) << log;
    EXPECT_EQ(ways.seen(), std::vector<std::string>{c.stream});
  }
}

// At quit, a stream still playing is stopped and its thread has ended when the stop
// returns; one that hangs through the stop is reported, and later sounds play nothing.
TEST(CaptureSound, quitting_stops_the_sounds_still_playing_and_plays_no_more) {
  struct Case {
    const char* what;
    bool ignores_stop;
    // Ten seconds is just a ceiling for a stream that obeys; the hanging one needs a short bound
    // because the test waits it out in full.
    std::chrono::milliseconds bound;
    bool ended;
    const char* warning;
  } cases[] = {
      {"a stream that stops", false, std::chrono::seconds(10), true, nullptr},
      {"a stream that hangs", true, std::chrono::milliseconds(50), false,
       "1 of 1 capture sound(s) still playing 50 ms after the quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWays ways;
    ways.hold = true;
    ways.ignores_stop = c.ignores_stop;
    ways.install();
    // This waited call returns once the sound has been heard, while its held stream goes on, which
    // leaves exactly one sound for the quit to stop.
    play_capture_sound(CaptureSoundKind::Shutter);
    ASSERT_EQ(ways.playing, 1);
    bool stopped = false;
    const std::string log = warnings_of([&] { stopped = stop_capture_sounds(c.bound); });
    EXPECT_EQ(stopped, c.ended);
    // In the hanging case the stream is still running; the fake's destructor releases it at the
    // end of this round.
    EXPECT_EQ(ways.finished, c.ended ? 1 : 0);
    if (c.warning) EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    else EXPECT_EQ(log, "");
    // Both kinds are tried, as one is waited for and the other is not; neither may add an entry to
    // the record.
    play_capture_sound(CaptureSoundKind::Shutter);
    play_capture_sound(CaptureSoundKind::Completion);
    EXPECT_EQ(ways.seen(), std::vector<std::string>{"stream 1"}) << "a sound played after the quit";
  }
}

TEST(CaptureSound, unknown_names_are_not_found_and_play_nothing) {
  FakeWays ways;
  ways.install();
  // An empty name and names that lead out of the sounds folder get the same answer as a file that
  // does not exist.
  for (const char* name : {"Missing.wav", "../../etc/passwd", "", ".."}) {
    const std::string log = warnings_of([&] { play_capture_sound(name, true); });
    EXPECT_NE(log.find(std::string("Capture sound not found: ") + name), std::string::npos) << log;
  }
  EXPECT_TRUE(ways.seen().empty());
}

TEST(CaptureSound, an_undecodable_file_is_warned_about_and_ends_in_the_web_view) {
  // Sounds of other names lie in assets/sounds beside the executable.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  const auto folder = exe.parent_path() / "assets" / "sounds";
  std::filesystem::create_directories(folder);
  const auto file = folder / "Broken.wav";
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is played. After the 12-byte header just four bytes follow, too few for a chunk header of
  // eight.
  std::ofstream(file, std::ios::binary) << "RIFF0000WAVEjunk";
  FakeWays ways;
  ways.install();
  const std::string log = warnings_of([] { play_capture_sound("Broken.wav", false); });
  // Removed before the checks, so it is gone even when one of them fails.
  std::filesystem::remove(file);
  EXPECT_NE(log.find("Capture sound decode failed: no fmt chunk"), std::string::npos) << log;
  EXPECT_NE(log.find("PulseAudio playback failed for Broken.wav (not a playable WAV), trying webview fallback"), std::string::npos) << log;
  // No stream is opened for bytes that cannot be decoded. The web view gets all 16 of them
  // although nobody waits, unlike an unwaited sound that merely lacks a sound server.
  EXPECT_EQ(ways.seen(), std::vector<std::string>{"webview Broken.wav nowait 16"});
}

}  // namespace
}  // namespace pixtrove
