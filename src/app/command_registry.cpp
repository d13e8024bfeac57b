/*
 * Keeps two process-wide maps from command name to callable: one for bodies that return JSON text,
 * one for bodies that reply later. Both JSON handler forms are wrapped so that the stored body
 * serialises its own answer, while a text handler is stored as it is. Registration takes the lock
 * exclusively and lookups share it.
 */
#include "app/command_registry.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>

namespace pixtrove {
namespace {

struct Registry {
  std::shared_mutex lock;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, CommandBody, std::less<>> bodies;
  std::map<std::string, DeferredCommandHandler, std::less<>> deferred;
};

Registry& registry() {
  static Registry r;
  return r;
}

void add_body(std::string_view name, CommandBody body) {
  auto& r = registry();
  std::unique_lock guard(r.lock);
  r.bodies.insert_or_assign(std::string(name), std::move(body));
}

// Templated so that ordered answers keep their key order up to the dump. The replace handler turns
// invalid UTF-8 into U+FFFD, where the default would throw.
template <typename Json>
Result<std::string> to_text(Result<Json> result) {
  if (!result.ok()) return result.error();
  return result.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void register_command_handler(std::string_view name, CommandHandler handler) {
  add_body(name, [h = std::move(handler)](const CommandContext& ctx, const nlohmann::json& args) {
    return to_text(h(ctx, args));
  });
}

void register_command_handler(std::string_view name, OrderedCommandHandler handler) {
  add_body(name, [h = std::move(handler)](const CommandContext& ctx, const nlohmann::json& args) {
    return to_text(h(ctx, args));
  });
}

void register_command_text_handler(std::string_view name, TextCommandHandler handler) {
  add_body(name, std::move(handler));
}

void register_command_deferred_handler(std::string_view name, DeferredCommandHandler handler) {
  auto& r = registry();
  std::unique_lock guard(r.lock);
  r.deferred.insert_or_assign(std::string(name), std::move(handler));
}

// The lock is released before the caller uses the pointer. Adding other names leaves map nodes in
// place, but registering the same name again would overwrite a handler that may be running.
const DeferredCommandHandler* find_command_deferred_handler(std::string_view name) {
  auto& r = registry();
  std::shared_lock guard(r.lock);
  auto it = r.deferred.find(name);
  return it == r.deferred.end() ? nullptr : &it->second;
}

const CommandBody* find_command_handler(std::string_view name) {
  auto& r = registry();
  std::shared_lock guard(r.lock);
  auto it = r.bodies.find(name);
  // Bodies are registered at start-up and never removed, so the address stays valid.
  return it == r.bodies.end() ? nullptr : &it->second;
}

}  // namespace pixtrove
