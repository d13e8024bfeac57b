#pragma once
// Named events from the back end to the pages and to back-end listeners.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pixtrove {

// Letters, digits, '-', '/', ':' and '_' only.
bool is_valid_event_name(std::string_view name);

// Serialises the payload once and delivers it to every page of every window that
// listens, and to every back-end listener of the name. Callable from any thread.
Status emit_app_event(std::string_view name, const nlohmann::json& payload);
// The same for a payload whose keys keep their record's order.
Status emit_app_event_ordered(std::string_view name, const nlohmann::ordered_json& payload);
// The same with a null payload.
Status emit_empty_event(std::string_view name);

using EventListener = std::function<void(const std::string& payload_json)>;
// Back-end listener; returns an id for unlisten_app_event.
int listen_app_event(std::string name, EventListener listener);
void unlisten_app_event(int id);

// The shell installs the delivery to pages here (name, payload as JSON text).
// Both the sink and back-end listeners are called on the emitting thread, after
// the name check; a listener may emit, listen or unlisten from inside.
using PageEventSink = std::function<void(const std::string& name, const std::string& payload_json)>;
void set_page_event_sink(PageEventSink sink);

}  // namespace pixtrove
