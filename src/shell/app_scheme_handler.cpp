/*
 * Answers each engine request from the packed assets: it checks host and method, looks up the
 * decoded path, rewrites HTML pages when the configuration asks for it, and replies from memory.
 * Every path through the handler ends in exactly one fail or reply on the job.
 */
#include "shell/app_scheme_handler.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

#include "config/app_context.h"
#include "core/logging.h"
#include "shell/page_policy.h"

namespace pixtrove::shell {
namespace {

constexpr const char* kTarget = "pixtrove_client_lib::shell::app_scheme_handler";

}  // namespace

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String("localhost") || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const config::AppContext& ctx = config::app_context();
  const std::string path = url.path(QUrl::FullyDecoded).toStdString();
  std::optional<config::ServedAsset> asset = config::resolve_packed_asset(ctx.assets, path);
  if (!asset) {
    log::debug(kTarget, "no packed file for {}", path);
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (asset->key.ends_with(".html")) {
    if (ctx.config.app.security.extend_csp) {
      // The hashes are looked up by the resolved key, not the requested path, as the two may
      // differ. The rewritten page must replace the body before the buffer below copies it.
      PolicedPage page = police_page(asset->body, ctx.config.app.security.csp,
                                     ctx.assets.hashes_of_page(asset->key),
                                     [] { return QRandomGenerator::system()->generate64(); });
      asset->body = std::move(page.html);
    }
    // The policy element leads the head and, with every script hash, outgrows the
    // first 1,024 bytes in which a page's own <meta charset> would be found.
    asset->content_type += "; charset=utf-8";
  }
  // The job is the buffer's parent, so the buffer lives as long as the engine may read from it and
  // is freed with the job.
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromStdString(asset->body));
  // The data is set first, since QBuffer refuses setData once open, and the engine needs a
  // readable device.
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(asset->content_type), body);
}

}  // namespace pixtrove::shell
