#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_merge.h"

using nlohmann::json;

TEST(SettingsMerge, objects_merge_by_key_and_everything_else_replaces) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  } cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":3}})", R"({"a":{"b":3,"c":2}})"},
      {"[1,2]", "[3]", "[3]"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"x":1})", "null", "null"},
      {R"({"x":1})", R"({"x":null})", R"({"x":null})"},
      {"5", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"({"b":{"c":true}})", R"({"a":1,"b":{"c":true}})"},
      {R"({"a":{"b":1}})", R"({"a":"flat"})", R"({"a":"flat"})"},
      {R"({"a":"flat"})", R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":1}}})"},
      {R"({"a":{"b":1}})", "{}", R"({"a":{"b":1}})"},
      {"{}", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.patch);
    json target = json::parse(c.target);
    const json patch = json::parse(c.patch);
    pixtrove::merge_json_value(target, patch);
    EXPECT_EQ(target, json::parse(c.result));
    EXPECT_EQ(patch, json::parse(c.patch));
  }
}
