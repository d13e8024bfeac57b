#pragma once
// Test helpers for the real X server of the test desktop: another client that
// presses keys through XTEST and can hold key grabs of its own, and a stand-in for
// the main thread that runs posted calls when the test asks.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pixtrove::test_support {

class XClient {
 public:
  // Without a display the client stays unusable; tests skip before using it.
  XClient() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    syms_ = xcb_key_symbols_alloc(conn_);
  }
  ~XClient() {
    if (syms_) xcb_key_symbols_free(syms_);
    xcb_disconnect(conn_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  xcb_keycode_t code(xcb_keysym_t sym) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, sym);
    xcb_keycode_t c = codes ? codes[0] : 0;
    std::free(codes);
    return c;
  }
  void key(xcb_keysym_t sym, bool down) {
    xcb_test_fake_input(conn_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code(sym), XCB_CURRENT_TIME, root_, 0, 0, 0);
    sync();
  }
  // Presses the modifiers and the key, then releases them in reverse order.
  void tap(std::vector<xcb_keysym_t> modifiers, xcb_keysym_t sym) {
    for (auto m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) key(*it, false);
  }
  bool grab(std::uint16_t mask, xcb_keysym_t sym) {
    auto cookie = xcb_grab_key_checked(conn_, 0, root_, mask, code(sym), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* err = xcb_request_check(conn_, cookie);
    std::free(err);
    return err == nullptr;
  }
  void ungrab(std::uint16_t mask, xcb_keysym_t sym) {
    xcb_ungrab_key(conn_, code(sym), root_, mask);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* syms_ = nullptr;
};

// The test desktop's keyboard in another layout for one test; US again after it.
class KeyboardLayout {
 public:
  explicit KeyboardLayout(const std::string& layout) : ok_(set(layout)) {}
  ~KeyboardLayout() { set("us"); }
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;
  bool ok() const { return ok_; }
  static bool set(const std::string& layout) { return std::system(("setxkbmap -layout " + layout).c_str()) == 0; }

 private:
  bool ok_;
};

// Posted calls wait here until the test runs them, as the main thread would.
class PostedCalls {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs posted calls as they come until `done()` holds or the wait ends.
  template <typename Done>
  bool run_until(Done done, std::chrono::milliseconds wait = std::chrono::seconds(2)) {
    auto end = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu_);
    while (!done()) {
      if (!cv_.wait_until(lock, end, [this] { return !queued_.empty(); })) return done();
      while (!queued_.empty()) {
        auto fn = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
    }
    return true;
  }
  // Lets late calls arrive, then runs everything posted.
  void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run_until([] { return false; }, std::chrono::milliseconds(10));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queued_;
};

}  // namespace pixtrove::test_support
