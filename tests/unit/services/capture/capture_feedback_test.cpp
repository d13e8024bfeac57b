// The feedback after a saved screenshot: the preview's size rule and JPEG, the
// hint's language rule, and the order of sounds and toast with fake outputs.
#include "services/capture/capture_feedback.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <mutex>

#include "core/base64.h"
#include "services/capture/capture_sound.h"
#include "unit/scope_guards.h"

namespace pixtrove {
namespace {

using platform::RgbaImage;

RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  RgbaImage image{w, h, {}};
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) image.pixels.insert(image.pixels.end(), rgba.begin(), rgba.end());
  return image;
}

QImage decoded_preview(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  if (!url.starts_with(prefix)) return {};
  const auto bytes = base64_decode(std::string_view(url).substr(prefix.size()));
  if (!bytes) return {};
  return QImage::fromData(QByteArray::fromStdString(*bytes), "JPEG");
}

TEST(CaptureFeedback, preview_size_is_at_most_280_on_the_longer_side_and_never_enlarged) {
  struct Case {
    std::uint32_t w, h;
    std::optional<PreviewSize> size;
  } cases[] = {
      {4000, 1000, PreviewSize{280, 70}}, {100, 50, PreviewSize{100, 50}},  {1, 1000, PreviewSize{1, 280}},
      {280, 280, PreviewSize{280, 280}},  {281, 10, PreviewSize{280, 10}},  {1000, 3, PreviewSize{280, 1}},
      {2304, 768, PreviewSize{280, 93}},  {1000, 1, PreviewSize{280, 1}},   {0, 50, std::nullopt},
      {50, 0, std::nullopt},              {32767, 32767, PreviewSize{280, 280}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(capture_preview_size(c.w, c.h), c.size);
  }
}

TEST(CaptureFeedback, preview_is_a_jpeg_of_that_size_with_alpha_dropped_not_blended) {
  const std::string url = preview_image_data_url(filled(600, 300, {200, 40, 20, 0}));
  const QImage preview = decoded_preview(url);
  ASSERT_FALSE(preview.isNull()) << url.substr(0, 40);
  EXPECT_EQ(preview.size(), QSize(280, 140));
  // Fully transparent pixels keep their colour (a blend would have made them black).
  const QColor centre = preview.pixelColor(140, 70);
  EXPECT_NEAR(centre.red(), 200, 6);
  EXPECT_NEAR(centre.green(), 40, 6);
  EXPECT_NEAR(centre.blue(), 20, 6);

  EXPECT_EQ(decoded_preview(preview_image_data_url(filled(100, 50, {1, 2, 3, 255}))).size(), QSize(100, 50));
  EXPECT_EQ(preview_image_data_url(RgbaImage{0, 10, {}}), "");
  EXPECT_EQ(preview_image_data_url(RgbaImage{10, 10, std::vector<std::uint8_t>(12)}), "") << "short pixel buffer";
}

TEST(CaptureFeedback, hint_follows_the_locale_setting_or_the_system_language) {
  struct Case {
    const char* locale;
    const char* system;
    const char* hint;
  } cases[] = {
      {"de", "fr", "Klicken zum Öffnen in Pixtrove"},
      {"  DE \n", "fr", "Klicken zum Öffnen in Pixtrove"},
      {"auto", "fr", "Cliquer pour ouvrir dans Pixtrove"},
      {"", "nl", "Klik om te openen in Pixtrove"},
      {"   ", "de", "Klicken zum Öffnen in Pixtrove"},
      {"Auto", "fr", "Click to open in Pixtrove"},  // "auto" is compared case-sensitively
      {"d", "de", "Click to open in Pixtrove"},
      {"nl-BE", "de", "Klik om te openen in Pixtrove"},
      {"fr_CA", "de", "Cliquer pour ouvrir dans Pixtrove"},
      {"auto", "", "Click to open in Pixtrove"},
      {"es", "de", "Click to open in Pixtrove"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(capture_preview_hint(c.locale, [&] { return std::string(c.system); }), c.hint);
  }
  int asked = 0;
  (void)capture_preview_hint("fr", [&] { ++asked; return std::string("de"); });
  EXPECT_EQ(asked, 0) << "the system's language is asked only for auto or blank";
}

// Each file name between the isolate marks U+2068 and U+2069, which the toast shows
// as one piece; marks inside a name are dropped, so no name ends early.
TEST(CaptureFeedback, the_kept_files_note_names_the_kept_file_and_the_capture_as_isolates) {
  const struct {
    const char* kept;
    const char* saved;
    const char* note;
  } cases[] = {
      {"/home/u/Pictures/beach.jpg", "/home/u/Pictures/beach (2).jpg",
       "\u2068beach.jpg\u2069 was not made by Pixtrove, so it was kept. Saved as \u2068beach (2).jpg\u2069."},
      {"/v/\u2069Rec\u2068.mp4", "/v/Rec (3).mp4",
       "\u2068Rec.mp4\u2069 was not made by Pixtrove, so it was kept. Saved as \u2068Rec (3).mp4\u2069."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    // No bundles beside the tests: the English text built in.
    EXPECT_EQ(existing_file_kept_note("en", c.kept, c.saved), c.note);
  }
}

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  void note(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(CaptureFeedback, shutter_is_waited_then_completion_starts_then_the_toast_opens) {
  Recorder rec;
  std::string opened_path, opened_hint, opened_note, opened_lang;
  int opened_duration = 0;
  // Whatever fails, the sounds' threads end before what they write into goes, and the
  // real ways come back.
  const testing::AtScopeExit restore([] {
    join_capture_sounds_for_test();
    set_capture_preview_opener(nullptr);
    set_sound_ways_for_test(default_sound_ways());
  });
  // Each sound is noted as its stream plays it.
  struct NotedStream final : platform::PulseSoundStream {
    NotedStream(Recorder& rec, std::string name) : rec(rec), name(std::move(name)) {}
    Status play_to_end(std::string_view, std::stop_token) override {
      rec.note(name);
      return Status::success();
    }
    Recorder& rec;
    std::string name;
  };
  set_sound_ways_for_test({[&](const platform::PcmSound& s) -> Result<std::unique_ptr<platform::PulseSoundStream>> {
    const char* name = s.channels == 1 ? "shutter" : "completion";
    return std::unique_ptr<platform::PulseSoundStream>(new NotedStream(rec, name));
  }});
  set_capture_preview_opener([&](const std::string& path, const std::string& url, const std::string& hint,
                                 const std::string& note, const std::string& lang, int ms) {
    rec.note(url.starts_with("data:image/jpeg;base64,") ? "toast" : "toast without preview");
    opened_path = path, opened_hint = hint, opened_note = note, opened_lang = lang, opened_duration = ms;
  });
  AppSettings settings;
  settings.general.locale = "nl";
  show_capture_feedback(settings, "/shots/a b.png", filled(40, 30, {9, 9, 9, 255}), std::nullopt);
  // The completion runs on a thread of its own; only the shutter precedes the toast.
  for (int i = 0; i < 200 && rec.seen().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto events = rec.seen();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "shutter");
  EXPECT_NE(std::find(events.begin(), events.end(), "completion"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "toast"), events.end());
  EXPECT_EQ(opened_path, "/shots/a b.png");
  // No Dutch bundle beside the tests: the toast speaks the interface's English.
  EXPECT_EQ(opened_hint, "Click to open in Pixtrove");
  EXPECT_EQ(opened_lang, "en");
  EXPECT_EQ(opened_duration, 4500);
  EXPECT_EQ(opened_note, "");

  // An empty image: both sounds, no toast.
  rec.events.clear();
  show_capture_feedback(settings, "/shots/empty.png", RgbaImage{}, std::nullopt);
  for (int i = 0; i < 200 && rec.seen().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec.seen().size(), 2u);
  EXPECT_EQ(rec.seen()[0], "shutter");

  // "overwrite" kept another file: the toast names it and the capture, and stays longer.
  show_capture_feedback(settings, "/shots/beach (2).jpg", filled(40, 30, {9, 9, 9, 255}), "/shots/beach.jpg");
  for (int i = 0; i < 200 && rec.seen().size() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(opened_path, "/shots/beach (2).jpg");
  EXPECT_EQ(opened_note, existing_file_kept_note("en", "/shots/beach.jpg", "/shots/beach (2).jpg"));
  EXPECT_EQ(opened_duration, 8000);
}

}  // namespace
}  // namespace pixtrove
