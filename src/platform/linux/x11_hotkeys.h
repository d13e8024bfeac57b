#pragma once
// Global shortcuts on X11: passive key grabs on the root window, over a connection
// of their own with its own event thread. Reached through platform/hotkeys.h.
#include <memory>
#include <string>

#include "platform/hotkeys.h"

namespace pixtrove::platform {

class X11Hotkeys final : public Hotkeys {
 public:
  static Result<std::unique_ptr<X11Hotkeys>> connect(HotkeyPoster post, const std::string& display);
  ~X11Hotkeys() override;
  X11Hotkeys(const X11Hotkeys&) = delete;
  X11Hotkeys& operator=(const X11Hotkeys&) = delete;

  Status grab(std::uint32_t id, HotkeyCombo combo, HotkeyHandler handler) override;
  void ungrab(std::uint32_t id) override;
  void ungrab_all() override;
  bool is_grabbed(std::uint32_t id) const override;

  struct Impl;

 private:
  explicit X11Hotkeys(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pixtrove::platform
