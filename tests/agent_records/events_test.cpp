/*
 * Pins the exact JSON text that agent_event_json gives for the events of the agent, and how
 * send_event hands such texts to an EventSink. The golden table compares whole strings, so the
 * order of keys and the absence of a key are part of the format. The second test puts a recording
 * sink in place of the page's channel and compares what arrived as one ordered list.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/events.h"
#include "changeset/changeset.h"

namespace qd {
namespace {

TEST(AgentEventJson, GoldenTexts) {
  auto set = std::make_shared<ChangeSet>();
  set->id = "cs-1";
  set->conversation_id = "c";
  set->created_at = 1;
  set->after_message = 3;
  // The preview goes in with the keys summary, b, a and is expected back as a, b, summary, because
  // json::Value sorts its keys. The operation's own summary "S" is taken from the preview.
  set->operations.push_back(proposed_operation(0, json::Value{{"summary", "S"}, {"b", 1}, {"a", 2}}));

  struct Case {
    AgentEvent event;
    const char* text;
  };
  // The event's own members keep a fixed order with type first, while the keys inside arguments
  // are sorted. An empty error text leaves the error key out, even when ok is false.
  const Case cases[] = {
      {event::Started{}, R"({"type":"started"})"},
      {event::Done{}, R"({"type":"done"})"},
      {event::ToolStarted{"call_1", "get_mesh", json::Value{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}}},
       R"({"type":"tool_started","call_id":"call_1","name":"get_mesh","arguments":{"a":{"b":null,"y":true},"z":1}})"},
      {event::ToolStarted{"c", "n", json::Value::object()}, R"({"type":"tool_started","call_id":"c","name":"n","arguments":{}})"},
      {event::ToolStarted{"c", "n", nullptr}, R"({"type":"tool_started","call_id":"c","name":"n","arguments":null})"},
      {event::ToolFinished{"c", "n", true, ""}, R"({"type":"tool_finished","call_id":"c","name":"n","ok":true})"},
      {event::ToolFinished{"c", "n", false, ""}, R"({"type":"tool_finished","call_id":"c","name":"n","ok":false})"},
      {event::ToolFinished{"c", "n", false, "Bridge said \"no\""},
       R"({"type":"tool_finished","call_id":"c","name":"n","ok":false,"error":"Bridge said \"no\""})"},
      {event::Delta{"Hel"}, R"({"type":"delta","content":"Hel"})"},
      {event::Delta{"中文\n"}, "{\"type\":\"delta\",\"content\":\"中文\\n\"}"},
      {event::MessageDone{""}, R"({"type":"message","content":""})"},
      {event::MessageDone{"All done."}, R"({"type":"message","content":"All done."})"},
      {event::Error{"The AI service failed"}, R"({"type":"error","message":"The AI service failed"})"},
      {event::ChangeSetUpdate{set},
       R"({"type":"change_set","change_set":{"id":"cs-1","conversation_id":"c","project":null,"state":"pending","operations":[{"index":0,"summary":"S","warnings":[],"reversible":true,"preview":{"a":2,"b":1,"summary":"S"},"status":"proposed"}],"created_at":1,"after_message":3}})"},
  };
  for (const auto& c : cases) {
    auto text = agent_event_json(c.event);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(*text, c.text);
  }
  // An update that holds no set cannot be written, so the result is a failure and not a text with
  // null in it.
  EXPECT_FALSE(agent_event_json(event::ChangeSetUpdate{}).ok());
}

class Recorder : public EventSink {
 public:
  void deliver(const std::string& text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

TEST(AgentEventJson, SendWritesInOrderAndDropsUnwritable) {
  Recorder sink;
  send_event(sink, event::Started{});
  send_event(sink, event::ChangeSetUpdate{});  // cannot be written: lost, nothing else happens
  send_event(sink, event::Delta{"x"});
  send_event(sink, event::Done{});
  // Four events were sent and three arrive, so a failed write neither delivers an empty text nor
  // stops the events after it.
  EXPECT_EQ(sink.texts,
            (std::vector<std::string>{R"({"type":"started"})", R"({"type":"delta","content":"x"})", R"({"type":"done"})"}));
}

}  // namespace
}  // namespace qd
