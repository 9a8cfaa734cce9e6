/*
 * Removes content from OTLP JSON in place, before it is stored. sanitize walks arrays and objects
 * and hands each named value to sanitize_attribute, which masks it or calls sanitize again to go
 * deeper, so nested lists are reached through this mutual recursion. The value of tool_parameters
 * is JSON inside a string and is parsed, filtered and written back as text.
 */
#include <algorithm>

#include "telemetry/otel_ingest/ingest.h"

namespace jiv::otel_ingest {

// Entries must be in the form content_key returns, because the lookup is an exact comparison: an
// entry "user_prompt" would never match.
const std::vector<std::string_view> kRedactedNames = {
    "body",         "diff",          "error",         "prompt",          "stdout",
    "stderr",       "bodyref",       "command",       "content",         "message",
    "response",     "toolinput",     "prompttext",    "userprompt",      "newcontext",
    "stacktrace",   "fullcommand",   "bashcommand",   "errormessage",    "toolparameters",
    "systemreminders", "hookdefinitions", "usersystemprompt", "processcommandline", "processcommandargs",
    "systempromptpreview", "responsemodeloutput", "managedsettingssettings",
};

const std::vector<std::string_view> kToolParameterKeep = {
    "timeout", "skill_name", "git_branch", "mcp_tool_name", "subagent_type", "git_commit_id", "mcp_server_name",
};

namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The text a tool_parameters value carries: its string "stringValue", else itself.
const std::string* carried_text(const Json& v) {
  if (v.is_object()) {
    auto it = v.find("stringValue");
    if (it != v.end() && it->is_string()) return &it->get_ref<const std::string&>();
    return nullptr;
  }
  if (v.is_string()) return &v.get_ref<const std::string&>();
  return nullptr;
}

// The tool_parameters case: only the allowed members keep their values. False
// when the value carries no text holding a JSON object.
bool sanitize_tool_parameters(Json& v) {
  const std::string* text = carried_text(v);
  if (!text) return false;
  auto parsed = json_text::parse(*text);
  if (!parsed || !parsed->is_object()) return false;
  for (auto& [name, member] : parsed->items()) {
    // Allowed members are still walked, so a "message" inside an allowed object is masked.
    if (listed(kToolParameterKeep, name))
      sanitize(member);
    else
      mask(member);
  }
  // The text is written back in compact form even when nothing was masked, so its spacing may
  // change.
  std::string rewritten = compact(*parsed);
  if (v.is_object() && v.contains("stringValue")) {
    Json wrapped = Json::object();
    wrapped["stringValue"] = std::move(rewritten);
    v = std::move(wrapped);
  } else {
    v = std::move(rewritten);
  }
  return true;
}

}  // namespace

std::string content_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

void mask(Json& v) {
  // The wrapper is rebuilt, which drops its other members: {"stringValue":7,"other":1} becomes
  // {"stringValue":"<REDACTED>"}.
  if (v.is_object() && v.contains("stringValue")) {
    Json wrapped = Json::object();
    wrapped["stringValue"] = kRedacted;
    v = std::move(wrapped);
    return;
  }
  v = kRedacted;
}

void sanitize_attribute(std::string_view name, Json& v) {
  // Comes before the name list, which also contains "toolparameters". When the text is no JSON
  // object this returns false, and the list then masks the value whole.
  if (name == "tool_parameters" && sanitize_tool_parameters(v)) return;
  if (listed(kRedactedNames, content_key(name)))
    mask(v);
  else
    sanitize(v);
}

void sanitize(Json& v) {
  if (v.is_array()) {
    for (auto& e : v) sanitize(e);
    return;
  }
  if (!v.is_object()) return;
  auto key = v.find("key");
  // With a string "key" the object is one attribute and is judged by that key's text; otherwise
  // each member is judged by its own name.
  if (key != v.end() && key->is_string()) {
    auto value = v.find("value");
    if (value != v.end()) sanitize_attribute(key->get_ref<const std::string&>(), *value);
    return;
  }
  for (auto& [name, member] : v.items()) sanitize_attribute(name, member);
}

}  // namespace jiv::otel_ingest
