#pragma once
// Which events each window's page may send, kept beside the command grants: the
// event plug-in lets a page send only the events its own page sends to other
// pages. The back end's own events (shortcut actions, sign-in results, capture,
// recording and history events, deep links) are never a page's to send.
#include <span>
#include <string_view>

namespace pixtrove::config {

// Every event the back end sends or listens to.
std::span<const std::string_view> back_end_events();

// The events a page of the window may send (empty for a window that sends none).
std::span<const std::string_view> page_sendable_events(std::string_view window_label);

// Whether a page of that window may send the event.
bool page_may_emit(std::string_view window_label, std::string_view event);

}  // namespace pixtrove::config
