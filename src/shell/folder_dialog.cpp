#include "shell/folder_dialog.h"

#include <QFile>
#include <QApplication>
#include <QFileDialog>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "core/runtime.h"

namespace pixtrove::shell {
namespace {

std::optional<std::filesystem::path> test_answer(const char* answer_file) {
  std::ifstream in(answer_file);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return std::filesystem::path(line);
}

std::optional<std::filesystem::path> path_of(const QString& folder) {
  if (folder.isEmpty()) return std::nullopt;
  return std::filesystem::path(QFile::encodeName(folder).toStdString());
}

}  // namespace

std::optional<std::filesystem::path> pick_folder() {
  if (const char* answer_file = std::getenv("PIXTROVE_TEST_FOLDER_DIALOG_ANSWER")) return test_answer(answer_file);

  if (runtime::on_main_thread()) {
    return path_of(QFileDialog::getExistingDirectory(nullptr, QString(), QString(), QFileDialog::ShowDirsOnly));
  }
  // The dialog runs modeless on the main thread so the event loop keeps serving the
  // other windows; this worker waits for its answer.
  auto answer = std::make_shared<std::promise<QString>>();
  std::future<QString> chosen = answer->get_future();
  runtime::post_to_main([answer] {
    auto* dialog = new QFileDialog(nullptr, QString(), QString());
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
      const QStringList files = dialog->selectedFiles();
      answer->set_value(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
    });
    // A quit while the picker is open answers "cancelled" so the waiting task can end.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, dialog, &QDialog::reject);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
  });
  return path_of(chosen.get());
}

}  // namespace pixtrove::shell
