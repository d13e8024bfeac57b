#include "platform/child_environment.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <string_view>

extern char** environ;

namespace pixtrove::platform {
namespace {

struct Settled {
  std::vector<std::string> entries;
  std::vector<char*> pointers;  // into entries, null-terminated
  QProcessEnvironment qt;
};

// Made once and never freed: programs may be started from any thread until the end.
std::atomic<const Settled*> g_settled{nullptr};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> environment_with_users_values(const std::vector<std::string>& environment,
                                                       const std::vector<UsersValue>& users) {
  std::vector<std::string> result;
  result.reserve(environment.size() + users.size());
  std::vector<bool> placed(users.size(), false);
  const auto place = [&](std::size_t i) {
    placed[i] = true;
    if (users[i].value) result.push_back(users[i].name + '=' + *users[i].value);
  };
  for (const std::string& entry : environment) {
    const std::string_view name = name_of(entry);
    const auto user = std::find_if(users.begin(), users.end(), [&](const UsersValue& u) { return u.name == name; });
    if (user == users.end()) {
      result.push_back(entry);
    } else if (const auto i = static_cast<std::size_t>(user - users.begin()); !placed[i]) {
      place(i);
    }
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (!placed[i]) place(i);
  }
  return result;
}

void settle_child_environment(const std::vector<UsersValue>& users) {
  auto* settled = new Settled;
  std::vector<std::string> current;
  for (char** entry = environ; *entry != nullptr; ++entry) current.emplace_back(*entry);
  settled->entries = environment_with_users_values(current, users);
  for (std::string& entry : settled->entries) settled->pointers.push_back(entry.data());
  settled->pointers.push_back(nullptr);
  // Qt's own copy keeps every other value byte for byte.
  settled->qt = QProcessEnvironment::systemEnvironment();
  for (const UsersValue& user : users) {
    const QString name = QString::fromStdString(user.name);
    if (user.value) {
      settled->qt.insert(name, QString::fromLocal8Bit(*user.value));
    } else {
      settled->qt.remove(name);
    }
  }
  g_settled.store(settled, std::memory_order_release);
}

char* const* child_environ() {
  const Settled* settled = g_settled.load(std::memory_order_acquire);
  return settled != nullptr ? settled->pointers.data() : environ;
}

bool start_detached_program(const QString& program, const QStringList& args) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(args);
  if (const Settled* settled = g_settled.load(std::memory_order_acquire)) {
    process.setProcessEnvironment(settled->qt);
  }
  return process.startDetached();
}

}  // namespace pixtrove::platform
