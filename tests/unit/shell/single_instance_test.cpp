/*
 * Checks that one running instance owns a local socket and that later starts pass it their command
 * line and working folder. The server answers through the Qt event loop, so the tests run the
 * blocking client calls on a second thread while the test thread keeps the loop turning. What the
 * server accepts lands in a record on the fixture, which the tests then compare. Other cases put a
 * stale socket, a live rival, malformed or unfinished messages, or another user's listener in the
 * way.
 */
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

namespace pixtrove::shell {
namespace {

void ensure_core_app() {
  // QCoreApplication keeps references to argc and argv for its whole life, so they are static and
  // not locals.
  static int argc = 1;
  static char name[] = "unit_shell";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs blocking client work on a thread while this thread serves the event loop.
template <typename Fn>
auto run_client(Fn fn) {
  // The 10 seconds limit only how long events are served. After that get() still waits for the
  // client, so the client call needs a time limit of its own.
  auto future = std::async(std::launch::async, fn);
  QElapsedTimer t;
  t.start();
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && t.elapsed() < 10000) {
    // Without this the server on this thread could neither accept nor answer, and the client would
    // wait in vain.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return future.get();
}

// Both lists grow together, so the same index in each belongs to one hand-over.
struct Received {
  std::vector<std::vector<std::string>> args;
  std::vector<std::string> cwds;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_core_app();
    ASSERT_TRUE(dir_.isValid());
    path_ = QDir(dir_.path()).filePath("instance.sock");
  }
  // The handler captures the fixture, so a server holding it must be gone before the fixture is.
  // The tests keep their servers as locals, which end first.
  SecondInstanceHandler recorder() {
    return [this](const std::vector<std::string>& a, const std::string& cwd) {
      got_.args.push_back(a);
      got_.cwds.push_back(cwd);
    };
  }
  QTemporaryDir dir_;
  QString path_;
  Received got_;
};

TEST_F(SingleInstanceTest, second_start_hands_its_arguments_to_the_first_in_order) {
  std::unique_ptr<SingleInstanceServer> first;
  ASSERT_EQ(claim_single_instance(path_, {"pixtrove"}, "/", recorder(), &first), InstanceRole::Primary);

  // Two links show that the order is kept; the last argument, with its blank, quotes and non-ASCII
  // letter, shows that nothing is split or re-encoded on the way.
  const std::vector<std::string> second_args = {"pixtrove", "pixtrove://auth/callback?code=a&state=b",
                                                "pixtrove://auth/second", "--flag \"quoted\" ü"};
  const auto role = run_client([&] {
    std::unique_ptr<SingleInstanceServer> unused;
    return claim_single_instance(path_, second_args, "/home/someone", nullptr, &unused);
  });
  EXPECT_EQ(role, InstanceRole::HandedOver);
  ASSERT_EQ(got_.args.size(), 1u);
  EXPECT_EQ(got_.args[0], second_args);
  EXPECT_EQ(got_.cwds[0], "/home/someone");
}

TEST_F(SingleInstanceTest, socket_is_private_to_the_user) {
  std::unique_ptr<SingleInstanceServer> first;
  ASSERT_EQ(claim_single_instance(path_, {}, "", recorder(), &first), InstanceRole::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(path_.toLocal8Bit().constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 picks the bits of group and others: 0600 and 0700 pass, while 0660 would leave
  // 060 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

TEST_F(SingleInstanceTest, socket_left_by_a_crashed_instance_is_taken_over) {
  // A bound socket file that nobody listens on, as a killed instance leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.toLocal8Bit().constData(), sizeof(addr.sun_path) - 1);
  // Binding creates the socket file, and closing the descriptor does not remove it. As listen was
  // never called, a connection attempt is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  std::unique_ptr<SingleInstanceServer> first;
  ASSERT_EQ(claim_single_instance(path_, {}, "", recorder(), &first), InstanceRole::Primary);
  // Being Primary is not enough; a message must also arrive, which proves that the new server
  // really listens at the old path.
  const bool handed = run_client([&] { return hand_over_to_running_instance(path_, {"x"}, "/"); });
  EXPECT_TRUE(handed);
  ASSERT_EQ(got_.args.size(), 1u);
}

TEST_F(SingleInstanceTest, a_live_instance_is_never_replaced) {
  std::unique_ptr<SingleInstanceServer> first;
  ASSERT_EQ(claim_single_instance(path_, {}, "", recorder(), &first), InstanceRole::Primary);
  SingleInstanceServer other(nullptr);
  // Listening must fail here. Removing the socket file first, as for a crashed instance, would cut
  // the first server off from later starts.
  EXPECT_FALSE(other.listen(path_));
  const bool handed = run_client([&] { return hand_over_to_running_instance(path_, {"still-first"}, "/"); });
  EXPECT_TRUE(handed);
  ASSERT_EQ(got_.args.size(), 1u);
  EXPECT_EQ(got_.args[0], std::vector<std::string>{"still-first"});
}

TEST_F(SingleInstanceTest, messages_that_are_not_a_command_line_are_dropped) {
  std::unique_ptr<SingleInstanceServer> first;
  ASSERT_EQ(claim_single_instance(path_, {}, "", recorder(), &first), InstanceRole::Primary);
  // One message is no JSON, one has numbers where strings belong, and one is an array where an
  // object is expected.
  for (const QByteArray& junk : {QByteArray("not json\n"), QByteArray("{\"args\":[1,2]}\n"),
                                 QByteArray("[\"pixtrove://auth\"]\n")}) {
    const QByteArray reply = run_client([&] {
      QLocalSocket s;
      s.connectToServer(path_);
      // The text is returned on purpose: an empty reply counts as success below, so a failed
      // connection must not look like one.
      if (!s.waitForConnected(2000)) return QByteArray("no connection");
      s.write(junk);
      s.waitForBytesWritten(2000);
      s.waitForReadyRead(500);
      return s.readAll();
    });
    EXPECT_TRUE(reply.isEmpty()) << junk.constData();
  }
  EXPECT_TRUE(got_.args.empty());
}

// A listener of another user, as in a shared runtime folder: it answers like an
// instance of ours and writes down whatever it was sent.
class ForeignListener {
 public:
  // Needs root, to become another user; false when that is not possible here.
  bool start(const QString& path, const std::filesystem::path& log) {
    if (::geteuid() != 0) return false;
    const std::string socket_path = path.toStdString();
    pid_ = ::fork();
    // The parent leaves here, with false if fork failed. The child never returns from start; it
    // serves until it is killed, or ends through _exit so that it does not run the test program's
    // own exit work.
    if (pid_ != 0) return pid_ > 0;
    // The group has to change first, since after setuid the process no longer has the right to do
    // so.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    for (;;) {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      char buffer[4096];
      ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n > 0) {
        // Created only once bytes have arrived, so a missing log means that nothing was heard.
        if (FILE* f = std::fopen(log.c_str(), "a")) {
          std::fwrite(buffer, 1, static_cast<std::size_t>(n), f);
          std::fclose(f);
        }
      }
      (void)!::write(client, "ok\n", 3);
      ::close(client);
    }
  }
  // The child loops without end, so it has to be killed, and waiting for it keeps it from staying
  // behind as a zombie.
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(SingleInstanceTest, a_socket_of_another_user_is_no_instance) {
  ::chmod(dir_.path().toLocal8Bit().constData(), 0777);
  // The folder was opened to everyone above because the listener creates both its socket and this
  // log as the other user.
  const std::filesystem::path log = std::filesystem::path(dir_.path().toStdString()) / "heard.txt";
  ForeignListener foreign;
  if (!foreign.start(path_, log)) GTEST_SKIP() << "needs root to listen as another user";
  // The child binds in its own time, so the test waits up to 5 seconds for the socket file to
  // appear.
  QElapsedTimer t;
  t.start();
  while (!QFileInfo::exists(path_) && t.elapsed() < 5000) QThread::msleep(10);

  const bool handed = run_client([&] {
    return hand_over_to_running_instance(path_, {"pixtrove", "pixtrove://auth/callback?code=secret"}, "/");
  });
  EXPECT_FALSE(handed);
  std::error_code ec;
  // A refusal after sending would be too late, as the arguments carry a login code. The listener's
  // owner has to be checked before the first byte goes out.
  EXPECT_FALSE(std::filesystem::exists(log, ec)) << "the foreign listener heard the command line";

  // The start goes on as the one instance instead of exiting.
  std::unique_ptr<SingleInstanceServer> server;
  const auto role = run_client([&] { return claim_single_instance(path_, {"pixtrove"}, "/", recorder(), &server); });
  // Any role but HandedOver will do; what matters is that this start does not exit in favour of
  // the stranger.
  EXPECT_NE(role, InstanceRole::HandedOver);
  EXPECT_FALSE(std::filesystem::exists(log, ec));
}

TEST_F(SingleInstanceTest, a_client_that_stays_silent_is_dropped) {
  std::unique_ptr<SingleInstanceServer> first;
  ASSERT_EQ(claim_single_instance(path_, {}, "", recorder(), &first), InstanceRole::Primary);
  QLocalSocket idle;
  idle.connectToServer(path_);
  ASSERT_TRUE(idle.waitForConnected(2000));
  idle.write("{\"args\":[");  // never finished
  QElapsedTimer t;
  t.start();
  // Client and server share this thread, so each round serves the server's events and then the
  // client's socket. The 30 seconds only keep a server that never hangs up from blocking the test.
  while (idle.state() == QLocalSocket::ConnectedState && t.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    idle.waitForDisconnected(20);
  }
  EXPECT_EQ(idle.state(), QLocalSocket::UnconnectedState);
  EXPECT_TRUE(got_.args.empty());
}

TEST_F(SingleInstanceTest, nobody_listening_means_no_hand_over) {
  EXPECT_FALSE(hand_over_to_running_instance(path_, {"x"}, "/", 300));
}

}  // namespace
}  // namespace pixtrove::shell
