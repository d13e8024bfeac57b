/*
 * Runs JSON payloads through decode_command_arguments, using argument specs looked up in the real
 * command table, and checks either success or the wording of the rejection. A parameterized table
 * covers the argument kinds with one payload per row; the separate tests after it pin what the
 * decoded object holds, which failure is reported first and one complete message. Because the
 * specs come from the table, renaming a command or changing an argument's key or kind there also
 * changes what these rows must expect.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/command_arguments.h"
#include "app/command_table.h"

namespace pixtrove {
namespace {

using nlohmann::json;

// The name must be in the command table, since the pointer found is dereferenced to return a
// reference to the table's own entry.
const CommandSpec& spec(std::string_view name) {
  const CommandSpec* s = find_command_spec(name);
  EXPECT_NE(s, nullptr) << name;
  return *s;
}

// Missing, Invalid and Bytes are three different rejections, told apart by their message text. A
// raw-bytes payload does not always mean Bytes: a command without arguments accepts it, so its row
// says Ok.
enum class Outcome { Ok, Missing, Invalid, Bytes };

struct Case {
  const char* command;
  const char* payload;  // JSON text; nullptr for a raw-bytes payload
  Outcome outcome;
  // Stays empty in the Ok rows, because the test returns before reading it there.
  const char* failing_key = "";  // the key that the rejection names
};

// Labels a failed row. The fallback text matters because appending a null char pointer to a string
// is undefined.
std::string describe(const Case& c) { return std::string(c.command) + " " + (c.payload ? c.payload : "<bytes>"); }

class DecodeCase : public testing::TestWithParam<Case> {};

TEST_P(DecodeCase, decodes_or_rejects_naming_command_and_key) {
  const Case& c = GetParam();
  // For raw bytes there is no JSON to parse, so a null value is passed and the third argument of
  // the decoder tells that the payload was bytes.
  json payload = c.payload ? json::parse(c.payload) : json();
  auto result = decode_command_arguments(spec(c.command), payload, c.payload == nullptr);
  if (c.outcome == Outcome::Ok) {
    // The message after the assertion is evaluated on failure alone, so error() is not called on a
    // successful result.
    ASSERT_TRUE(result.ok()) << describe(c) << ": " << result.error().message();
    return;
  }
  ASSERT_FALSE(result.ok()) << describe(c);
  const std::string text = result.error().message();
  // The backticks are part of the search, so a longer name that merely contains the key does not
  // count as a match.
  EXPECT_NE(text.find(std::string("`") + c.failing_key + "`"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("`") + c.command + "`"), std::string::npos) << text;
  // This marker separates the three rejections, which otherwise look alike here: they all name the
  // key and the command.
  const char* marker = c.outcome == Outcome::Missing ? "missing required key"
                       : c.outcome == Outcome::Bytes ? "raw bytes"
                                                     : "invalid";
  EXPECT_NE(text.find(marker), std::string::npos) << text;
}

// Tests are named by row index, so inserting a row renumbers those after it. The int32 rows sit on
// both sides of the range: 2147483647 passes and 2147483648 fails. 10.0 fails too, as the JSON
// library parses it as a floating point number. A payload that is no object counts as having no
// keys: an array gives Missing for a required text, while 42 passes for an optional one. Null is
// refused for required text and numbers but accepted as a required JSON value. Raw bytes are
// blamed on the command's first argument.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DecodeCase,
    testing::Values(
        // required text
        Case{"captures_reveal_in_folder", R"({"path":"/tmp/a.png"})", Outcome::Ok},
        Case{"captures_reveal_in_folder", R"({"path":""})", Outcome::Ok},
        Case{"captures_reveal_in_folder", R"({})", Outcome::Missing, "path"},
        Case{"captures_reveal_in_folder", R"({"path":null})", Outcome::Invalid, "path"},
        Case{"captures_reveal_in_folder", R"({"path":5})", Outcome::Invalid, "path"},
        Case{"captures_reveal_in_folder", R"(["/tmp/a.png"])", Outcome::Missing, "path"},
        Case{"captures_reveal_in_folder", nullptr, Outcome::Bytes, "path"},
        // required int32: bounds, fractions, other types
        Case{"window_drag_move", R"({"winX":10,"winY":-20})", Outcome::Ok},
        Case{"window_drag_move", R"({"winX":2147483647,"winY":-2147483648})", Outcome::Ok},
        Case{"window_drag_move", R"({"winX":2147483648,"winY":0})", Outcome::Invalid, "winX"},
        Case{"window_drag_move", R"({"winX":0,"winY":-2147483649})", Outcome::Invalid, "winY"},
        Case{"window_drag_move", R"({"winX":18446744073709551615,"winY":0})", Outcome::Invalid, "winX"},
        Case{"window_drag_move", R"({"winX":10.5,"winY":0})", Outcome::Invalid, "winX"},
        Case{"window_drag_move", R"({"winX":10.0,"winY":0})", Outcome::Invalid, "winX"},
        Case{"window_drag_move", R"({"winX":"10","winY":0})", Outcome::Invalid, "winX"},
        Case{"window_drag_move", R"({"winX":null,"winY":0})", Outcome::Invalid, "winX"},
        Case{"window_drag_move", R"({"winY":0})", Outcome::Missing, "winX"},
        Case{"window_drag_move", R"({"winX":1})", Outcome::Missing, "winY"},
        Case{"window_drag_move", nullptr, Outcome::Bytes, "winX"},
        // required float: integers and fractions both accepted
        Case{"window_drag_begin", R"({"screenX":10.5,"screenY":3})", Outcome::Ok},
        Case{"window_drag_begin", R"({"screenX":-1e300,"screenY":0})", Outcome::Ok},
        Case{"window_drag_begin", R"({"screenX":true,"screenY":0})", Outcome::Invalid, "screenX"},
        Case{"window_drag_begin", R"({"screenX":null,"screenY":0})", Outcome::Invalid, "screenX"},
        Case{"window_drag_begin", R"({"screenX":1})", Outcome::Missing, "screenY"},
        // required JSON: null is a value
        Case{"settings_patch", R"({"partial":{"a":1}})", Outcome::Ok},
        Case{"settings_patch", R"({"partial":null,"opts":null})", Outcome::Ok},
        Case{"settings_patch", R"({"partial":[1,"x"],"opts":{"silent":true}})", Outcome::Ok},
        Case{"settings_patch", R"({"opts":{}})", Outcome::Missing, "partial"},
        Case{"settings_patch", nullptr, Outcome::Bytes, "partial"},
        // optional JSON
        Case{"captures_sync_run", R"({})", Outcome::Ok},
        Case{"captures_sync_run", R"({"direction":null})", Outcome::Ok},
        Case{"captures_sync_run", R"({"direction":"anything"})", Outcome::Ok},
        Case{"captures_sync_run", nullptr, Outcome::Bytes, "direction"},
        // optional text
        Case{"desktop_api_analytics", R"({"period":"30d"})", Outcome::Ok},
        Case{"desktop_api_analytics", R"({"period":null})", Outcome::Ok},
        Case{"desktop_api_analytics", R"(42)", Outcome::Ok},
        Case{"desktop_api_analytics", R"({"period":30})", Outcome::Invalid, "period"},
        Case{"desktop_api_analytics", nullptr, Outcome::Bytes, "period"},
        // optional boolean
        Case{"monitor_picker_debug_probe", R"({"open":false})", Outcome::Ok},
        Case{"monitor_picker_debug_probe", R"({})", Outcome::Ok},
        Case{"monitor_picker_debug_probe", R"({"open":1})", Outcome::Invalid, "open"},
        Case{"monitor_picker_debug_probe", R"({"open":"true"})", Outcome::Invalid, "open"},
        Case{"monitor_picker_debug_probe", nullptr, Outcome::Bytes, "open"},
        // a text restricted to the file-exists actions
        Case{"capture_file_exists_respond", R"({"requestId":"r1","action":"ask"})", Outcome::Ok},
        Case{"capture_file_exists_respond", R"({"requestId":"r1","action":"append_number"})", Outcome::Ok},
        Case{"capture_file_exists_respond", R"({"requestId":"r1","action":"later"})", Outcome::Invalid, "action"},
        Case{"capture_file_exists_respond", R"({"requestId":"r1","action":"Skip"})", Outcome::Invalid, "action"},
        Case{"capture_file_exists_respond", R"({"action":"skip"})", Outcome::Missing, "requestId"},
        Case{"capture_file_exists_respond", R"({"requestId":"r1","action":{"overwrite":null}})", Outcome::Ok},
        Case{"capture_file_exists_respond", R"({"requestId":"r1","action":{"overwrite":1}})", Outcome::Invalid, "action"},
        Case{"capture_file_exists_respond", R"({"requestId":"r1","action":{"later":null}})", Outcome::Invalid, "action"},
        // labels: any JSON value (the page sends an object of texts)
        Case{"backup_reset_settings", R"({"labels":["a"]})", Outcome::Ok},
        Case{"backup_reset_settings", R"({"labels":{"title":"Reset?"}})", Outcome::Ok},
        Case{"backup_reset_settings", R"({})", Outcome::Ok},
        // commands without arguments tolerate anything, raw bytes included
        Case{"settings_get", R"({"unexpected":1})", Outcome::Ok},
        Case{"settings_get", R"("text")", Outcome::Ok},
        Case{"settings_get", nullptr, Outcome::Ok}),
    [](const testing::TestParamInfo<Case>& info) { return std::to_string(info.index); });

TEST(CommandArguments, decoded_object_holds_every_argument_with_absent_optionals_null) {
  // The payload leaves out opts and adds an unknown key. The result must hold opts as null and
  // drop extra, so a command body can read its declared keys without testing whether they are
  // present.
  auto result = decode_command_arguments(spec("settings_patch"), json::parse(R"({"partial":{"a":1},"extra":2})"),
                                         false);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), json::parse(R"({"partial":{"a":1},"opts":null})"));
}

TEST(CommandArguments, a_choice_given_as_an_object_of_one_null_key_is_read_as_its_text) {
  auto result = decode_command_arguments(spec("capture_file_exists_respond"),
                                         json::parse(R"({"requestId":"r","action":{"skip":null}})"), false);
  ASSERT_TRUE(result.ok());
  // The object form is reduced to plain text while decoding, so a body handles one shape of action
  // whichever way the page sent it.
  EXPECT_EQ(result.value()["action"], "skip");
}

TEST(CommandArguments, first_failing_argument_in_table_order_is_reported) {
  // Both keys are wrong; winX comes first in the command's order.
  auto result = decode_command_arguments(spec("window_drag_move"), json::parse(R"({"winY":"b","winX":"a"})"), false);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message().find("`winX`"), std::string::npos);
}

TEST(CommandArguments, invalid_text_describes_what_was_found_and_expected) {
  auto result = decode_command_arguments(spec("window_drag_move"), json::parse(R"({"winX":10.5,"winY":1})"), false);
  ASSERT_FALSE(result.ok());
  // The whole message is compared here, whereas the table rows look for fragments. It shows the
  // offending value as well as its type.
  EXPECT_EQ(result.error().message(),
            "invalid args `winX` for command `window_drag_move`: invalid type: floating point `10.5`, "
            "expected a 32-bit signed integer");
}

}  // namespace
}  // namespace pixtrove
