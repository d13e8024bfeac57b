#include "platform/autostart.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/executable.h"
#include "platform/xdg_dirs.h"

namespace pixtrove::platform {
namespace fs = std::filesystem;
namespace {

// One argument of an Exec key: quoted, with the characters that keep a meaning
// inside quotes escaped; '%' doubled so it is no field code.
std::string exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A value of a desktop file is itself escaped: every backslash doubled, line breaks escaped.
std::string desktop_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Creates the missing folders of the path private to the user (whatever the umask),
// leaving existing ones as they are: others must not be able to put entries in it.
std::optional<std::string> make_private_folders(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      if (::chmod(partial.c_str(), 0700) != 0) return "Cannot create " + dir.string() + ": " + std::strerror(errno);
    } else if (errno != EEXIST) {
      return "Cannot create " + dir.string() + ": " + std::strerror(errno);
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return "Cannot create " + dir.string() + ": " + std::strerror(ENOTDIR);
  return std::nullopt;
}

}  // namespace

fs::path autostart_entry_path() {
  return xdg_config_home().value_or(".config") / "autostart" / "pixtrove.desktop";
}

std::string autostart_entry_text(const fs::path& executable) {
  const std::string exec = exec_argument(executable.string()) + " " + kLoginAutostartArgument;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pixtrove\n"
         "Icon=pixtrove\n"
         "Exec=" + desktop_value(exec) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> enable_login_autostart() {
  const auto executable = current_executable();
  if (!executable) return std::string("Cannot resolve the executable");
  // Without an absolute home folder the entry would land below the working folder.
  if (!xdg_config_home()) return std::string("Cannot find the user's configuration folder");
  const fs::path entry = autostart_entry_path();
  if (auto failed = make_private_folders(entry.parent_path())) return failed;
  // An ordinary desktop file: nothing secret in it.
  const Status written =
      write_file_atomically(entry, autostart_entry_text(*executable), IfExists::ReplaceUnlessReadOnly, 0644);
  if (!written) return "Cannot write " + entry.string() + ": " + written.error().detail();
  return std::nullopt;
}

std::optional<std::string> disable_login_autostart() {
  std::error_code ec;
  fs::remove(autostart_entry_path(), ec);  // an absent entry is already disabled
  if (ec) return "Cannot remove " + autostart_entry_path().string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace pixtrove::platform
