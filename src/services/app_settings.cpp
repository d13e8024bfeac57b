/*
 * Hands out settings records filled with their in-class default values.
 */
#include "services/app_settings.h"

namespace pixtrove {

AppSettings app_settings_default() { return AppSettings{}; }
GeneralSettings general_settings_default() { return GeneralSettings{}; }

}  // namespace pixtrove
