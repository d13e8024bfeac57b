#include "shell/asset_scheme_handler.h"

#include <QWebEngineUrlRequestJob>

namespace pixtrove::shell {

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  job->fail(QWebEngineUrlRequestJob::RequestDenied);
}

}  // namespace pixtrove::shell
