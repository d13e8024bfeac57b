#pragma once
// The native dialogs of the dialog facility: folder picker, save and open file
// dialogs, and a confirmation question.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pixtrove::shell {

// Each dialog runs on the main thread and the calling worker waits for the user;
// nothing when the user cancels. Call from a worker thread.
//
// Tests answer without a dialog: when the dialog's variable names a file, its first
// line is the answer, and a missing or empty file cancels. Folder picker:
// PIXTROVE_TEST_FOLDER_DIALOG_ANSWER; save dialog: PIXTROVE_TEST_SAVE_DIALOG_ANSWER;
// open dialog: PIXTROVE_TEST_OPEN_DIALOG_ANSWER; question:
// PIXTROVE_TEST_QUESTION_ANSWER ("confirm" confirms).

// The interface language ("de"), asked when a dialog opens: Qt's own texts of the
// dialogs ("Save As", "File name:") follow it. Unset, they stay English.
void set_dialog_language_source(std::function<std::string()> source);

// One dialog or question at a time: a command that shows one takes the turn first
// and holds it to its end; while it is held, another ask is answered at once with
// kDialogAlreadyOpenText instead of a second dialog behind the first.
inline constexpr const char* kDialogAlreadyOpenText = "A dialog is already open";
class DialogTurn {
 public:
  // Nothing while another command holds the turn.
  static std::optional<DialogTurn> take();
  DialogTurn(DialogTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  DialogTurn& operator=(DialogTurn&&) = delete;
  ~DialogTurn();

 private:
  DialogTurn() : held_(true) {}
  bool held_;
};

// Where the dialogs open: the user's Documents folder, else the home folder (never
// the folder the program happened to be started from).
std::filesystem::path dialog_start_folder();

// A folder (no title).
std::optional<std::filesystem::path> pick_folder();

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};
struct QuestionTexts {
  std::string title;
  std::string message;
  std::string confirm;
  std::string cancel;
};

// The texts of the question before a file is replaced, for the file's path.
using ReplaceQuestion = std::function<QuestionTexts(const std::filesystem::path& file)>;
// No title; `default_name` is offered when not empty. With one extension in the
// filter, a name that does not end in it gets it. When that added ending names a
// file that is there, the dialog's own question was about another name (or none
// was asked): `replace_question` is asked first, and declined the dialog answers
// as cancelled.
std::optional<std::filesystem::path> pick_save_file(const std::string& default_name, const FileFilter& filter,
                                                    const ReplaceQuestion& replace_question);
// The chosen name with the filter's one extension added unless it ends in it, in
// any letter case ("diag" → "diag.zip", "diag." → "diag.zip", "Sicherung
// 25.12.2026" → "Sicherung 25.12.2026.zip", "backup.json" → "backup.json.zip",
// "backup.ZIP" as it is); with another filter, any name as it is.
std::filesystem::path with_filter_extension(const std::filesystem::path& chosen, const FileFilter& filter);
std::optional<std::filesystem::path> pick_open_file(const FileFilter& filter);

// True only when the user chose the confirming button.
bool ask_confirmation(const QuestionTexts& texts);

}  // namespace pixtrove::shell
