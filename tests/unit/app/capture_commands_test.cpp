// The region overlay's commands and the file-exists answer, called the way a page
// calls them; one case per row of the completion's outcome table.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include <filesystem>
#include <fstream>

#include "app/command_registry.h"
#include "app/dispatcher.h"
#include "core/base64.h"
#include "core/runtime.h"
#include "services/library/capture_history_store.h"
#include "services/library/capture_library.h"
#include "services/capture/monitor_picker.h"
#include "state/app_state.h"
#include "unit/services/capture/fake_display_backend.h"
#include "windows/region_overlay_window.h"
#include "unit/png_claim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A command's reply. The text is JSON on failure too, where it is usually a quoted string; value()
// throws when no reply came, since an empty text does not parse.
struct Answer {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text); }
};

// Runs a command as if the named window had sent it. The reply is written into a local variable
// through a reference, so the command has to answer before run_command returns.
Answer call(const std::string& command, const json& args = json::object(), const char* window = "region-overlay") {
  Answer answer;
  pixtrove::run_command({command, args.dump(), false, window, "app://localhost"},
                        [&](bool ok, std::string text) { answer = {ok, std::move(text)}; });
  return answer;
}

// A single-coloured picture in the given format as bare Base64, without the "data:" prefix, so
// that a test can put a matching or a wrong media type in front of it.
std::string encoded(const char* format, QSize size = {6, 4}) {
  QImage image(size, QImage::Format_RGBA8888);
  image.fill(QColor(10, 200, 30, 255));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return pixtrove::base64_encode(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

json url(const std::string& text) { return json{{"payload", {{"dataUrl", text}}}}; }

// Sends saves to a directory of its own under a fixed name, so that tests can predict the files
// and count them. The application state is shared by the whole process, which is why the settings
// are set before each test and reset after it.
class CaptureCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Googletest runs this once per suite, and PickerCommands inherits it, so the state may
    // already be registered when the second suite starts.
    if (!pixtrove::app_state_registered()) pixtrove::register_app_state(std::make_unique<pixtrove::AppState>());
    pixtrove::register_captures_commands();
    pixtrove::runtime::start();
  }
  void SetUp() override {
    // The process id keeps test runs at the same time apart. Leftovers under a reused id are
    // removed first, because several tests expect an empty directory.
    dir_ = fs::temp_directory_path() / ("capture-commands-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pixtrove::AppSettings settings;
    settings.capture.saveLocationMode = "custom";
    settings.capture.customSavePath = dir_.string();
    // Without a subfolder and with a constant pattern the first PNG lands at dir_/Shot.png, the
    // path the skip test occupies beforehand.
    settings.capture.useDateSubfolder = false;
    settings.capture.fileNamePattern = "Shot";
    // Lets one test save several times under the same name: both Saved rows of the outcome table
    // write "Shot".
    settings.capture.fileExistsAction = "append_number";
    settings.capture.uploadToCloudAfterCapture = false;
    pixtrove::app_state().current_settings.set(settings);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    pixtrove::app_state().current_settings.set(pixtrove::AppSettings{});
  }
  fs::path dir_;
};

TEST_F(CaptureCommands, completion_outcomes) {
  const std::string png = encoded("PNG");
  // Refused means that the call succeeds but its value carries ok false and an error code;
  // Rejected means that the call itself fails with a text; Saved means a value with the path of
  // the written file.
  enum Kind { Refused, Rejected, Saved };
  struct Case {
    const char* name;
    json args;
    Kind kind;
    std::string expected;  // the error code, or the start of the rejection text
  };
  // The rows follow the input through its stages: shape of the arguments, media type, Base64,
  // image. "data:image/png" has the right media type and so gets as far as the Base64 error, while
  // the prefix in capitals is already refused. "TWE=" would be valid Base64 for the two bytes
  // "Ma", so the padding alone makes that row fail. The JPEG row is saved because the bytes
  // decide, not the media type.
  const Case cases[] = {
      {"payload not an object", json{{"payload", "data:image/png;base64," + png}}, Refused, "invalid_image"},
      {"payload null", json{{"payload", nullptr}}, Refused, "invalid_image"},
      {"dataUrl missing", json{{"payload", json::object()}}, Refused, "invalid_image"},
      {"dataUrl not a text", json{{"payload", {{"dataUrl", 5}}}}, Refused, "invalid_image"},
      {"dataUrl empty", url(""), Refused, "invalid_image"},
      {"another media type", url("data:image/jpeg;base64," + encoded("JPEG")), Refused, "invalid_image"},
      {"prefix in capitals", url("DATA:IMAGE/PNG;base64," + png), Refused, "invalid_image"},
      {"nothing after the comma", url("data:image/png;base64,"), Refused, "empty_image"},
      {"no comma", url("data:image/png"), Rejected, "base64 decode failed: "},
      {"line break in the Base64", url("data:image/png;base64," + png.substr(0, 8) + "\n" + png.substr(8)), Rejected,
       "base64 decode failed: "},
      {"padding missing", url("data:image/png;base64,TWE"), Rejected, "base64 decode failed: "},
      {"not an image", url("data:image/png;base64," + pixtrove::base64_encode("just text, no image")), Rejected,
       "failed to decode overlay selection as PNG: "},
      {"JPEG under a PNG media type", url("data:image/png;base64," + encoded("JPEG")), Saved, ""},
      {"PNG", url("data:image/png;base64," + png), Saved, ""},
  };
  for (const Case& c : cases) {
    // A completion takes the session, so every row needs a new one; otherwise a row after a saved
    // one would fail for lack of a session instead of for its own input.
    pixtrove::begin_region_overlay_session();
    const Answer a = call("region_overlay_complete", c.args);
    switch (c.kind) {
      case Refused:
        ASSERT_TRUE(a.ok) << c.name << ": " << a.text;
        EXPECT_EQ(a.value(), (json{{"ok", false}, {"error", c.expected}})) << c.name;
        break;
      case Rejected:
        ASSERT_FALSE(a.ok) << c.name << ": " << a.text;
        // Compares just the start, which names the failing stage; the detail after the colon is
        // left open.
        EXPECT_TRUE(a.value().get<std::string>().starts_with(c.expected)) << c.name << ": " << a.text;
        break;
      case Saved:
        ASSERT_TRUE(a.ok) << c.name << ": " << a.text;
        EXPECT_EQ(a.value()["ok"], true) << c.name;
        EXPECT_TRUE(fs::exists(a.value()["path"].get<std::string>())) << c.name;
        break;
    }
  }
}

// Decoded at 4 bytes per pixel, 40000 × 40000 would need 6.4 GB, so the size has to be judged from
// the header before memory is taken for the pixels.
TEST_F(CaptureCommands, a_huge_image_claim_is_rejected_unread) {
  // A PNG header that claims 40000 × 40000 pixels in a few dozen bytes.
  pixtrove::begin_region_overlay_session();
  const Answer a = call("region_overlay_complete",
                        url("data:image/png;base64," + pixtrove::base64_encode(pixtrove::test_support::png_claiming(40000, 40000))));
  ASSERT_FALSE(a.ok) << a.text;
  EXPECT_EQ(a.value(), "failed to decode overlay selection as PNG: image of 40000x40000 pixels is larger than a capture can be");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CaptureCommands, skipped_and_failed_saves) {
  const json args = url("data:image/png;base64," + encoded("PNG"));
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // command looks for the name.
  std::ofstream(dir_ / "Shot.png") << "older";
  pixtrove::app_state().current_settings.update([](pixtrove::AppSettings& s) { s.capture.fileExistsAction = "skip"; });
  pixtrove::begin_region_overlay_session();
  Answer skipped = call("region_overlay_complete", args);
  ASSERT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.value(), (json{{"ok", false}, {"error", "skipped"}}));

  // The directory exists, but the kernel lets nobody create files in it, not even root, so the
  // save fails whoever runs the test. "skip" is still set but does not apply, as no Shot.png
  // exists there.
  pixtrove::app_state().current_settings.update(
      [](pixtrove::AppSettings& s) { s.capture.customSavePath = "/proc/self/fdinfo"; });
  pixtrove::begin_region_overlay_session();
  Answer failed = call("region_overlay_complete", args);
  ASSERT_FALSE(failed.ok) << failed.text;
  EXPECT_FALSE(failed.value().get<std::string>().empty());
}

TEST_F(CaptureCommands, each_capture_window_command_answers_only_its_own_window) {
  const struct {
    const char* command;
    const char* owner;
  } commands[] = {
      {"region_overlay_get_init", "region-overlay"}, {"region_overlay_show", "region-overlay"},
      {"region_overlay_cancel", "region-overlay"},   {"region_overlay_complete", "region-overlay"},
      {"monitor_picker_get_init", "monitor-picker"}, {"monitor_picker_show", "monitor-picker"},
      {"monitor_picker_cancel", "monitor-picker"},   {"monitor_picker_save", "monitor-picker"},
      {"capture_preview_dismiss", "capture-preview"}, {"capture_preview_open_main", "capture-preview"},
  };
  const char* windows[] = {"main", "region-overlay", "monitor-picker", "capture-preview", "video-hud", "video-overlay"};
  // Holds valid arguments for both the overlay's completion and the picker's save, so a refusal
  // can't come from a missing or malformed argument.
  const json args{{"payload", {{"dataUrl", "data:image/png;base64," + encoded("PNG")}}}, {"index", 0}};
  for (const auto& c : commands) {
    for (const char* window : windows) {
      // The conversion to std::string makes this compare the texts; two const char pointers would
      // be compared by address.
      if (std::string(window) == c.owner) continue;
      // With a session open, a completion from a foreign window has no other reason to fail than
      // the window it came from.
      pixtrove::begin_region_overlay_session();
      const Answer a = call(c.command, args, window);
      ASSERT_FALSE(a.ok) << c.command << " from " << window << ": " << a.text;
      EXPECT_EQ(a.value(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(CaptureCommands, a_selection_is_saved_only_for_an_open_session_and_only_once) {
  const json args = url("data:image/png;base64," + encoded("PNG"));
  // The session outlives the fixture, and the test before this one leaves it open, so it is ended
  // here to get a known start.
  pixtrove::hide_region_overlay(pixtrove::OverlayHide::Other);
  const Answer without = call("region_overlay_complete", args);
  ASSERT_FALSE(without.ok);
  EXPECT_EQ(without.value(), "No region overlay session is open");
  EXPECT_TRUE(fs::is_empty(dir_));

  pixtrove::begin_region_overlay_session();
  ASSERT_TRUE(call("region_overlay_complete", args).ok);
  // The same arguments without a new session. Since existing names get a number appended, a second
  // save would show up as a second file, which the count below would catch.
  const Answer again = call("region_overlay_complete", args);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  pixtrove::begin_region_overlay_session();
  EXPECT_EQ(call("region_overlay_cancel").value(), (json{{"ok", true}}));
  EXPECT_FALSE(pixtrove::region_overlay_session_open());
}

TEST_F(CaptureCommands, init_data_and_file_exists_answers) {
  auto& cell = pixtrove::app_state().region_overlay_init;
  // No value stands for an overlay that was never given its data, which the page gets as an error
  // code in a successful reply.
  cell.set(std::nullopt);
  EXPECT_EQ(call("region_overlay_get_init").value(), (json{{"error", "no_init"}}));
  cell.set(R"({"screens":[],"ready":true})");
  EXPECT_EQ(call("region_overlay_get_init").value(), (json{{"screens", json::array()}, {"ready", true}}));
  EXPECT_EQ(call("region_overlay_cancel").value(), (json{{"ok", true}}));
  EXPECT_EQ(call("region_overlay_get_init").value()["ready"], true);  // a cancel keeps the data
  // The cancel above has ended the session, yet the command still answers null rather than an
  // error.
  EXPECT_TRUE(call("region_overlay_show").value().is_null());

  // With no prompt waiting, the two calls show the order of the checks: an unknown action fails
  // the call at once, while a known one gets as far as the lookup and reports "no_pending".
  pixtrove::app_state().file_exists_prompt_pending.set(nullptr);
  Answer ask = call("capture_file_exists_respond", {{"requestId", "r"}, {"action", "ask"}}, "main");
  ASSERT_FALSE(ask.ok);
  EXPECT_EQ(ask.value(), "invalid_action");
  EXPECT_EQ(call("capture_file_exists_respond", {{"requestId", "r"}, {"action", {{"overwrite", nullptr}}}}, "main")
                .value(),
            (json{{"ok", false}, {"error", "no_pending"}}));
}


// The picker's commands over two fake monitors; the session is stored as an open
// stores it.
class PickerCommands : public CaptureCommands {
 protected:
  // The base goes first because it sets dir_, which the history path is built from. The backend is
  // handed over as a pointer to a member, so it must be taken back before the fixture is
  // destroyed.
  void SetUp() override {
    CaptureCommands::SetUp();
    pixtrove::set_display_backend(&fake_);
    pixtrove::app_state().capture_history_path.set(dir_ / "capture-history.json");
    // As at the app's set-up: saved captures reach the history through the library's hook.
    pixtrove::install_library_hooks();
    store_session();
  }
  void TearDown() override {
    pixtrove::set_display_backend(nullptr);
    pixtrove::app_state().capture_history_path.set(std::nullopt);
    pixtrove::app_state().monitor_picker_session.set(nullptr);
    CaptureCommands::TearDown();
  }
  void store_session() {
    auto session = std::make_shared<pixtrove::MonitorPickerSession>();
    // A tile's rectangle holds its edges, not its size: the second runs from x 40 to 72 and is 32
    // wide. The fake displays below give 32 directly. The last number is the index of the display
    // to grab.
    session->tiles = {{"Monitor 1", "", {0, 0, 40, 30, true}, 0}, {"Monitor 2", "", {40, 0, 72, 24, false}, 1}};
    session->strings = pixtrove::picker_strings(pixtrove::PickerLanguage::German);
    session->width = 72;
    session->height = 30;
    pixtrove::app_state().monitor_picker_session.set(session);
  }
  bool stored() const { return pixtrove::app_state().monitor_picker_session.get() != nullptr; }
  pixtrove::test_support::FakeDisplayBackend fake_{{{0, 0, 40, 30, true, "A"}, {40, 0, 32, 24, false, "B"}}};
};

TEST_F(PickerCommands, save_outcomes) {
  const json invalid{{"ok", false}, {"error", "invalid_selection"}};
  // The nearest values outside the two tiles, 0 and 1. Such a save also clears the session, so it
  // is stored anew for each.
  for (int index : {-1, 2}) {
    store_session();
    EXPECT_EQ(call("monitor_picker_save", {{"index", index}}, "monitor-picker").value(), invalid) << index;
    EXPECT_FALSE(stored()) << index;
  }
  // Arguments that are no 32-bit integer: a float, a text, null and 2147483648, one above the
  // largest. These fail the call before the session is touched, unlike an index out of range.
  for (const json& bad : {json(1.0), json("1"), json(nullptr), json(std::int64_t{1} << 31)}) {
    store_session();
    const Answer a = call("monitor_picker_save", {{"index", bad}}, "monitor-picker");
    EXPECT_FALSE(a.ok) << bad.dump();
    EXPECT_TRUE(stored()) << bad.dump();
  }
  EXPECT_EQ(call("monitor_picker_cancel", json::object(), "monitor-picker").value(), (json{{"ok", true}}));
  // Index 0 would fit the tiles, so this answer shows that the cancel removed the session.
  EXPECT_EQ(call("monitor_picker_save", {{"index", 0}}, "monitor-picker").value(), invalid);

  // Monitor B unplugged before the save: the call fails and the session stays.
  store_session();
  fake_.set_displays({{0, 0, 40, 30, true, "A"}});
  const Answer gone = call("monitor_picker_save", {{"index", 1}}, "monitor-picker");
  ASSERT_FALSE(gone.ok) << gone.text;
  EXPECT_EQ(gone.value(), "Capture failed: Display 1 not found");
  EXPECT_TRUE(stored());

  // Back again: the second card saves monitor B's own pixels.
  fake_.set_displays({{0, 0, 40, 30, true, "A"}, {40, 0, 32, 24, false, "B"}});
  // The session is not stored again: the one kept by the failed call serves the retry.
  const Answer saved = call("monitor_picker_save", {{"index", 1}}, "monitor-picker");
  ASSERT_TRUE(saved.ok) << saved.text;
  ASSERT_EQ(saved.value()["ok"], true);
  const QImage file(QString::fromStdString(saved.value()["path"].get<std::string>()));
  ASSERT_EQ(file.size(), QSize(32, 24));
  // The fake's pixels carry their desktop position in red and green. Column 0 of monitor B is
  // desktop column 40, so a grab of monitor A would show red 0 here.
  EXPECT_EQ(file.pixelColor(0, 5), QColor(40, 5, 7));
  EXPECT_FALSE(stored());
  const auto history = pixtrove::app_state().history_entries.read([](const auto& h) { return h.entries; });
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front()->path, saved.value()["path"]);
  EXPECT_EQ(history.front()->captureKind.value_or(""), "monitor");

  // A name that exists with "skip": hidden, cleared, "skipped".
  store_session();
  // The save above has left Shot.png behind, so the name is taken without further preparation. A
  // skipped save ends the session, while a failed one keeps it.
  pixtrove::app_state().current_settings.update([](pixtrove::AppSettings& s) { s.capture.fileExistsAction = "skip"; });
  EXPECT_EQ(call("monitor_picker_save", {{"index", 1}}, "monitor-picker").value(),
            (json{{"ok", false}, {"error", "skipped"}}));
  EXPECT_FALSE(stored());
}

TEST_F(PickerCommands, init_data_and_the_probe) {
  json init = call("monitor_picker_get_init", json::object(), "monitor-picker").value();
  EXPECT_EQ(init["ready"], true);
  EXPECT_EQ(init["monitors"][1], (json{{"label", "Monitor 2"}, {"previewDataUrl", ""},
                                       {"bounds", {{"x", 40}, {"y", 0}, {"width", 32}, {"height", 24}}}}));
  EXPECT_EQ(init["strings"]["save"], "Abspeichern");
  EXPECT_FALSE(init.contains("virtualDesktopImagePath"));
  EXPECT_FALSE(init.contains("virtualDesktopDataUrl"));
  EXPECT_TRUE(call("monitor_picker_show", json::object(), "monitor-picker").value().is_null());

  // A shortcut of blanks alone must count as none: the report below gives it as an empty text and
  // as not registered.
  pixtrove::app_state().current_settings.update([](pixtrove::AppSettings& s) { s.shortcuts.captureMonitor = "  "; });
  const Answer probe = call("monitor_picker_debug_probe", json::object(), "main");
  ASSERT_TRUE(probe.ok) << probe.text;
  std::vector<std::string> keys;
  // The ordered type keeps the keys as they stand in the text; plain json would sort them, and the
  // comparison below would no longer check their order.
  const auto report = nlohmann::ordered_json::parse(probe.text);
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"captureMonitorAccel", "captureMonitorRegistered", "registeredShortcuts",
                                            "shortcutsFailed", "shortcutActionsById", "signedIn", "captureUiBlocked",
                                            "captureUiBlockReason", "videoSessionActive", "monitorPickerWindowExists",
                                            "monitorPickerVisible", "regionOverlayVisible",
                                            "monitorPickerSessionStored"}));
  EXPECT_EQ(report["captureMonitorAccel"], "");
  EXPECT_EQ(report["captureMonitorRegistered"], false);
  EXPECT_EQ(report["monitorPickerSessionStored"], true);
  EXPECT_TRUE(report["captureUiBlockReason"].is_null());
  // The optional argument has to be a boolean; a text fails the call instead of being read as
  // true.
  EXPECT_FALSE(call("monitor_picker_debug_probe", {{"open", "yes"}}, "main").ok);

  pixtrove::app_state().monitor_picker_session.set(nullptr);
  EXPECT_EQ(call("monitor_picker_get_init", json::object(), "monitor-picker").value(), (json{{"error", "no_init"}}));
}

}  // namespace
