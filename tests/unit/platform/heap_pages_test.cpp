#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/heap_pages.h"

namespace {

std::vector<std::string> report_of(const std::string& arguments) {
  FILE* pipe = popen((PIXTROVE_HEAP_REPORT " " + arguments).c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

}  // namespace

// A real program with the app's allocator entry points: blocks from the size on
// ask for large pages, whichever way the libraries allocate them, and nothing
// smaller does (the shared heap among them), which would hold memory between uses.
TEST(HeapPages, large_blocks_ask_for_large_pages_and_smaller_ones_do_not) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "under AddressSanitizer the allocator is its own: the entry points examined here stop its runtime";
#endif
  if (pixtrove::platform::kernel_large_page_mode().find("[madvise]") == std::string::npos) {
    GTEST_SKIP() << "the kernel gives large pages without being asked, or never";
  }
  const std::string large = std::to_string(pixtrove::platform::kLargeBlockBytes);
  const std::string just_under = std::to_string(pixtrove::platform::kLargeBlockBytes - 1);
  struct Case {
    std::string block;
    const char* eligible;
  } cases[] = {
      {"malloc:" + large, "1"},
      {"malloc:33177600", "1"},  // a 4K desktop's picture
      {"calloc:" + large, "1"},
      {"new:33177600", "1"},
      {"malloc:" + just_under, "0"},
      {"malloc:1048576", "0"},
      {"malloc:64", "0"},
  };
  std::string arguments;
  for (const auto& c : cases) arguments += ' ' + c.block;
  const std::vector<std::string> report = report_of(arguments);
  ASSERT_EQ(report.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(report[i], cases[i].eligible) << cases[i].block;
}
