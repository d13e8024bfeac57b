#include "core/events.h"

#include <nlohmann/json.hpp>

#include <exception>

#include <map>
#include <mutex>
#include <vector>

#include "core/logging.h"

namespace pixtrove {
namespace {

struct Registry {
  std::mutex mutex;
  int next_id = 1;
  std::map<int, std::pair<std::string, std::shared_ptr<EventListener>>> listeners;
  std::shared_ptr<PageEventSink> page_sink;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// Delivery runs outside the registry lock, so a listener may emit, listen or
// unlisten itself without deadlock.
void deliver(std::string_view name, const std::string& payload_json) {
  std::vector<std::shared_ptr<EventListener>> targets;
  std::shared_ptr<PageEventSink> sink;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [id, entry] : r.listeners) {
      if (entry.first == name) targets.push_back(entry.second);
    }
    sink = r.page_sink;
  }
  const std::string event_name(name);
  if (sink && *sink) (*sink)(event_name, payload_json);
  for (const auto& listener : targets) {
    // One faulty listener must not stop the others or reach the emitter.
    try {
      (*listener)(payload_json);
    } catch (const std::exception& e) {
      log::error("pixtrove_client_lib::events", "listener of \"{}\" failed: {}", event_name, e.what());
    }
  }
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

Status emit_app_event(std::string_view name, const nlohmann::json& payload) {
  if (!is_valid_event_name(name)) {
    return AppError::framework("invalid event name \"" + std::string(name) +
                               "\": only letters, digits, '-', '/', ':' and '_' are allowed");
  }
  // Text that is not valid UTF-8 is replaced rather than failing the whole event.
  deliver(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

Status emit_app_event_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(name)) return emit_app_event(name, nullptr);  // the same refusal
  deliver(name, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return {};
}

Status emit_empty_event(std::string_view name) { return emit_app_event(name, nullptr); }

int listen_app_event(std::string name, EventListener listener) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const int id = r.next_id++;
  r.listeners.emplace(id, std::make_pair(std::move(name), std::make_shared<EventListener>(std::move(listener))));
  return id;
}

void unlisten_app_event(int id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.listeners.erase(id);
}

void set_page_event_sink(PageEventSink sink) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.page_sink = sink ? std::make_shared<PageEventSink>(std::move(sink)) : nullptr;
}

}  // namespace pixtrove
