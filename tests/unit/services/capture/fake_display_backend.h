/*
 * Gives capture code made-up displays whose pixels follow from their position, and counts the
 * requests to release grab memory. ScopedDisplayBackend installs the fake for a test; a grab then
 * fills the caller's buffer or returns the failure set by fail_grabs. One mutex guards the
 * displays, the failure and the count, so a test can change or poll them while another thread
 * grabs.
 */
#pragma once
// A display backend with displays of the test's choice. Each pixel's red byte is
// its x within the virtual desktop, green its y (both mod 256), blue 7 × its display index.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/capture/display_grab.h"

namespace pixtrove::test_support {

class FakeDisplayBackend final : public DisplayBackend {
 public:
  explicit FakeDisplayBackend(std::vector<platform::Display> displays) : displays_(std::move(displays)) {}

  static std::uint8_t red_of(std::int32_t x, std::int32_t) { return std::uint8_t(x); }

  void set_displays(std::vector<platform::Display> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
  }
  void fail_grabs(std::string reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
  }

  Result<std::vector<platform::Display>> displays() override {
    std::lock_guard lock(mutex_);
    return displays_;
  }
  Status grab_into(const platform::Display& d, std::uint8_t* dst, std::size_t stride) override {
    std::lock_guard lock(mutex_);
    // An empty reason means grabs succeed, so fail_grabs("") turns them back on.
    if (!failure_.empty()) return AppError::capture_failed(failure_);
    std::uint8_t index = 0;
    for (std::size_t i = 0; i < displays_.size(); ++i) {
      // Matched by origin only; a display not in the list keeps index 0.
      if (displays_[i].x == d.x && displays_[i].y == d.y) index = std::uint8_t(i);
    }
    for (std::uint32_t y = 0; y < d.height; ++y) {
      for (std::uint32_t x = 0; x < d.width; ++x) {
        // Rows start stride bytes apart, which may exceed width * 4.
        std::uint8_t* p = dst + y * stride + x * 4;
        p[0] = std::uint8_t(d.x + std::int32_t(x));
        p[1] = std::uint8_t(d.y + std::int32_t(y));
        p[2] = std::uint8_t(7 * index);
        p[3] = 255;
      }
    }
    return Status::success();
  }
  void release_grab_memory() override {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  int releases() {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  // Whether the grab memory is let go within `limit`.
  bool released_within(std::chrono::milliseconds limit) {
    // Polls without holding the mutex, since releases() locks it and std::mutex is not recursive.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (releases() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Catches a release during the last sleep, and is the only check when the limit is zero.
    return releases() > 0;
  }

 private:
  std::mutex mutex_;
  std::vector<platform::Display> displays_;
  std::string failure_;
  int releases_ = 0;
};

class ScopedDisplayBackend {
 public:
  explicit ScopedDisplayBackend(DisplayBackend& backend) { set_display_backend(&backend); }
  // Sets nullptr, not the previous backend, so scopes do not nest. Declare it after the fake, so
  // that it is destroyed first.
  ~ScopedDisplayBackend() { set_display_backend(nullptr); }
};

}  // namespace pixtrove::test_support
