#include "services/capture/clipboard_image.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace pixtrove {
namespace {

using namespace std::chrono_literals;

TEST(ClipboardImageTaken, a_request_from_another_thread_ends_the_wait_and_the_bound_ends_it_without_one) {
  auto untaken = put_image_on_clipboard(QImage(), "");
  EXPECT_EQ(untaken, nullptr) << "no image, no clipboard: nothing to wait for";

  auto taken = std::make_shared<ClipboardImageTaken>();
  EXPECT_FALSE(taken->wait_taken(0ms));
  std::thread asker([&] {
    std::this_thread::sleep_for(20ms);
    taken->mark_taken();
  });
  // A bound far beyond any test run: only the request can end this wait.
  EXPECT_TRUE(taken->wait_taken(std::chrono::hours(1)));
  asker.join();
  EXPECT_TRUE(taken->taken());
}

// A real X clipboard served by this process; xclip, a separate client, reads it as
// a clipboard manager would: first the list of targets, then the picture.
class ClipboardImageOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no test desktop";
    if (!QCoreApplication::instance()) {
      static int argc = 1;
      static char name[] = "clipboard_image_test";
      static char* argv[] = {name, nullptr};
      qputenv("QT_QPA_PLATFORM", "xcb");
      new QGuiApplication(argc, argv);
    }
  }

  // xclip's output for the target, read while this thread serves the selection.
  static std::string xclip(const char* target) {
    auto read = std::async(std::launch::async, [target] {
      const std::string command = std::string("xclip -selection clipboard -o -t ") + target + " 2>/dev/null";
      std::string out;
      if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
      }
      return out;
    });
    while (read.wait_for(0ms) != std::future_status::ready) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return read.get();
  }
};

TEST_F(ClipboardImageOnDesktop, listing_the_targets_is_no_copy_and_a_paste_gets_the_saved_png_as_it_is) {
  QImage image(5, 3, QImage::Format_RGBA8888);
  image.fill(QColor(239, 68, 68));
  // The file carries a text chunk that the clipboard would lose if it encoded the
  // picture afresh.
  QImage marked = image;
  marked.setText("Source", "the saved file");
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(marked.save(&buffer, "PNG"));
  const std::string png = std::string(encoded.constData(), std::size_t(encoded.size()));

  auto taken = put_image_on_clipboard(image, png);
  ASSERT_NE(taken, nullptr);
  const std::string targets = xclip("TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_FALSE(taken->taken()) << "a clipboard manager's look at the targets is not its copy";

  EXPECT_EQ(xclip("image/png"), png);
  EXPECT_TRUE(taken->taken());

  // Without the file's bytes the picture is still there, encoded on request.
  auto bare = put_image_on_clipboard(image, "");
  ASSERT_NE(bare, nullptr);
  const std::string pasted = xclip("image/png");
  const QImage decoded = QImage::fromData(reinterpret_cast<const uchar*>(pasted.data()), int(pasted.size()));
  EXPECT_EQ(decoded.size(), image.size());
  EXPECT_TRUE(bare->taken());
}

}  // namespace
}  // namespace pixtrove
