#pragma once
// The proxy part of the general settings, as the HTTP client takes it.
#include "core/http_client.h"
#include "model/app_settings.h"

namespace pixtrove {

// "manual" and "auto" pick their modes; anything else connects directly.
ProxySettings proxy_settings_from(const GeneralSettings& general);

}  // namespace pixtrove
