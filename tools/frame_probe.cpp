// Watches the X server's pixels at a few points, as fast as it answers, and prints a
// line each time any of them changes: "<ms since start> r,g,b r,g,b ..." (one triple
// per point, in the order given). Ends when its standard input ends.
// Usage: pixtrove-frame-probe X,Y [X,Y ...]
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> points;
  for (int i = 1; i < argc; ++i) {
    int x = 0, y = 0;
    if (std::sscanf(argv[i], "%d,%d", &x, &y) != 2) {
      std::fprintf(stderr, "usage: %s X,Y [X,Y ...]\n", argv[0]);
      return 2;
    }
    points.emplace_back(x, y);
  }
  if (points.empty()) return 2;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto start = std::chrono::steady_clock::now();
  std::string last;
  std::vector<xcb_get_image_cookie_t> cookies(points.size());
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 0) > 0) {
      char buf[256];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
      cookies[i] = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(points[i].first),
                                 std::int16_t(points[i].second), 1, 1, ~0u);
    }
    std::string line;
    for (auto cookie : cookies) {
      xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, nullptr);
      if (!reply) return 1;
      const std::uint8_t* bgrx = xcb_get_image_data(reply);
      line += ' ' + std::to_string(bgrx[2]) + ',' + std::to_string(bgrx[1]) + ',' + std::to_string(bgrx[0]);
      std::free(reply);
    }
    if (line != last) {
      last = line;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%.1f%s\n", ms, line.c_str());
      std::fflush(stdout);
    }
  }
  xcb_disconnect(c);
  return 0;
}
