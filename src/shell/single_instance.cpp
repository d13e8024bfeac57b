#include "shell/single_instance.h"

#include <QByteArray>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "core/bounded_json.h"
#include "core/logging.h"
#include "platform/xdg_dirs.h"

namespace pixtrove::shell {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::shell::single_instance";
// A command line is small; anything larger is not one of ours.
constexpr qsizetype kMaxMessageBytes = 256 * 1024;
constexpr char kReceipt[] = "ok\n";
// The running instance answers from its event loop, which its start-up may hold
// for up to 10 s; a second start waits that out rather than start a second instance.
constexpr int kReceiptWaitMs = 15000;
// A client that has not sent its whole command line by then is dropped, so an idle
// connection cannot hold the listener's resources.
constexpr int kClientIdleMs = 5000;

// For a client this is the listening process's user, for the server the client's.
bool peer_is_same_user(const QLocalSocket& socket) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  const auto fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

QByteArray encode_message(const std::vector<std::string>& args, const std::string& cwd) {
  nlohmann::json msg = {{"args", args}, {"cwd", cwd}};
  const std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return QByteArray(text.data(), static_cast<qsizetype>(text.size())) + '\n';
}

bool decode_message(const QByteArray& line, std::vector<std::string>* args, std::string* cwd) {
  auto parsed = parse_json_bounded(std::string_view(line.constData(), static_cast<std::size_t>(line.size())), 4);
  if (!parsed) return false;
  const nlohmann::json& msg = *parsed;
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) return false;
  for (const auto& a : msg["args"]) {
    if (!a.is_string()) return false;
    args->push_back(a.get<std::string>());
  }
  if (msg.contains("cwd") && msg["cwd"].is_string()) *cwd = msg["cwd"].get<std::string>();
  return true;
}

}  // namespace

QString single_instance_socket_path() {
  const auto runtime = platform::xdg_runtime_dir();
  // Qt's fallback runtime folder is created private to the user as well.
  const QString dir = runtime ? QString::fromStdString(runtime->string())
                              : QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return QDir(dir).filePath("pixtrove-instance.sock");
}

bool hand_over_to_running_instance(const QString& path, const std::vector<std::string>& args,
                                   const std::string& cwd, int timeout_ms) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(timeout_ms)) return false;
  // A socket of another user (a shared runtime folder) is no instance of ours; it
  // must not learn the command line, which may carry a sign-in code.
  if (!peer_is_same_user(socket)) {
    log::warn(kTarget, "The single-instance socket belongs to another user; ignoring it");
    socket.abort();
    return false;
  }
  socket.write(encode_message(args, cwd));
  if (!socket.waitForBytesWritten(timeout_ms)) return false;
  QByteArray reply;
  while (!reply.contains('\n')) {
    if (!socket.waitForReadyRead(kReceiptWaitMs)) break;
    reply += socket.readAll();
  }
  socket.disconnectFromServer();
  return reply.startsWith(kReceipt);
}

SingleInstanceServer::SingleInstanceServer(SecondInstanceHandler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstanceServer::accept_pending);
}

SingleInstanceServer::~SingleInstanceServer() { server_->close(); }

QString SingleInstanceServer::path() const { return server_->fullServerName(); }

bool SingleInstanceServer::listen(const QString& path) {
  // Listening with access options replaces an existing socket file, so a live
  // instance must be asked first. A file nobody answers on was left by a crash.
  QLocalSocket probe;
  probe.connectToServer(path);
  if (probe.waitForConnected(1000)) {
    const bool ours = peer_is_same_user(probe);
    probe.abort();
    if (ours) return false;
    // Another user's socket: take the name over where the folder lets us.
  }
  QLocalServer::removeServer(path);
  if (server_->listen(path)) return true;
  log::warn(kTarget, "Single-instance socket failed: {}", server_->errorString().toStdString());
  return false;
}

void SingleInstanceServer::accept_pending() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peer_is_same_user(*socket)) {
      log::warn(kTarget, "Refused a single-instance connection from another user");
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read_from(socket); });
    QTimer::singleShot(kClientIdleMs, socket, [socket] {
      if (socket->state() != QLocalSocket::UnconnectedState) socket->abort();
    });
    if (socket->bytesAvailable() > 0) read_from(socket);
  }
}

void SingleInstanceServer::read_from(QLocalSocket* socket) {
  auto buffer = socket->property("pending").toByteArray() + socket->readAll();
  const auto newline = buffer.indexOf('\n');
  if (newline < 0) {
    if (buffer.size() > kMaxMessageBytes) socket->abort();
    else socket->setProperty("pending", buffer);
    return;
  }
  socket->setProperty("pending", QByteArray());
  std::vector<std::string> args;
  std::string cwd;
  if (!decode_message(buffer.left(newline), &args, &cwd)) {
    socket->abort();
    return;
  }
  socket->write(kReceipt);
  socket->flush();
  socket->disconnectFromServer();
  if (handler_) handler_(args, cwd);
}

InstanceRole claim_single_instance(const QString& path, const std::vector<std::string>& args,
                                   const std::string& cwd, SecondInstanceHandler handler,
                                   std::unique_ptr<SingleInstanceServer>* server) {
  // Two attempts: a first instance that was just starting may begin to listen
  // between our hand-over attempt and our own listen.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (hand_over_to_running_instance(path, args, cwd)) return InstanceRole::HandedOver;
    auto candidate = std::make_unique<SingleInstanceServer>(handler);
    if (candidate->listen(path)) {
      *server = std::move(candidate);
      return InstanceRole::Primary;
    }
  }
  return InstanceRole::Failed;
}

}  // namespace pixtrove::shell
