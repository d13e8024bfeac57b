#include "shell/asset_scheme_handler.h"

#include <QFile>
#include <QMap>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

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
  auto* file = new QFile(QString::fromStdString(answer.file.string()), job);
  if (!file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The engine answers a Range request itself from the seekable file (206 with its
  // Content-Range); the checks above already refused what must not be served.
  job->reply(QByteArray::fromStdString(answer.content_type), file);
}

}  // namespace pixtrove::shell
