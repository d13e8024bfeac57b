#pragma once
// The button texts of the pages' alert and confirm dialogs, and the language of
// Qt's own texts in the file dialogs.
#include <nlohmann/json_fwd.hpp>

#include "shell/page_bridge.h"

namespace pixtrove {

// The texts of `bundle` (the interface language's), English where it has none.
shell::DialogButtonTexts dialog_button_texts(const nlohmann::json& bundle);
// Lets every dialog take its texts from the language the settings name at that moment.
void install_dialog_button_texts();

}  // namespace pixtrove
