// The dispatcher through a headless shell: name matching, argument reading
// for every argument type, the invalid-argument texts, sync and async answers.
#include <gtest/gtest.h>

#include "test_shell.h"
#include "support/test_support.h"
#include "update/update.h"

namespace qd {
namespace {

using testing::send_call;
using testing::TempDir;

// Turns a table's payload text into what the shell would deliver. The bare word BYTES is not valid
// JSON, so it can stand for a raw payload without hiding a JSON case.
shell::Payload payload_of(const std::string& text) {
  if (text == "BYTES") return shell::Bytes{"\x01\x02"};
  return json::Value::parse(text);
}

// Errors are answered as JSON strings, so the expected text needs the same quotes and escapes: a
// "yes" inside a message becomes \"yes\".
std::string quoted(const std::string& text) { return json::dump(json::Value(text)); }

// Gives each test its own data folder, runtime and app, so settings saved by one test are not seen
// by another. The services are left empty, and automation is on because qd_test_stream exists only
// then.
class AppDispatchTest : public ::testing::Test {
 protected:
  AppDispatchTest() : runtime_(2, 1) {}
  void SetUp() override {
    app_ = std::make_unique<App>(runtime_, dir_.path(), AppServices{}, /*automation=*/true);
    testing::TestEmitter emitter;
    ASSERT_TRUE(setup_app(*app_, emitter).ok());
  }
  // Sends one call and waits for its answer. A missing answer is recorded as a failure, but a
  // default Reply is returned, so a table goes on with its next row instead of reading an empty
  // optional.
  testing::Reply call(const std::string& name, const std::string& payload) {
    auto reply = send_call(*app_, name, payload_of(payload))->wait();
    EXPECT_TRUE(reply.has_value()) << name << " got no answer";
    return reply.value_or(testing::Reply{});
  }

  // The order of these members matters: they are destroyed from the last to the first, so the app
  // goes before the runtime it was given, and the folder is removed at the end.
  TempDir dir_;
  Runtime runtime_;
  std::unique_ptr<App> app_;
};

// One row of a table: a call and the exact text it must answer. Since text is compared, not parsed
// JSON, member order and blanks count as well.
struct Case {
  std::string name;
  std::string payload;  // JSON text, or "BYTES" for a raw payload
  bool ok;
  std::string answer;   // JSON text of the answer or error
};

// This build names no web site (the default build settings), which the
// answer tells the page after the settings.
const std::string kDefaults =
    R"({"settings":{"ai":{"proxy":"","use_proxy":false},"bridge":{"progid":"","pid":0,"python":""}},"website":false})";

// The rows run in turn on one app, so a row could see what an earlier one changed. The
// save_settings rows here are all refused, so the defaults hold for the whole table; a row that
// saves would have to come after those expecting kDefaults.
TEST_F(AppDispatchTest, TableOfCalls) {
  // Three failures have to stay distinct: an absent key, or a payload that is not an object such
  // as [1], is a missing key; a null that is present is a wrong type; a raw payload has a reason
  // of its own.
  const Case cases[] = {
      // Matching is exact: case, blanks and unknown names are not commands.
      {"get_settings", "{}", true, kDefaults},
      {"Get_settings", "{}", false, quoted("Command Get_settings not found")},
      {"get_settings ", "{}", false, quoted("Command get_settings  not found")},
      {"chat_send_x", "{}", false, quoted("Command chat_send_x not found")},
      // Keys a command does not read are ignored; so is a payload that is not an object.
      {"get_settings", R"({"conversationId":"c1","x":[1]})", true, kDefaults},
      {"get_settings", "BYTES", true, kDefaults},
      // A text argument.
      {"set_debug_key", "{}", false,
       quoted("invalid args `key` for command `set_debug_key`: command set_debug_key missing required key key")},
      {"set_debug_key", "[1]", false,
       quoted("invalid args `key` for command `set_debug_key`: command set_debug_key missing required key key")},
      {"set_debug_key", R"({"key":5})", false,
       quoted("invalid args `key` for command `set_debug_key`: invalid type: integer `5`, expected a string")},
      {"set_debug_key", R"({"key":null})", false,
       quoted("invalid args `key` for command `set_debug_key`: invalid type: null, expected a string")},
      {"set_debug_key", "BYTES", false,
       quoted("invalid args `key` for command `set_debug_key`: command set_debug_key expected a value for key key "
              "but the IPC call used a bytes payload")},
      {"set_debug_key", R"({"key":"nope","extra":true})", true, R"({"architecture":false,"books":false})"},
      // No web site in this build: nothing is opened.
      {"open_website", "{}", false, quoted("This build has no web site.")},
      {"help_architecture", R"({"debugKey":[]})", false,
       quoted("invalid args `debugKey` for command `help_architecture`: invalid type: sequence, expected a string")},
      // An optional flag: voice_typing only answers whether it exists when asked with `check`.
      {"voice_typing", R"({"check":true})", true, R"({"available":false})"},
      {"voice_typing", "{}", false, quoted(kVoiceTypingUnavailable)},
      {"voice_typing", R"({"check":false})", false, quoted(kVoiceTypingUnavailable)},
      {"voice_typing", R"({"check":"yes"})", false,
       quoted("invalid args `check` for command `voice_typing`: invalid type: string \"yes\", expected a boolean")},
      // A Settings argument.
      {"save_settings", "{}", false,
       quoted("invalid args `settings` for command `save_settings`: command save_settings missing required key "
              "settings")},
      {"save_settings", R"({"settings":"x"})", false,
       quoted("invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct "
              "Settings")},
      {"save_settings", "BYTES", false,
       quoted("invalid args `settings` for command `save_settings`: command save_settings expected a value for key "
              "settings but the IPC call used a bytes payload")},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.payload);
    // A mismatch does not stop the loop, so one run reports every failing row; the name and
    // payload in the message identify it.
    EXPECT_EQ(reply.ok, c.ok) << c.name << " " << c.payload;
    EXPECT_EQ(reply.json, c.answer) << c.name << " " << c.payload;
  }
}

TEST_F(AppDispatchTest, SaveThenGetSettingsKeepsMemberOrder) {
  // Shows two accepted forms of a group of settings. "bridge" is an object with its members out of
  // order and no progid, while "ai" is an array read by position: " p" becomes proxy and true
  // becomes use_proxy.
  auto saved = call("save_settings", R"({"settings":{"bridge":{"python":"/usr/bin/python3","pid":7},"ai":[" p",true]}})");
  EXPECT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  auto got = call("get_settings", "{}");
  // The order is that of the settings, not of the input: ai before bridge, and pid before python.
  // The absent progid comes back as empty text, and the leading blank of " p" is kept.
  EXPECT_EQ(got.json,
            R"({"settings":{"ai":{"proxy":" p","use_proxy":true},"bridge":{"progid":"","pid":7,"python":"/usr/bin/python3"}},)"
            R"("website":false})");
}

// The arguments are read in turn, `count` before `onEvent`: an empty payload names only `count`,
// and the rows about the channel need a valid count of 2 to get that far.
TEST_F(AppDispatchTest, AsyncArgumentErrorsArriveAsAnswers) {
  // A negative whole number is an invalid value, while 1.5 is an invalid type. A channel object
  // with a negative id is refused as a whole, so its reason speaks of a map and not of the number.
  const Case cases[] = {
      {"qd_test_stream", "{}", false,
       quoted("invalid args `count` for command `qd_test_stream`: command qd_test_stream missing required key count")},
      {"qd_test_stream", R"({"count":-1})", false,
       quoted("invalid args `count` for command `qd_test_stream`: invalid value: integer `-1`, expected u64")},
      {"qd_test_stream", R"({"count":1.5})", false,
       quoted("invalid args `count` for command `qd_test_stream`: invalid type: floating point `1.5`, expected u64")},
      {"qd_test_stream", R"({"count":null})", false,
       quoted("invalid args `count` for command `qd_test_stream`: invalid type: null, expected u64")},
      {"qd_test_stream", R"({"count":2})", false,
       quoted("invalid args `onEvent` for command `qd_test_stream`: command qd_test_stream missing required key "
              "onEvent")},
      {"qd_test_stream", R"({"count":2,"onEvent":5})", false,
       quoted("invalid args `onEvent` for command `qd_test_stream`: invalid type: integer `5`, expected a channel "
              "reference")},
      {"qd_test_stream", R"({"count":2,"onEvent":{"__channel":-3}})", false,
       quoted("invalid args `onEvent` for command `qd_test_stream`: invalid type: map, expected a channel "
              "reference")},
  };
  for (const auto& c : cases) {
    auto reply = call(c.name, c.payload);
    EXPECT_EQ(reply.ok, c.ok) << c.payload;
    EXPECT_EQ(reply.json, c.answer) << c.payload;
  }
}

// Streams 500 events through one channel, a run long enough for a lost or reordered event to show.
TEST_F(AppDispatchTest, ChannelEventsKeepOrderAndPrecedeTheAnswer) {
  auto rec = send_call(*app_, "qd_test_stream", json::Value::parse(R"({"count":500,"onEvent":{"__channel":9}})"));
  auto reply = rec->wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->json, "500");
  auto events = rec->events();
  ASSERT_EQ(events.size(), 500u);
  // Together with the total above, this proves that no event came after the answer.
  EXPECT_EQ(rec->events_before_answer(), 500u);
  // Each event carries its own index, from {"n":0} to {"n":499}, so a dropped, doubled or swapped
  // one shows up at its position.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, 9u);
    EXPECT_EQ(events[i].second, "{\"n\":" + std::to_string(i) + "}");
  }
}

// setup_app is deliberately not called here, so the app has no state. A command that needs the
// state must answer with an error, and one that does not must still work.
TEST(AppDispatchWithoutState, CommandsBeforeSetupAndTestCommandsWithoutAutomation) {
  TempDir dir;
  Runtime runtime(1, 1);
  App app(runtime, dir.path(), AppServices{}, /*automation=*/false);
  auto reply = send_call(app, "get_settings", json::Value::object())->wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->json, quoted(state_not_managed_text("get_settings")));
  // The same command without state needs runs at once.
  reply = send_call(app, "set_debug_key", json::Value{{"key", "x"}})->wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  // The automation-only command does not exist in an ordinary run.
  reply = send_call(app, "qd_test_stream", json::Value::object())->wait();
  ASSERT_TRUE(reply.has_value());
  // The name is refused before any argument is read; with automation on, the same empty payload is
  // answered with the missing `count`.
  EXPECT_EQ(reply->json, quoted("Command qd_test_stream not found"));
  // The list of names has to agree with the dispatcher, which has just refused this one.
  auto names = command_names(false);
  EXPECT_EQ(std::count(names.begin(), names.end(), "qd_test_stream"), 0);
}

// Every argument type of the table, read from one payload.
TEST(AppArgsTest, EveryTypeMissingNullWrongAndGood) {
  // One key for each kind of value. "missing" is left out on purpose, and "big" is the largest
  // unsigned 64-bit number, which a reader going through a signed integer could not return.
  json::Value payload = json::Value::parse(R"({
    "s": "x", "n": null, "i": 5, "neg": -1, "f": 1.5, "b": true, "list": ["a", "b"], "bad_list": ["a", 1],
    "big": 18446744073709551615
  })");
  Args a("cmd", payload, nullptr);
  // Cuts off the common prefix, which ends at the first ": ", and keeps later ones: "invalid type:
  // null, expected a string" stays whole. It reads error(), so it is meant for failed results
  // only.
  auto reason = [](const auto& r) {
    std::string e = r.error();
    return e.substr(e.find(": ") + 2);
  };
  EXPECT_EQ(*a.text("s"), "x");
  EXPECT_EQ(reason(a.text("missing")), "command cmd missing required key missing");
  EXPECT_EQ(reason(a.text("n")), "invalid type: null, expected a string");
  // Compared in full once, so that the prefix cut off elsewhere is checked too.
  EXPECT_EQ(a.text("i").error(), "invalid args `i` for command `cmd`: invalid type: integer `5`, expected a string");

  EXPECT_TRUE(*a.boolean("b"));
  EXPECT_EQ(reason(a.boolean("missing")), "command cmd missing required key missing");
  EXPECT_EQ(reason(a.boolean("n")), "invalid type: null, expected a boolean");
  // Two layers: the read succeeds and the optional inside it is empty. Null and an absent key are
  // treated alike here, while the plain reader above refuses both.
  EXPECT_FALSE(a.opt_boolean("n")->has_value());
  EXPECT_FALSE(a.opt_boolean("missing")->has_value());
  EXPECT_EQ(**a.opt_boolean("b"), true);
  // Optional covers absence only; a value of the wrong type is still an error and is not taken as
  // absent.
  EXPECT_FALSE(a.opt_boolean("s").ok());

  EXPECT_EQ(*a.u64("i"), 5u);
  EXPECT_EQ(*a.u64("big"), 18446744073709551615ull);
  EXPECT_EQ(reason(a.u64("neg")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(reason(a.u64("f")), "invalid type: floating point `1.5`, expected u64");
  EXPECT_FALSE(a.opt_u64("n")->has_value());
  EXPECT_FALSE(a.opt_u64("missing")->has_value());
  EXPECT_EQ(reason(a.opt_u64("neg")), "invalid value: integer `-1`, expected u64");

  EXPECT_FALSE(a.opt_text("n")->has_value());
  EXPECT_EQ(**a.opt_text("s"), "x");
  EXPECT_FALSE(a.opt_text("i").ok());

  EXPECT_FALSE(a.opt_text_list("missing")->has_value());
  // The arrow goes through the result and value() through the optional; only then is the list
  // reached.
  EXPECT_EQ(a.opt_text_list("list")->value(), (std::vector<std::string>{"a", "b"}));
  // One wrong element refuses the whole list, and the next check shows that a single string is not
  // taken as a list of one.
  EXPECT_FALSE(a.opt_text_list("bad_list").ok());
  EXPECT_FALSE(a.opt_text_list("s").ok());

  // Null does not stand for default settings.
  EXPECT_EQ(reason(a.settings("n")), "invalid type: null, expected struct Settings");
  EXPECT_EQ(reason(a.channel("s")), "invalid type: string \"x\", expected a channel reference");

  // A raw payload answers every key with the bytes-payload reason, optional ones too.
  Args raw("voice", shell::Bytes{"abc"}, nullptr);
  // Has to stop the test on failure, because the next line reads through the pointer.
  ASSERT_NE(raw.bytes(), nullptr);
  EXPECT_EQ(raw.bytes()->data, "abc");
  // Contrast with opt_u64("missing") above: in a raw payload an optional key is an error and not
  // an empty value.
  EXPECT_EQ(reason(raw.opt_u64("limit")),
            "command voice expected a value for key limit but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace qd
