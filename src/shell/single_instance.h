#pragma once
// One running instance per user. A later start hands its command line to the
// running one over a local socket in the user's private runtime folder and ends.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace pixtrove::shell {

using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

// $XDG_RUNTIME_DIR/pixtrove-instance.sock (the runtime folder is private to the user).
QString single_instance_socket_path();

// Sends args and cwd to the instance listening at path and waits for its receipt.
// False when nothing accepts the connection within timeout_ms, or the instance
// did not confirm.
bool hand_over_to_running_instance(const QString& path, const std::vector<std::string>& args,
                                   const std::string& cwd, int timeout_ms = 3000);

class SingleInstanceServer : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstanceServer(SecondInstanceHandler handler, QObject* parent = nullptr);
  ~SingleInstanceServer() override;

  // Listens at path with user-only access, replacing a stale socket file that no
  // process answers on. False when another instance is listening there.
  bool listen(const QString& path);
  QString path() const;

 private:
  void accept_pending();
  void read_from(QLocalSocket* socket);

  SecondInstanceHandler handler_;
  QLocalServer* server_;
};

enum class InstanceRole { Primary, HandedOver, Failed };

// The start-up decision: hand the command line to a running instance, or become
// the one that listens. On Primary, *server holds the listening server.
InstanceRole claim_single_instance(const QString& path, const std::vector<std::string>& args,
                                   const std::string& cwd, SecondInstanceHandler handler,
                                   std::unique_ptr<SingleInstanceServer>* server);

}  // namespace pixtrove::shell
