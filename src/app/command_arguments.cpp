/*
 * Walks a command's argument specs in order, takes each key from the JSON payload and copies
 * accepted values unchanged into a fresh object. Each argument goes through presence and null
 * handling, then unwrapping of a single-key choice object, then a check against its kind; the
 * first error ends the walk. Payload keys that no spec names are never looked at, so they do not
 * reach the command body. The helpers keep no state, and their error texts share one prefix naming
 * the key and the command.
 */
#include "app/command_arguments.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace pixtrove {
namespace {

using nlohmann::json;

// How a found value reads in an invalid-value text.
std::string describe(const json& v) {
  // Strings go through dump(), so they appear quoted and escaped in the message. Signed and
  // unsigned integers are separate JSON types and need their own getter, or a value above the
  // int64 maximum would be shown wrongly.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    default: return "an unreadable value";
  }
}

// The optional kinds read like their required counterparts, because null has already been dealt
// with by the time an optional value is checked. The return after the switch covers a value
// outside the enumerators.
const char* expected_of(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return "a string";
    case ArgKind::Int32: return "a 32-bit signed integer";
    case ArgKind::Float: return "a number";
    case ArgKind::OptionalBool: return "a boolean";
    case ArgKind::OptionalTextList: return "a list of strings";
    case ArgKind::Json:
    case ArgKind::OptionalJson: return "any value";
  }
  return "a value";
}

// Decides whether a missing key or a null becomes null in the result instead of an error. A new
// optional kind has to be added here too, or it is treated as required.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptionalJson || kind == ArgKind::OptionalText || kind == ArgKind::OptionalBool ||
         kind == ArgKind::OptionalTextList;
}

std::string prefix(const CommandSpec& spec, const ArgSpec& arg) {
  return fmt::format("invalid args `{}` for command `{}`: ", arg.key, spec.name);
}

AppError invalid(const CommandSpec& spec, const ArgSpec& arg, const std::string& what) {
  return AppError::other(prefix(spec, arg) + what);
}

// For example, "2" sent as the index of monitor_picker_save ends in: invalid type: string "2",
// expected a 32-bit signed integer.
AppError invalid_type(const CommandSpec& spec, const ArgSpec& arg, const json& found, const char* expected) {
  return invalid(spec, arg, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// A choice may also come as an object whose one key is the choice and whose value
// is null ({"overwrite": null}); it is read as that text.
const json* unit_variant_key(const ArgSpec& arg, const json& v, json& key) {
  // The result points either at v or at key, so the caller's key must outlive it. The size test
  // comes before begin() is read, which keeps an empty object from being dereferenced. Anything
  // that does not match is passed on as it is, for check_value to judge.
  if (arg.allowed_texts.empty() || !v.is_object() || v.size() != 1 || !v.begin().value().is_null()) return &v;
  key = v.begin().key();
  return &key;
}

// Checks one present, non-null value (null only for the required JSON kind).
std::optional<AppError> check_value(const CommandSpec& spec, const ArgSpec& arg, const json& v) {
  switch (arg.kind) {
    case ArgKind::Json:
    case ArgKind::OptionalJson: return std::nullopt;
    case ArgKind::Text:
    case ArgKind::OptionalText: {
      if (!v.is_string()) return invalid_type(spec, arg, v, expected_of(arg.kind));
      if (arg.allowed_texts.empty()) return std::nullopt;
      // The reference avoids a copy and is valid only because is_string() was checked above;
      // get_ref throws on another type.
      const auto& text = v.get_ref<const std::string&>();
      if (std::find(arg.allowed_texts.begin(), arg.allowed_texts.end(), text) != arg.allowed_texts.end()) {
        return std::nullopt;
      }
      std::string choices;
      for (std::string_view t : arg.allowed_texts) choices += fmt::format("{}`{}`", choices.empty() ? "" : ", ", t);
      return invalid(spec, arg, fmt::format("unknown variant {}, expected one of {}", v.dump(), choices));
    }
    case ArgKind::Int32: {
      // True for signed and unsigned integers but not for floats, so 3.0 is an invalid type, while
      // 2147483648 is an integer that fails the range test and gets the invalid-value text.
      if (v.is_number_integer()) {
        // Unsigned values beyond int64 and signed values beyond int32 are both out of range.
        bool fits = v.is_number_unsigned()
                        ? v.get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int32_t>::max()}
                        : v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                              v.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
        if (fits) return std::nullopt;
        return invalid(spec, arg, fmt::format("invalid value: {}, expected {}", describe(v), expected_of(arg.kind)));
      }
      return invalid_type(spec, arg, v, expected_of(arg.kind));
    }
    case ArgKind::Float:
      // Whole numbers pass as well, and nothing is converted: 5 stays an integer in the decoded
      // object.
      if (v.is_number()) return std::nullopt;
      return invalid_type(spec, arg, v, expected_of(arg.kind));
    case ArgKind::OptionalBool:
      if (v.is_boolean()) return std::nullopt;
      return invalid_type(spec, arg, v, expected_of(arg.kind));
    case ArgKind::OptionalTextList:
      if (!v.is_array()) return invalid_type(spec, arg, v, expected_of(arg.kind));
      for (const json& item : v) {
        // One wrong item rejects the whole list, and the message describes that item instead of
        // the list. An empty list passes.
        if (!item.is_string()) return invalid_type(spec, arg, item, "a string");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<json> decode_command_arguments(const CommandSpec& spec, const json& payload, bool payload_is_bytes) {
  json args = json::object();
  for (const ArgSpec& arg : spec.args) {
    // Tested inside the loop so that a command without arguments still accepts a bytes payload.
    if (payload_is_bytes) {
      return AppError::other(prefix(spec, arg) +
                             fmt::format("command {} expected a value for key {} but the call carried raw bytes",
                                         spec.name, arg.key));
    }
    // Stays null for a payload that is not an object, such as a list or unreadable text. Required
    // arguments then fail as missing and optional ones become null.
    const json* found = nullptr;
    if (payload.is_object()) {
      auto it = payload.find(arg.key);
      if (it != payload.end()) found = &*it;
    }
    if (found == nullptr || (found->is_null() && is_optional(arg.kind))) {
      if (!is_optional(arg.kind)) {
        return AppError::other(prefix(spec, arg) +
                               fmt::format("command {} missing required key {}", spec.name, arg.key));
      }
      args[std::string(arg.key)] = nullptr;
      continue;
    }
    // Only the required Json kind lets null through; for the other required kinds a present null
    // is a type error, distinct from a missing key.
    if (found->is_null() && arg.kind != ArgKind::Json) {
      return invalid_type(spec, arg, *found, expected_of(arg.kind));
    }
    // Declared outside the call because found may point into it until the value is copied below.
    json variant_key;
    found = unit_variant_key(arg, *found, variant_key);
    if (auto error = check_value(spec, arg, *found)) return *error;
    args[std::string(arg.key)] = *found;
  }
  return args;
}

}  // namespace pixtrove
