#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_environment.h"
#include "platform/child_process.h"
#include "unit/temp_dir.h"

namespace fs = std::filesystem;
using namespace pixtrove::platform;

TEST(ChildEnvironment, the_users_values_come_back_and_nothing_else_moves) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::vector<UsersValue> users;
    std::vector<std::string> expected;
  } cases[] = {
      {"in its place", {"A=1", "X=ours", "B=2"}, {{"X", "user"}}, {"A=1", "X=user", "B=2"}},
      {"left out when the user had none", {"A=1", "X=ours", "B=2"}, {{"X", std::nullopt}}, {"A=1", "B=2"}},
      {"a longer name is another variable", {"XY=1", "X=ours", "X"}, {{"X", std::nullopt}}, {"XY=1"}},
      {"a second entry of the name goes", {"X=a=b", "A=1", "X=c"}, {{"X", "--d=e"}}, {"X=--d=e", "A=1"}},
      {"added when the app had taken it", {"A=1"}, {{"X", ""}}, {"A=1", "X="}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(environment_with_users_values(c.environment, c.users), c.expected) << c.what;
  }
}

// The programs started both ways get the settled environment, while ours stays as it is.
TEST(ChildEnvironment, programs_get_the_settled_environment) {
  setenv("PIXTROVE_CHILD_ENV_CHANGED", "ours", 1);
  setenv("PIXTROVE_CHILD_ENV_ADDED", "ours", 1);
  settle_child_environment({{"PIXTROVE_CHILD_ENV_CHANGED", "the user's"}, {"PIXTROVE_CHILD_ENV_ADDED", std::nullopt}});
  const std::string script =
      R"(printf '%s|%s|%s' "$PIXTROVE_CHILD_ENV_CHANGED" "${PIXTROVE_CHILD_ENV_ADDED-unset}" "${HOME-unset}")";
  const std::string expected = std::string("the user's|unset|") + std::getenv("HOME");

  auto child = ChildProcess::spawn("/bin/sh", {"-c", script}, ChildOptions{.stdout_to_error = true});
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE((*child)->wait().success());
  EXPECT_EQ((*child)->error_output(), expected);

  const pixtrove::testing::TempDir dir;
  const fs::path out = dir.path() / "env.txt";
  const QString detached = QString::fromStdString(script + " > '" + out.string() + ".part' && mv '" + out.string() +
                                                  ".part' '" + out.string() + "'");
  ASSERT_TRUE(start_detached_program("/bin/sh", {"-c", detached}));
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pixtrove::testing::read_all(out), expected);

  EXPECT_STREQ(std::getenv("PIXTROVE_CHILD_ENV_CHANGED"), "ours");
  EXPECT_STREQ(std::getenv("PIXTROVE_CHILD_ENV_ADDED"), "ours");
}
