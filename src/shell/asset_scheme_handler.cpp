#include "shell/asset_scheme_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QIODevice>
#include <QMap>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include <algorithm>
#include <cerrno>

#include "core/logging.h"
#include "shell/asset_request.h"
#include "shell/scopes.h"

namespace pixtrove::shell {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::shell::asset_scheme_handler";

std::optional<std::string> range_header(const QWebEngineUrlRequestJob* job) {
  const auto headers = job->requestHeaders();
  for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
    if (it.key().compare("range", Qt::CaseInsensitive) == 0) return it.value().toStdString();
  }
  return std::nullopt;
}

// The bytes first..last of an open file at their own offsets, and nothing else. The
// engine sizes its answer (status, Content-Range, length) from size() and the Range
// header, seeks to the start it computed and reads until atEnd(); this device ends
// after `last` whatever it is asked, and starts at `first` when the engine does not
// seek (a suffix range), so exactly the computed slice is sent.
class FileSliceDevice : public QIODevice {
 public:
  FileSliceDevice(int fd, qint64 file_size, qint64 first, qint64 last, QObject* parent)
      : QIODevice(parent), fd_(fd), file_size_(file_size), first_(first), end_(last + 1) {}
  ~FileSliceDevice() override { ::close(fd_); }

  bool start() { return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered) && QIODevice::seek(first_); }
  bool isSequential() const override { return false; }
  qint64 size() const override { return file_size_; }
  bool seek(qint64 pos) override {
    if (pos < first_ || pos > end_) return false;
    return QIODevice::seek(pos);
  }
  bool atEnd() const override { return pos() >= end_; }
  qint64 bytesAvailable() const override { return std::max<qint64>(0, end_ - pos()); }

 protected:
  qint64 readData(char* data, qint64 max) override {
    const qint64 wanted = std::min(max, end_ - pos());
    if (wanted <= 0) return 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, data, static_cast<size_t>(wanted), static_cast<off_t>(pos()));
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  int fd_;
  qint64 file_size_;
  qint64 first_;
  qint64 end_;
};

// The answer's file opened without blocking; a FIFO or device put in the file's
// place since the check is refused.
int open_regular_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String("localhost") || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // asset://localhost/<percent-encoded absolute path>
  QString path = url.path(QUrl::FullyDecoded);
  if (path.startsWith('/')) path.remove(0, 1);
  const std::optional<std::string> range = range_header(job);
  const AssetAnswer answer = decide_asset_request(path.toStdString(), range, asset_scope());
  switch (answer.status) {
    case 403:
      log::debug(kTarget, "refused an asset outside the scope");
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    case 404:
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    case 416:
      job->fail(QWebEngineUrlRequestJob::RequestFailed);
      return;
    default:
      break;
  }
  const int fd = open_regular_file(answer.file);
  if (fd < 0) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const auto last = answer.size == 0 ? qint64{-1} : static_cast<qint64>(answer.last);
  auto* slice = new FileSliceDevice(fd, static_cast<qint64>(answer.size), static_cast<qint64>(answer.first), last, job);
  if (!slice->start()) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  job->reply(QByteArray::fromStdString(answer.content_type), slice);
}

}  // namespace pixtrove::shell
