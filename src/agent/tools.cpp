// The function tools a turn offers the model.
#include <mutex>

#include "agent/agent.h"

namespace qd {

namespace {

// Turns the bridge's tool catalogue into the function definitions sent to the model, and picks out
// the names of the tools that write. Catalogue entries of kind "read" or "write" are wrapped as
// function tools, and documentation search is added. While solving, that list is cut down and a
// stop tool joins it. tool_offer keeps one finished offer for each solving state behind a mutex
// and hands it out as a shared constant object, so callers can hold it without the lock.
json::Value member_or_null(const json::Value& entry, const char* key) {
  if (entry.is_object()) {
    auto it = entry.find(key);
    if (it != entry.end()) return *it;
  }
  return nullptr;
}

bool kind_is(const json::Value& entry, std::string_view kind) {
  if (!entry.is_object()) return false;
  auto it = entry.find("kind");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

json::Value function_tool(json::Value name, json::Value description, json::Value parameters) {
  return json::Value{{"type", "function"},
                     {"function",
                      {{"name", std::move(name)},
                       {"description", std::move(description)},
                       {"parameters", std::move(parameters)}}}};
}

}  // namespace

json::Value stop_solver_tool_definition() {
  return function_tool("stop_solver",
                       "Stop the running calculation (as the Stop button in QUORIN's Solver Monitor). Use only when "
                       "the user asks to stop it. Results are saved unless save_results is false.",
                       json::Value{{"type", "object"},
                                   {"properties", {{"save_results", {{"type", "boolean"}, {"default", true}}}}}});
}

std::vector<json::Value> tool_definitions(Bridge& bridge, bool solving) {
  return tool_definitions_from(tool_catalogue(bridge), solving);
}

std::vector<json::Value> tool_definitions_from(const std::vector<json::Value>& catalogue, bool solving) {
  std::vector<json::Value> defs;
  for (const auto& entry : catalogue) {
    if (!kind_is(entry, "read") && !kind_is(entry, "write")) continue;
    defs.push_back(function_tool(member_or_null(entry, "name"), member_or_null(entry, "summary"),
                                 member_or_null(entry, "parameters")));
  }
  defs.push_back(search_docs_tool_definition());
  if (!solving) return defs;

  // While solving only cloning a project still works in QUORIN.
  std::vector<json::Value> kept;
  for (auto& d : defs) {
    const json::Value& name = d["function"]["name"];
    if (name.is_string() && name.get_ref<const std::string&>() == "create_project") kept.push_back(std::move(d));
  }
  // The loop above keeps just create_project, so the search tool added to defs was dropped and has
  // to be added again.
  kept.push_back(search_docs_tool_definition());
  kept.push_back(stop_solver_tool_definition());
  return kept;
}

// Entries without a text name are left out here, though tool_definitions_from still offers them
// with a null name.
std::vector<std::string> write_tool_names(const std::vector<json::Value>& catalogue) {
  std::vector<std::string> names;
  for (const auto& entry : catalogue) {
    if (!kind_is(entry, "write")) continue;
    auto it = entry.find("name");
    if (it != entry.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

std::shared_ptr<const ToolOffer> tool_offer(const std::vector<json::Value>& catalogue, bool solving) {
  // The catalogue changes only when the bridge describes itself again, so
  // the last one and its two offers are all there is to keep.
  static std::mutex mutex;
  static std::vector<json::Value> kept;
  static std::shared_ptr<const ToolOffer> offers[2];
  std::lock_guard<std::mutex> lock(mutex);
  // The whole catalogue is compared by value. A difference drops both offers, since each was built
  // from the old one; a turn that still holds an old offer keeps it alive through its shared
  // pointer.
  if (kept != catalogue) {
    kept = catalogue;
    offers[0].reset();
    offers[1].reset();
  }
  std::shared_ptr<const ToolOffer>& offer = offers[solving ? 1 : 0];
  if (!offer) {
    auto made = std::make_shared<ToolOffer>();
    made->tools = write_tools(json::Value(tool_definitions_from(catalogue, solving)));
    // Taken from the full catalogue even while solving, so these names can include tools that the
    // offer's definitions leave out.
    made->write_names = write_tool_names(catalogue);
    offer = std::move(made);
  }
  return offer;
}

}  // namespace qd
