/*
 * Installs callbacks that read the locale setting each time they are called, so a language change
 * needs no second installation.
 */
#include "app/dialog_texts.h"

#include <nlohmann/json.hpp>

#include "services/settings/locales.h"
#include "shell/folder_dialog.h"
#include "state/app_state.h"

namespace pixtrove {

shell::DialogButtonTexts dialog_button_texts(const nlohmann::json& bundle) {
  return {bundle_text(bundle, "dialog.ok", "OK"), bundle_text(bundle, "dialog.cancel", "Cancel")};
}

void install_dialog_button_texts() {
  shell::set_dialog_button_texts([] {
    // The locale is copied out first, so the bundle is looked up after the settings read has
    // ended.
    const std::string locale =
        app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; });
    return dialog_button_texts(interface_bundle(locale));
  });
  shell::set_dialog_language_source([] {
    return interface_locale(app_state().current_settings.read([](const AppSettings& s) { return s.general.locale; }));
  });
}

}  // namespace pixtrove
