#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/heap_pages.h"

using pixtrove::platform::tunables_with_large_pages;

TEST(HeapPages, the_tunable_is_added_only_where_it_changes_something) {
  constexpr const char* kAsked = "always [madvise] never\n";
  struct Case {
    const char* what;
    std::string mode;
    std::optional<std::string> users;
    std::optional<std::string> expected;
  } cases[] = {
      {"large pages when asked, none set", kAsked, std::nullopt, "glibc.malloc.hugetlb=1"},
      {"an empty value", kAsked, "", "glibc.malloc.hugetlb=1"},
      {"after the user's own", kAsked, "glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.hugetlb=1"},
      {"a longer name is another tunable", kAsked, "x.glibc.malloc.hugetlb=0",
       "x.glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
      {"the user's choice stands", kAsked, "glibc.malloc.hugetlb=0", std::nullopt},
      {"the user's choice among others", kAsked, "glibc.malloc.check=3:glibc.malloc.hugetlb=2", std::nullopt},
      {"large pages given anyway", "[always] madvise never", std::nullopt, std::nullopt},
      {"large pages never given", "always madvise [never]", std::nullopt, std::nullopt},
      {"no such kernel file", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tunables_with_large_pages(c.mode, c.users), c.expected) << c.what;
  }
}

namespace {

std::vector<std::string> report_of(const std::string& environment) {
  FILE* pipe = popen(("env " + environment + " " PIXTROVE_HEAP_REPORT).c_str(), "r");
  std::vector<std::string> lines;
  if (pipe == nullptr) return lines;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

}  // namespace

// A real new start: the heap's large blocks may have large pages, the user's value
// is back for the programs started after it, no marker is left, and the process
// keeps its name.
TEST(HeapPages, a_new_start_gives_the_heap_large_pages_and_the_user_their_value) {
  const bool asked = pixtrove::platform::kernel_large_page_mode().find("[madvise]") != std::string::npos;
  struct Case {
    const char* environment;
    const char* users;
    const char* large_pages;
  } cases[] = {
      {"-u GLIBC_TUNABLES", "<unset>", "1"},
      {"GLIBC_TUNABLES=glibc.malloc.check=0", "glibc.malloc.check=0", "1"},
      {"GLIBC_TUNABLES=", "", "1"},
      // The user's own choice: no new start.
      {"GLIBC_TUNABLES=glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0", "0"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> report = report_of(c.environment);
    ASSERT_EQ(report.size(), 4u) << c.environment;
    EXPECT_EQ(report[0], c.users) << c.environment;
    EXPECT_EQ(report[1], "<unset>") << c.environment;
    EXPECT_EQ(report[3], "heap_report") << c.environment;
    if (asked) {
      EXPECT_EQ(report[2], c.large_pages) << c.environment;
    }
  }
}
