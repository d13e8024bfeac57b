// Registration passes, validation and the hotkey handler against the real X
// server of the test desktop; presses come from XTEST, rival grabs from a second
// X client.
#include "services/settings/shortcut_service.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/events.h"
#include "state/app_state.h"
#include "unit/scope_guards.h"
#include "unit/x_test_client.h"

namespace pixtrove {
namespace {

using namespace std::chrono_literals;

// Where the backend delivers key events in these tests, standing in for the main thread.
test_support::PostedCalls& main_thread() {
  // Built at first use and kept until the program ends, so the function given to the backend can
  // still post to it between tests.
  static test_support::PostedCalls calls;
  return calls;
}

// Registers real key grabs before each test and replaces every action's task with one that notes
// the action's name. A simulated press thus travels from the X server through the posted calls and
// the handler to tasks_, which the tests read through started_tasks().
class ShortcutServiceOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves out the test body, but TearDown still runs and has to check
    // IsSkipped(), as no backend was opened.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (DISPLAY)";
    if (!app_state_registered()) register_app_state(std::make_unique<AppState>());
    open_shortcut_backend([](std::function<void()> fn) { main_thread().post(std::move(fn)); });
    for (std::string_view action : kShortcutActions) {
      set_hotkey_task(action, [this, action] {
        std::lock_guard lock(mu_);
        tasks_.emplace_back(action);
      });
    }
    // An empty change registers the default shortcuts, the state in which every test body begins.
    apply([](AppSettings&, VideoSessionState&) {});
  }
  void TearDown() override {
    if (!IsSkipped()) unregister_all_shortcuts();
  }

  // Changes the settings and the recording state, then registers anew as a
  // settings save or a recording start would.
  template <typename Fn>
  void apply(Fn change) {
    // Each call starts from the defaults and not from the previous call, so a field that the
    // change does not set returns to its default.
    AppSettings settings = app_settings_default();
    VideoSessionState session;
    change(settings, session);
    // Settings and recording state must be stored before registering anew, because
    // reregister_shortcuts() takes no arguments and works from these cells.
    app_state().current_settings.set(settings);
    app_state().video_session.set(session);
    reregister_shortcuts();
  }

  // The tasks started by presses: tasks run on the pool, so wait for the expected
  // number to arrive (however busy the machine), then a little longer for extra ones.
  std::vector<std::string> started_tasks(std::size_t expected = 0) {
    // Lets the posted key events be handled first, since it is their handling that starts the
    // tasks waited for below.
    main_thread().settle();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (task_count() < expected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu_);
    // Hands out the list and leaves it empty, so the next call sees just the tasks started after
    // this one.
    return std::exchange(tasks_, {});
  }
  // Takes the lock itself, so callers must not hold mu_: a std::mutex cannot be locked twice by
  // the same thread.
  std::size_t task_count() {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

  static std::vector<std::string> failures() { return app_state().shortcut_failures.get(); }
  static std::set<std::string> live() { return app_state().shortcut_accelerators.get(); }
  // Drops the ids and compares action names alone, so the tests do not depend on how ids are given
  // out.
  static std::set<std::string> mapped_actions() {
    std::set<std::string> out;
    for (const auto& [id, action] : app_state().shortcut_actions_by_id.get()) out.insert(action);
    return out;
  }

  // A connection of its own matters here, because the X server refuses a key grab that another
  // client holds. A successful grab by this client therefore proves that the service does not hold
  // the combination.
  test_support::XClient other_;

 private:
  std::mutex mu_;
  std::vector<std::string> tasks_;
};

TEST_F(ShortcutServiceOnDesktop, default_shortcuts_register_and_a_press_starts_one_task) {
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(live(), (std::set<std::string>{"CmdOrCtrl+Shift+R", "CmdOrCtrl+Shift+M"}));
  EXPECT_EQ(mapped_actions(), (std::set<std::string>{"selectRegion", "captureMonitor"}));

  std::mutex mu;
  std::vector<std::string> debug_payloads;
  // The callback may run on another thread, hence the lock around the list.
  testing::ScopedListener debug_log("capture-debug-log", [&](const std::string& payload) {
    std::lock_guard lock(mu);
    debug_payloads.push_back(payload);
  });
  other_.tap({XK_Control_L, XK_Shift_L}, XK_r);
  other_.tap({XK_Control_L}, XK_m);  // near miss: no Shift
  // Two combinations were tapped but one task is expected: Ctrl+M without Shift is not a
  // registered shortcut.
  EXPECT_EQ(started_tasks(1), std::vector<std::string>{"selectRegion"});

  other_.tap({XK_Control_L, XK_Shift_L}, XK_m);
  EXPECT_EQ(started_tasks(1), std::vector<std::string>{"captureMonitor"});
  // Stopped before mu is taken below, so the listener is finished with the list before it is
  // examined.
  debug_log.stop();

  std::lock_guard lock(mu);
  // One payload for each press that matched; the near miss leaves no trace.
  ASSERT_EQ(debug_payloads.size(), 2u);
  auto first = nlohmann::json::parse(debug_payloads[0]);
  EXPECT_EQ(first["stage"], "hotkey");
  EXPECT_EQ(first["message"], "global shortcut pressed");
  EXPECT_EQ(first["detail"], (nlohmann::json{{"action", "selectRegion"}}));
  EXPECT_TRUE(first["ts"].is_number_integer());
}

// Outside a recording, the evidence flag decides which of the two video actions is registered
// beside the capture actions. During a recording just that one video action stays registered and
// the rest are shown as paused.
TEST_F(ShortcutServiceOnDesktop, recording_state_and_evidence_flag_choose_the_actions_taken_in) {
  // The two flags give four cases, and all four shortcuts have a text in each, so an action
  // missing from the result was left out by the rule and not for want of a key. With evidence on,
  // recordVideo gets no row while idle but a paused one while recording.
  struct Case {
    bool recording;
    bool evidence;
    std::vector<std::string> taken;   // registered
    std::vector<std::string> status;  // the status rows in order, the paused ones marked
  };
  const Case cases[] = {
      {false, false, {"selectRegion", "captureMonitor", "recordVideo"}, {"selectRegion", "captureMonitor", "recordVideo"}},
      {false, true, {"selectRegion", "captureMonitor", "recordVideoEvidence"},
       {"selectRegion", "captureMonitor", "recordVideoEvidence"}},
      {true, false, {"recordVideo"}, {"selectRegion paused", "captureMonitor paused", "recordVideo"}},
      {true, true, {"recordVideoEvidence"},
       {"selectRegion paused", "captureMonitor paused", "recordVideo paused", "recordVideoEvidence"}},
  };
  for (const Case& c : cases) {
    apply([&](AppSettings& s, VideoSessionState& v) {
      s.shortcuts.selectRegion = "Ctrl+Alt+1";
      s.shortcuts.captureMonitor = "Ctrl+Alt+2";
      s.shortcuts.recordVideo = "Ctrl+Alt+3";
      s.shortcuts.recordVideoEvidence = "Ctrl+Alt+4";
      s.videoEvidence.enabled = c.evidence;
      v.active = c.recording;
    });
    const std::string label = "recording=" + std::to_string(c.recording) + " evidence=" + std::to_string(c.evidence);
    // The sets compare what is registered regardless of order, while the rows below must also
    // match in order.
    EXPECT_EQ(mapped_actions(), std::set<std::string>(c.taken.begin(), c.taken.end())) << label;
    std::vector<std::string> rows;
    for (const auto& row : shortcut_registration_status()) {
      rows.push_back(row.paused ? row.id + " paused" : row.id);
      // A paused key is not grabbed; every other one is.
      EXPECT_EQ(row.registered, !row.paused) << label << " " << row.id;
      EXPECT_FALSE(row.accelerator.empty()) << label << " " << row.id;
    }
    EXPECT_EQ(rows, c.status) << label;
  }

  // While recording, the capture shortcut is free: pressing it starts nothing.
  other_.tap({XK_Control_L, XK_Alt_L}, XK_1);
  // The loop ended with recording and evidence both on, so this is the one combination still
  // registered.
  other_.tap({XK_Control_L, XK_Alt_L}, XK_4);
  EXPECT_EQ(started_tasks(1), std::vector<std::string>{"recordVideoEvidence"});
}

TEST_F(ShortcutServiceOnDesktop, texts_are_trimmed_repeats_skipped_and_bad_ones_reported) {
  // The first text is trimmed to "ctrl+shift+r" and keeps its lower case in the live set. The
  // second is then a repeat and is no failure, while the empty part in "Ctrl++A" is one.
  apply([](AppSettings& s, VideoSessionState&) {
    s.shortcuts.selectRegion = " ctrl+shift+r ";
    s.shortcuts.captureMonitor = "ctrl+shift+r";  // same text: silently skipped
    s.shortcuts.recordVideo = "Ctrl++A";
  });
  EXPECT_EQ(failures(), std::vector<std::string>{"Ctrl++A"});
  EXPECT_EQ(live(), std::set<std::string>{"ctrl+shift+r"});
  EXPECT_EQ(mapped_actions(), std::set<std::string>{"selectRegion"});

  // Three malformed forms: modifiers without a key, a modifier after the key, and two keys. All
  // are reported, in the order of the actions.
  apply([](AppSettings& s, VideoSessionState&) {
    s.shortcuts.selectRegion = "Ctrl+Shift";
    s.shortcuts.captureMonitor = "A+Ctrl";
    s.shortcuts.recordVideo = "Ctrl+A+B";
  });
  EXPECT_EQ(failures(), (std::vector<std::string>{"Ctrl+Shift", "A+Ctrl", "Ctrl+A+B"}));
  EXPECT_TRUE(live().empty());
  for (const auto& row : shortcut_registration_status()) EXPECT_FALSE(row.registered) << row.id;

  // Empty and blank fields mean "no shortcut": they register nothing and are not failures.
  // recordVideo is back at its empty default.
  apply([](AppSettings& s, VideoSessionState&) {
    s.shortcuts.selectRegion = "";
    s.shortcuts.captureMonitor = "  ";
  });
  EXPECT_TRUE(failures().empty());
  EXPECT_TRUE(live().empty());
  EXPECT_TRUE(mapped_actions().empty());
}

TEST_F(ShortcutServiceOnDesktop, a_combination_held_elsewhere_fails_alone_and_is_refused_by_validation) {
  const std::uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  // The rival grab must be in place before the settings are applied, so that the service's own
  // attempt is the one that fails.
  ASSERT_TRUE(other_.grab(ctrl_alt, XK_k));
  apply([](AppSettings& s, VideoSessionState&) { s.shortcuts.captureMonitor = "Ctrl+Alt+K"; });

  EXPECT_EQ(failures(), std::vector<std::string>{"Ctrl+Alt+K"});
  EXPECT_EQ(live(), std::set<std::string>{"CmdOrCtrl+Shift+R"});
  auto rows = shortcut_registration_status();
  // The rows are selectRegion, captureMonitor and recordVideo. A failed shortcut and an empty one
  // both show as not registered; the failure list above tells them apart.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].registered);
  EXPECT_EQ(rows[1].accelerator, "Ctrl+Alt+K");
  EXPECT_FALSE(rows[1].registered);
  EXPECT_FALSE(rows[2].registered);  // empty field
  // The failed neighbour must not have cost this shortcut its grab.
  other_.tap({XK_Control_L, XK_Shift_L}, XK_r);
  EXPECT_EQ(started_tasks(1), std::vector<std::string>{"selectRegion"});

  struct Check {
    const char* text;
    bool ok;
    // The trimmed text if the check passes, and empty if it fails or the field is blank. A blank
    // field is valid because it switches the shortcut off.
    const char* normalized;
  };
  const Check checks[] = {
      {"Ctrl+Alt+K", false, ""},
      {" Ctrl+Alt+J ", true, "Ctrl+Alt+J"},
      {"CmdOrCtrl+Shift+R", true, "CmdOrCtrl+Shift+R"},  // our own: out of the way during the check
      {"   ", true, ""},
      {"Ctrl+Shift", false, ""},
      {"Foo", false, ""},
  };
  for (const Check& c : checks) {
    ShortcutValidation v = validate_shortcut(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    EXPECT_EQ(v.normalized, c.normalized) << c.text;
    // Checking sets the service's own grabs aside for a moment, so after valid and invalid texts
    // alike the live set must be as before.
    EXPECT_EQ(live(), std::set<std::string>{"CmdOrCtrl+Shift+R"}) << "registered again after " << c.text;
  }
  // The candidate is never left registered.
  EXPECT_TRUE(other_.grab(ctrl_alt, XK_j));
  other_.ungrab(ctrl_alt, XK_j);
  other_.ungrab(ctrl_alt, XK_k);
}

TEST_F(ShortcutServiceOnDesktop, a_typing_key_without_ctrl_alt_or_super_is_never_grabbed) {
  // Q and Shift+7 are what a user types into other programs, and grabbing them would swallow that
  // input everywhere. F9 produces no text and may stand alone.
  apply([](AppSettings& s, VideoSessionState&) {
    s.shortcuts.selectRegion = "Q";
    s.shortcuts.captureMonitor = "Shift+7";
    s.shortcuts.recordVideo = "F9";
  });
  EXPECT_EQ(failures(), (std::vector<std::string>{"Q", "Shift+7"}));
  EXPECT_EQ(live(), std::set<std::string>{"F9"});
  auto rows = shortcut_registration_status();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].registered);
  EXPECT_FALSE(rows[1].registered);
  EXPECT_TRUE(rows[2].registered);
  // Every other program still gets the keys.
  EXPECT_TRUE(other_.grab(0, XK_q));
  other_.ungrab(0, XK_q);
  EXPECT_TRUE(other_.grab(XCB_MOD_MASK_SHIFT, XK_7));
  other_.ungrab(XCB_MOD_MASK_SHIFT, XK_7);

  // Validation applies the same rule as registration, so a text it accepts is not turned down for
  // this reason on saving. Space, Enter, keypad digits and punctuation count as typing keys too.
  for (const char* text : {"Q", "shift+q", "Space", "Enter", "Num5", "/"}) {
    EXPECT_FALSE(validate_shortcut(text).ok) << text;
  }
  // Shift is enough for a key that types nothing, and Alt makes even a letter acceptable.
  for (const char* text : {"Shift+PrintScreen", "F8", "VolumeMute", "Alt+Q"}) {
    EXPECT_TRUE(validate_shortcut(text).ok) << text;
  }
}

TEST_F(ShortcutServiceOnDesktop, unregistering_all_frees_every_combination_and_empties_the_cells) {
  // A planted entry, since the list is empty after a clean registration and clearing it would
  // otherwise not show.
  app_state().shortcut_failures.set({"stale"});
  unregister_all_shortcuts();
  EXPECT_TRUE(failures().empty());
  EXPECT_TRUE(live().empty());
  EXPECT_TRUE(mapped_actions().empty());

  const std::uint16_t ctrl_shift = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT;
  EXPECT_TRUE(other_.grab(ctrl_shift, XK_r));
  // Given back before the tap, because the rival's own grab would otherwise take the key press and
  // the empty task list would prove nothing.
  other_.ungrab(ctrl_shift, XK_r);
  other_.tap({XK_Control_L, XK_Shift_L}, XK_r);
  EXPECT_TRUE(started_tasks().empty());
}

TEST_F(ShortcutServiceOnDesktop, the_handler_acts_on_presses_of_mapped_ids_only) {
  std::mutex mu;
  std::vector<std::string> page_actions;
  testing::ScopedListener shortcut_actions("shortcut-action", [&](const std::string& payload) {
    std::lock_guard lock(mu);
    page_actions.push_back(payload);
  });
  // Writes the id map directly and calls the handler by hand, so no real grab or key press is
  // involved. "customAction" has no task, while "selectRegion" has the recording one from SetUp.
  app_state().shortcut_actions_by_id.set({{42, "customAction"}, {43, "selectRegion"}});
  // A mapped action without a task goes out as a "shortcut-action" event instead.
  on_hotkey(42, platform::KeyState::Pressed);
  on_hotkey(43, platform::KeyState::Released);
  on_hotkey(44, platform::KeyState::Pressed);  // no action: only a warning
  // Covers all three calls above: an action without a task, a release and an unknown id each start
  // nothing.
  EXPECT_TRUE(started_tasks().empty());
  on_hotkey(43, platform::KeyState::Pressed);
  EXPECT_EQ(started_tasks(1), std::vector<std::string>{"selectRegion"});
  shortcut_actions.stop();

  std::lock_guard lock(mu);
  // The payload is JSON text, so the name arrives with its quotes. One entry shows that
  // selectRegion, which has a task, was not also sent as an event.
  EXPECT_EQ(page_actions, std::vector<std::string>{"\"customAction\""});
}

}  // namespace
}  // namespace pixtrove
