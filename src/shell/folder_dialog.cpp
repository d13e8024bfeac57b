#include "shell/folder_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime.h"
#include "core/text.h"
#include "platform/known_folders.h"
#include "shell/window_ops.h"

namespace pixtrove::shell {
namespace {

std::atomic<bool> g_dialog_turn_taken{false};
constexpr const char* kQuestionOwner = "main";

std::optional<std::string> test_answer(const char* answer_file) {
  std::ifstream in(answer_file);
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

std::mutex g_language_mutex;
std::function<std::string()> g_language_source;

// Qt's own translations for the interface language, swapped when it changes. Main
// thread only; a language Qt has no translation for leaves Qt's English.
void follow_interface_language() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_language_mutex);
    source = g_language_source;
  }
  const QString language = source ? QString::fromStdString(source()) : QString();
  static QTranslator* installed = nullptr;
  static QString installed_language;
  if (language == installed_language) return;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  installed_language = language;
  // Dates, sizes and sort order in the dialogs follow the chosen language too; the
  // pages write English the British way, and so do the dialogs.
  const QString region_locale = language == QStringLiteral("en") ? QStringLiteral("en_GB") : language;
  QLocale::setDefault(language.isEmpty() ? QLocale::system() : QLocale(region_locale));
  if (language.isEmpty() || language == QStringLiteral("en")) return;
  auto translator = std::make_unique<QTranslator>();
  if (translator->load(QLocale(language), QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      QCoreApplication::installTranslator(translator.get())) {
    installed = translator.release();
  }
}

// Qt's file model writes sizes and dates in the desktop's locale whatever the
// default; these columns are written again in the interface language's.
class InterfaceLocaleColumns : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files) return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    if (index.column() == kSizeColumn && !files->isDir(source)) return QLocale().formattedDataSize(files->size(source));
    if (index.column() == kDateColumn) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
    return QIdentityProxyModel::data(index, role);
  }

 private:
  static constexpr int kSizeColumn = 1;
  static constexpr int kDateColumn = 3;
};

std::optional<std::filesystem::path> test_path_answer(const char* answer_file) {
  if (auto line = test_answer(answer_file)) return std::filesystem::path(*line);
  return std::nullopt;
}

std::optional<std::filesystem::path> path_of(const QString& chosen) {
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(QFile::encodeName(chosen).toStdString());
}

QString name_filter(const FileFilter& filter) {
  QStringList patterns;
  for (const auto& ext : filter.extensions) patterns << QStringLiteral("*.") + QString::fromStdString(ext);
  return QString::fromStdString(filter.name) + QStringLiteral(" (") + patterns.join(' ') + QStringLiteral(")");
}

// Shows the dialog that `make` builds modeless on the main thread, so the event
// loop keeps serving the other windows, and waits for its answer: the first chosen
// file, or nothing. A quit while it is open cancels it so the waiting task can end.
std::optional<std::filesystem::path> run_file_dialog(std::function<QFileDialog*()> make) {
  auto answer = std::make_shared<std::promise<QString>>();
  std::future<QString> chosen = answer->get_future();
  runtime::post_to_main([answer, make] {
    follow_interface_language();
    QFileDialog* dialog = make();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setProxyModel(new InterfaceLocaleColumns(dialog));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
      const QStringList files = dialog->selectedFiles();
      answer->set_value(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, dialog, &QDialog::reject);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
  });
  return path_of(chosen.get());
}

QString start_folder() { return QFile::decodeName(dialog_start_folder().c_str()); }

QString text_or(const std::string& text, const char* fallback) {
  return QString::fromStdString(text.empty() ? std::string(fallback) : text);
}

// The question with the page's texts; German built-in texts where one is missing.
// Cancelling (Escape, closing) is the default.
QMessageBox* make_question(const QuestionTexts& texts, QPushButton*& confirm) {
  auto* box = new QMessageBox(QMessageBox::Warning, text_or(texts.title, "Einstellungen zurücksetzen"),
                              text_or(texts.message,
                                      "Alle Einstellungen und der Aufnahmeverlauf werden auf den Ausgangszustand "
                                      "zurückgesetzt. Die Aufnahmedateien bleiben erhalten."),
                              QMessageBox::NoButton);
  confirm = box->addButton(text_or(texts.confirm, "Zurücksetzen"), QMessageBox::AcceptRole);
  QPushButton* cancel = box->addButton(text_or(texts.cancel, "Abbrechen"), QMessageBox::RejectRole);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  return box;
}

}  // namespace

void set_dialog_language_source(std::function<std::string()> source) {
  std::lock_guard lock(g_language_mutex);
  g_language_source = std::move(source);
}

std::filesystem::path dialog_start_folder() {
  std::error_code ec;
  if (const auto documents = platform::known_folder(platform::KnownFolder::Documents);
      documents && std::filesystem::is_directory(*documents, ec)) {
    return *documents;
  }
  return std::filesystem::path(QFile::encodeName(QDir::homePath()).toStdString());
}

std::optional<DialogTurn> DialogTurn::take() {
  if (g_dialog_turn_taken.exchange(true)) return std::nullopt;
  return DialogTurn();
}

DialogTurn::~DialogTurn() {
  if (held_) g_dialog_turn_taken = false;
}

std::optional<std::filesystem::path> pick_folder() {
  if (const char* answer_file = std::getenv("PIXTROVE_TEST_FOLDER_DIALOG_ANSWER")) {
    return test_path_answer(answer_file);
  }
  if (runtime::on_main_thread()) {
    follow_interface_language();
    return path_of(QFileDialog::getExistingDirectory(nullptr, QString(), start_folder(), QFileDialog::ShowDirsOnly));
  }
  return run_file_dialog([] {
    auto* dialog = new QFileDialog(nullptr, QString(), start_folder());
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    return dialog;
  });
}

std::filesystem::path with_filter_extension(const std::filesystem::path& chosen, const FileFilter& filter) {
  if (filter.extensions.size() != 1 || filter.extensions.front().empty() || !chosen.has_filename()) return chosen;
  const std::string name = chosen.filename().string();
  const std::string& extension = filter.extensions.front();
  // The Qt dialog takes any dot for an ending ("25.12.2026" ends in "2026") and adds
  // none; only the filter's own ending says what the file is.
  if (ascii_lower(name).ends_with("." + ascii_lower(extension))) return chosen;
  std::filesystem::path named = chosen;
  named += (name.ends_with('.') ? "" : ".") + extension;
  return named;
}

std::optional<std::filesystem::path> pick_save_file(const std::string& default_name, const FileFilter& filter,
                                                    const ReplaceQuestion& replace_question) {
  std::optional<std::filesystem::path> chosen;
  if (const char* answer_file = std::getenv("PIXTROVE_TEST_SAVE_DIALOG_ANSWER")) {
    chosen = test_path_answer(answer_file);
  } else {
    chosen = run_file_dialog([default_name, filter] {
      auto* dialog = new QFileDialog(nullptr, QString(), start_folder(), name_filter(filter));
      dialog->setAcceptMode(QFileDialog::AcceptSave);
      dialog->setFileMode(QFileDialog::AnyFile);
      // The dialog's own question about a file it would replace then names the real file.
      if (filter.extensions.size() == 1) dialog->setDefaultSuffix(QString::fromStdString(filter.extensions.front()));
      if (!default_name.empty()) dialog->selectFile(QString::fromStdString(default_name));
      return dialog;
    });
  }
  if (!chosen) return std::nullopt;
  const std::filesystem::path named = with_filter_extension(*chosen, filter);
  std::error_code ec;
  if (named != *chosen && std::filesystem::exists(std::filesystem::symlink_status(named, ec)) &&
      !ask_confirmation(replace_question(named))) {
    return std::nullopt;
  }
  return named;
}

std::optional<std::filesystem::path> pick_open_file(const FileFilter& filter) {
  if (const char* answer_file = std::getenv("PIXTROVE_TEST_OPEN_DIALOG_ANSWER")) {
    return test_path_answer(answer_file);
  }
  return run_file_dialog([filter] {
    auto* dialog = new QFileDialog(nullptr, QString(), start_folder(), name_filter(filter));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    return dialog;
  });
}

bool ask_confirmation(const QuestionTexts& texts) {
  // The question belongs to the main window, which comes forward first: one hidden
  // to the tray or minimised would leave the question unseen.
  runtime::run_on_main_and_wait([] {
    if (QWidget* owner = find_top_level_window(kQuestionOwner)) restore_show_and_focus(owner);
  });
  if (const char* answer_file = std::getenv("PIXTROVE_TEST_QUESTION_ANSWER")) {
    return test_answer(answer_file) == std::optional<std::string>("confirm");
  }
  if (runtime::on_main_thread()) {
    QPushButton* confirm = nullptr;
    std::unique_ptr<QMessageBox> box(make_question(texts, confirm));
    box->exec();
    return box->clickedButton() == confirm;
  }
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> chosen = answer->get_future();
  runtime::post_to_main([answer, texts] {
    QPushButton* confirm = nullptr;
    QMessageBox* box = make_question(texts, confirm);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, confirm, answer](int) { answer->set_value(box->clickedButton() == confirm); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, box, &QDialog::reject);
    box->show();
    box->raise();
    box->activateWindow();
  });
  return chosen.get();
}

}  // namespace pixtrove::shell
