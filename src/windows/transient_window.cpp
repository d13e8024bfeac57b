/*
 * Builds a window from its definition and puts start-up scripts into its page before handing it
 * over, and closes a window by its label, with Qt's delete-on-close attribute freeing it.
 */
#include "windows/transient_window.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "shell/web_window.h"

namespace pixtrove {

shell::WebWindow* create_transient_window(const config::WindowDefinition& definition,
                                         const std::vector<StartUpScript>& scripts) {
  const QString label = QString::fromStdString(definition.label);
  // The shell would hand back the closing window instead of a new one.
  if (shell::WebWindow* old = shell::find_window(label)) delete old;
  shell::WebWindow* window = shell::create_window(definition);
  if (!window) return nullptr;
  window->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& [name, source] : scripts) {
    QWebEngineScript script;
    script.setName(QString::fromLatin1(name));
    script.setSourceCode(QString::fromStdString(source));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The main world shares its globals with the page's own scripts; values set in an isolated
    // world would stay hidden from them.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    window->page()->scripts().insert(script);
  }
  return window;
}

bool close_transient_window(const std::string& label) {
  shell::WebWindow* window = shell::find_window(QString::fromStdString(label));
  if (!window) return false;
  window->setAttribute(Qt::WA_DeleteOnClose);
  // Qt leaves the deletion to the event loop, so the window can outlive this call.
  window->close();
  return true;
}

}  // namespace pixtrove
