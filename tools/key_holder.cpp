// Holds one key combination on the X display, as another program would, until its
// standard input closes. Prints "held" once the grab is in place, or the error.
//   pixtrove-key-holder "Ctrl+Alt+K"
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/hotkeys.h"
#include "services/settings/accelerator.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ACCELERATOR\n", argv[0]);
    return 2;
  }
  auto accelerator = pixtrove::parse_accelerator(argv[1]);
  if (!accelerator.ok()) {
    std::fprintf(stderr, "%s\n", accelerator.error().message().c_str());
    return 2;
  }
  auto hotkeys = pixtrove::platform::connect_hotkeys([](std::function<void()>) {});
  if (!hotkeys.ok()) {
    std::fprintf(stderr, "%s\n", hotkeys.error().message().c_str());
    return 1;
  }
  auto grabbed = hotkeys.value()->grab(accelerator->id(), accelerator->combo(), nullptr);
  if (!grabbed.ok()) {
    std::fprintf(stderr, "%s\n", grabbed.error().message().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
