#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/autostart.h"
#include "platform/executable.h"

namespace fs = std::filesystem;
using namespace pixtrove::platform;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string exec_line(const std::string& text) {
  const auto start = text.find("\nExec=");
  return text.substr(start + 6, text.find('\n', start + 1) - start - 6);
}

}  // namespace

TEST(Autostart, exec_line_quotes_the_executable_and_adds_the_launch_argument) {
  struct Case {
    const char* executable;
    const char* exec;
  } cases[] = {
      {"/opt/pixtrove/pixtrove", R"("/opt/pixtrove/pixtrove" --pixtrove-login-autostart-minimized)"},
      {"/home/a b/pix", R"("/home/a b/pix" --pixtrove-login-autostart-minimized)"},
      // Inside quotes ", `, $ and \ are escaped, % doubled; then the file format doubles backslashes.
      {"/x/$HOME`id`\"%f\\", R"("/x/\\$HOME\\`id\\`\\"%%f\\\\" --pixtrove-login-autostart-minimized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_line(autostart_entry_text(c.executable)), c.exec) << c.executable;
}

TEST(Autostart, enabling_writes_the_entry_and_disabling_removes_it) {
  const fs::path config = fs::temp_directory_path() / ("autostart-" + std::to_string(::getpid()));
  fs::remove_all(config);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const fs::path entry = config / "autostart" / "pixtrove.desktop";
  ASSERT_EQ(autostart_entry_path(), entry);

  EXPECT_EQ(enable_login_autostart(), std::nullopt);
  const std::string text = read_all(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nIcon=pixtrove\n"), std::string::npos) << "the icon the desktop-entry script installs";
  EXPECT_NE(text.find("\"" + fs::read_symlink("/proc/self/exe").string() + "\" --pixtrove-login-autostart-minimized\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(enable_login_autostart(), std::nullopt);  // again: still one entry, no error

  EXPECT_EQ(disable_login_autostart(), std::nullopt);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(disable_login_autostart(), std::nullopt);  // nothing to remove is no error

  // A file where the autostart folder should be: enabling fails with a text, nothing crashes.
  std::ofstream(config / "autostart-blocker") << "x";
  fs::remove_all(config / "autostart");
  fs::rename(config / "autostart-blocker", config / "autostart");
  const auto failed = enable_login_autostart();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->empty());
  fs::remove_all(config);
}

TEST(Autostart, the_folders_it_creates_are_private_whatever_the_umask) {
  const fs::path config = fs::temp_directory_path() / ("autostart-umask-" + std::to_string(::getpid()));
  fs::remove_all(config);
  setenv("XDG_CONFIG_HOME", (config / "cfg").c_str(), 1);
  const mode_t old_mask = ::umask(0);
  const auto failed = enable_login_autostart();
  ::umask(old_mask);
  ASSERT_EQ(failed, std::nullopt);
  for (const fs::path& folder : {config / "cfg", config / "cfg/autostart"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  fs::remove_all(config);
}

// A program replaced while it runs (an in-place upgrade): its exe link names the old
// file with " (deleted)", but the entry must name the path that starts the new one.
TEST(Autostart, the_executable_of_a_replaced_program_is_its_path_without_the_deleted_mark) {
  const fs::path dir = fs::temp_directory_path() / ("exe-replaced-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path program = dir / "prog";
  fs::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), "prog", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path link = "/proc/" + std::to_string(child) + "/exe";
  for (int i = 0; i < 200 && executable_from_link(link) != program; ++i) ::usleep(10000);
  ASSERT_EQ(executable_from_link(link), program);
  fs::remove(program);
  fs::copy_file("/bin/sleep", program);  // the upgrade puts the new program in place
  EXPECT_EQ(fs::read_symlink(link).string(), program.string() + " (deleted)");
  EXPECT_EQ(executable_from_link(link), program);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(dir);
}
