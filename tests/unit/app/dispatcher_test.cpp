/*
 * Exercises the path of a page's call: look up the command, decode its arguments, run the
 * registered body and hand a JSON text to the resolver. Tests that care about the answer alone use
 * run_command; those about threads and order use dispatch_command, which picks the calling thread
 * or a runtime lane by the command's mode. Handlers are registered by command name outside the
 * test's own scope, and some capture locals by reference, so such a command must not be called
 * after its test has ended. Tests that need a lane start the runtime first.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/command_registry.h"
#include "app/dispatcher.h"
#include "app/immediate_commands.h"
#include "core/runtime.h"
#include "services/account/oauth_config.h"

namespace pixtrove {
namespace {

using nlohmann::json;

// Holds the latest answer for one slot together with the number of times it was answered, so a
// second answer shows up as a count of 2.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
  std::thread::id thread;
};

// Collects answers from any thread and waits for them.
class Answers {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the calls it
  // was handed to. The slot number tells apart several calls made in one test.
  shell::InvokeResolver resolver(int slot) {
    return [this, slot](bool ok, std::string text) {
      std::lock_guard lock(mutex_);
      Answer& a = answers_[slot];
      ++a.count;
      a.ok = ok;
      a.text = std::move(text);
      // Records the thread that delivers the answer, which is how the tests tell inline and
      // immediate commands from those run on a lane.
      a.thread = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  Answer wait(int slot) {
    std::unique_lock lock(mutex_);
    // The predicate makes an answer that arrived before the wait count too. After ten seconds
    // without one, the slot is returned with count 0 and ok false, so the test fails instead of
    // hanging.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_[slot].count > 0; });
    return answers_[slot];
  }

 private:
  // Guards answers_, which is written from whatever thread answers.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, Answer> answers_;
};

// Builds a request with a JSON payload. Tests about raw bytes set payload_is_bytes afterwards.
shell::InvokeRequest call(std::string name, std::string payload = "{}") {
  return {std::move(name), std::move(payload), false, "main", "app://localhost"};
}

// Goes straight to run_command, so it also reaches names that dispatch_command declines to handle.
Answer run(const shell::InvokeRequest& request) {
  Answers answers;
  run_command(request, answers.resolver(0));
  return answers.wait(0);
}

TEST(Dispatcher, body_gets_decoded_arguments_and_caller_and_its_value_is_the_answer) {
  register_command_handler("shortcuts_validate", [](const CommandContext& ctx, const json& args) -> Result<json> {
    return json{{"accelerator", args["accelerator"]}, {"window", ctx.window_label}, {"origin", ctx.origin}};
  });
  Answer a = run(call("shortcuts_validate", R"({"accelerator":"Ctrl+A","extra":1})"));
  EXPECT_TRUE(a.ok);
  // Both sides are parsed, so key order does not matter in this comparison.
  EXPECT_EQ(json::parse(a.text),
            json::parse(R"({"accelerator":"Ctrl+A","window":"main","origin":"app://localhost"})"));
}

TEST(Dispatcher, ordered_answers_keep_their_key_order) {
  register_command_handler("settings_get", [](const CommandContext&, const json&) -> Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json{{"zeta", 1}, {"alpha", 2}};
  });
  // The raw text is compared because order is the point: nlohmann::json sorts keys and would put
  // alpha first, while ordered_json keeps the order of insertion.
  EXPECT_EQ(run(call("settings_get")).text, R"({"zeta":1,"alpha":2})");
}

TEST(Dispatcher, failures_and_missing_bodies_reject_with_a_text) {
  register_command_handler("markdown_to_html", [](const CommandContext&, const json&) -> Result<json> {
    return AppError::capture_failed("no screen");
  });
  register_command_handler("clipboard_write_text", [](const CommandContext&, const json&) -> Result<json> {
    // An exception from a body must become a rejection carrying the command's name and the
    // exception's text, not escape to the caller.
    throw std::runtime_error("boom");
  });
  struct Case {
    shell::InvokeRequest request;
    // Empty means the exact text is not compared; the loop then looks for a fragment of the
    // argument error.
    std::string rejection;
  } cases[] = {
      {call("markdown_to_html", R"({"md":"x"})"), "Capture failed: no screen"},
      {call("markdown_to_html", R"({"md":5})"), ""},  // argument error: the body does not run
      {call("clipboard_write_text", R"({"text":"x"})"), "Command clipboard_write_text failed: boom"},
      {call("discord_rpc_probe"), "Command discord_rpc_probe is not available in this build yet"},
      {call("settings_Get"), "Command settings_Get not found"},
  };
  for (const Case& c : cases) {
    Answer a = run(c.request);
    EXPECT_FALSE(a.ok) << c.request.command;
    // A rejection is itself JSON: a quoted string, not bare text. It has to be parsed before it
    // can be compared.
    ASSERT_TRUE(json::parse(a.text).is_string()) << a.text;
    if (!c.rejection.empty()) {
      EXPECT_EQ(json::parse(a.text).get<std::string>(), c.rejection);
    } else {
      EXPECT_NE(a.text.find("invalid args `md` for command `markdown_to_html`"), std::string::npos) << a.text;
    }
  }
}

TEST(Dispatcher, a_bytes_payload_fails_the_first_argument_but_not_a_command_without_any) {
  // Returns its arguments unchanged, so the answer {} shows that a command without arguments still
  // receives an object, not null.
  register_command_handler("updates_check", [](const CommandContext&, const json& args) -> Result<json> {
    return args;
  });
  shell::InvokeRequest bytes = call("updates_check", "");
  bytes.payload_is_bytes = true;
  Answer ok = run(bytes);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.text, "{}");
  // Its argument, period, is optional, yet raw bytes are refused: being optional excuses an absent
  // key, not a payload without keys.
  bytes.command = "desktop_api_analytics";
  Answer refused = run(bytes);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("`period`"), std::string::npos);
}

TEST(Dispatcher, unknown_names_are_not_handled_and_not_answered) {
  Answers answers;
  // False tells the caller that the name is not a command of the table. run_command differs: it
  // rejects an unknown name with a "not found" text.
  EXPECT_FALSE(dispatch_command(call("no_such_command"), answers.resolver(0)));
  EXPECT_FALSE(dispatch_command(call("plugin:window|close"), answers.resolver(0)));
}

TEST(Dispatcher, task_commands_answer_once_each_from_the_runtime) {
  // Task commands run on the runtime's threads, so it must be started before they are dispatched.
  runtime::start();
  // Each body waits until both have started, so they can only finish by running side by side.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool overlapped = true;
  register_command_handler("captures_history_get", [&](const CommandContext&, const json&) -> Result<json> {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    // The limit keeps a serial runtime from blocking for good: the first body would give up after
    // 5 seconds and clear overlapped, and the second would then see started at 2. That still fits
    // within the 10 seconds that Answers::wait allows.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started >= 2; })) overlapped = false;
    return json::array();
  });
  Answers answers;
  ASSERT_TRUE(dispatch_command(call("captures_history_get"), answers.resolver(1)));
  ASSERT_TRUE(dispatch_command(call("captures_history_get"), answers.resolver(2)));
  for (int slot : {1, 2}) {
    Answer a = answers.wait(slot);
    EXPECT_EQ(a.count, 1);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, "[]");
    EXPECT_NE(a.thread, std::this_thread::get_id());
  }
  // The bodies write overlapped while holding this mutex, so it is read under it as well.
  std::lock_guard lock(m);
  EXPECT_TRUE(overlapped) << "two calls of one command run side by side";
}

// An inline command's body runs before dispatch returns, in call order; a deferred
// body's call is settled by its first reply, whenever and from whatever thread.
TEST(Dispatcher, inline_deferred_bodies_run_at_once_and_answer_with_their_first_reply) {
  std::vector<CommandReply> replies;
  std::vector<std::thread::id> ran_on;
  register_command_deferred_handler("desktop_api_download_cloud_media",
                                    [&](const CommandContext&, const json& args, CommandReply reply) {
                                      EXPECT_EQ(args["opts"]["mediaUrl"], "http://127.0.0.1/m");
                                      // Keeping the reply beyond the body's return is what defers
                                      // the answer; the call stays open until the reply is used.
                                      replies.push_back(std::move(reply));
                                      ran_on.push_back(std::this_thread::get_id());
                                    });
  Answers answers;
  ASSERT_TRUE(dispatch_command(call("desktop_api_download_cloud_media", R"({"opts":{"mediaUrl":"http://127.0.0.1/m"}})"),
                               answers.resolver(0)));
  // There is no waiting before this check, so it holds only if the body ran inside
  // dispatch_command.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());
  std::thread later([&] {
    replies[0](nlohmann::ordered_json{{"ok", false}, {"error", "transfer cancelled"}});
    replies[0](nlohmann::ordered_json{{"ok", true}});
  });
  // Joining ensures that both replies have been made before the count is read. Otherwise a wrongly
  // accepted second reply could come too late to be noticed.
  later.join();
  Answer a = answers.wait(0);
  EXPECT_EQ(a.count, 1);
  // This flag says that the call was resolved rather than rejected. The "ok":false inside the text
  // is plain data from the body and does not turn the answer into a rejection.
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"({"ok":false,"error":"transfer cancelled"})");
}

// A lane with no thread for the call rejects it with a clear text instead of
// keeping it queued unanswered.
TEST(Dispatcher, a_call_its_lane_cannot_take_is_rejected_at_once) {
  runtime::shutdown();  // the lanes' idle threads go, so the call needs a new one
  runtime::start();
  // Atomic because the body would run on a lane's thread if it were started after all.
  std::atomic<bool> ran{false};
  register_command_handler("backup_export", [&](const CommandContext&, const json&) -> Result<json> {
    ran = true;
    return json(nullptr);
  });
  Answers answers;
  // A count this large makes thread starts keep failing, retries included, until the reset to 0
  // after the dispatch.
  runtime::fail_next_thread_starts_for_tests(1000000);
  // Dispatch still returns true: the command is known and its call gets an answer, even though
  // that answer is a rejection.
  ASSERT_TRUE(dispatch_command(call("backup_export", R"({"opts":{}})"), answers.resolver(0)));
  runtime::fail_next_thread_starts_for_tests(0);
  Answer a = answers.wait(0);
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("too busy to run backup_export"), std::string::npos) << a.text;
  EXPECT_FALSE(ran);
}

TEST(Dispatcher, immediate_commands_answer_on_the_calling_thread) {
  Answers answers;
  ASSERT_TRUE(dispatch_command(call("get_app_config"), answers.resolver(0)));
  Answer a = answers.wait(0);
  EXPECT_EQ(a.count, 1);
  // The matching thread shows that no lane was involved; the answer was already there when
  // dispatch_command returned.
  EXPECT_EQ(a.thread, std::this_thread::get_id());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(json::parse(a.text)["oauth"]["redirect_uri"], "pixtrove://auth/callback");
}

TEST(Dispatcher, data_directory_answers_the_resolved_path) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because changing the variable can invalidate the pointer from getenv. The
  // pointer itself is later tested for null, so that an unset variable is unset again rather than
  // left empty.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", "/tmp/pixtrove-dispatch-test-config", 1);
  Answer a = run(call("get_data_directory"));
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(json::parse(a.text), "/tmp/pixtrove-dispatch-test-config/pixtrove-app-client");
}

TEST(AppConfig, answer_keys_in_their_fixed_order) {
  OAuthConfig config{"prod", "https://svc.example", "desktop-pixtrove-app", "https://svc.example/api/oauth/authorize",
                     "https://svc.example/api/oauth/token", "pixtrove://auth/callback"};
  // Compared as raw text, since parsing would hide a change in key order.
  EXPECT_EQ(app_config_json(config),
            R"({"environment":"prod","api_base_url":"https://svc.example","oauth":{"client_id":"desktop-pixtrove-app",)"
            R"("auth_url":"https://svc.example/api/oauth/authorize","token_url":"https://svc.example/api/oauth/token",)"
            R"("redirect_uri":"pixtrove://auth/callback"}})");
}

TEST(AppConfig, base_address_override_only_toward_loopback_over_http_or_https) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://localhost", "https://localhost"},
      {"http://LOCALHOST:9", "http://localhost:9"},
      {"http://127.9.8.7:1", "http://127.9.8.7:1"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"http://10.0.0.1:8080", nullptr},
      {"http://localhost.evil.example", nullptr},
      {"http://127.0.0.1.nip.io", nullptr},
      {"http://evil.example#@127.0.0.1", nullptr},
      {"http://user:pw@127.0.0.1", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"file:///etc/passwd", nullptr},
      {"http://127.0.0.1/api", nullptr},
      {"http://[::2]", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"", nullptr},
  };
  for (const auto& [input, expected] : cases) {
    auto got = loopback_base_url_override(input);
    if (expected == nullptr) {
      // On failure the message shows the address that was accepted.
      EXPECT_FALSE(got.has_value()) << input << " -> " << got.value_or("");
    } else {
      ASSERT_TRUE(got.has_value()) << input;
      EXPECT_EQ(*got, expected) << input;
    }
  }
}

}  // namespace
}  // namespace pixtrove
