/*
 * Turns a plugin's configuration file and a hook payload into the list of producers to run.
 * load_group reads and checks one named group; entry_state derives the entry word from that group
 * or the payload; select_producers then filters the group by that word and the role. Faults in
 * required configuration fields come back as an error line, while a bad payload or optional field
 * falls back to a default. Nothing is kept between calls.
 */
#include "session/context_hooks/config.h"

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::context_hooks {

using json_text::Json;

namespace {

// Skips elements that are not strings instead of failing: ["p", 7, "q"] gives "p" and "q". The
// result can thus be empty for an array that was not.
std::vector<std::string> strings_of(const Json& array) {
  std::vector<std::string> out;
  for (const auto& v : array)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Keeps absent and empty apart, which select_producers depends on: a value that is not an array
// counts as absent and restricts nothing, while an empty array is a list that matches nothing.
std::optional<std::vector<std::string>> optional_strings(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  return strings_of(*it);
}

// There is no conversion: a `deliver` of "no" is a string, so the fallback applies.
bool bool_or(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The pointer leads into `obj` and is good only while that value lives unchanged. Null covers a
// non-object, a missing key and a value of another type alike.
const Json* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &*it : nullptr;
}

// Stops at the first fault, and one bad producer fails the whole group. A group that is not an
// object already fails at `harness`, so the later lookups work on an object.
Result<Group, std::string> parse_group(const Json& g) {
  Group out;
  const Json* harness = string_member(g, "harness");
  if (!harness) return Err(std::string("missing `harness`"));
  out.harness = harness->get<std::string>();
  const Json* event = string_member(g, "event");
  if (!event) return Err(std::string("missing `event`"));
  out.event = event->get<std::string>();
  auto producers = g.find("producers");
  if (producers == g.end() || !producers->is_array()) return Err(std::string("missing `producers` array"));
  std::size_t index = 0;
  for (const auto& p : *producers) {
    const Json* id = string_member(p, "id");
    // The zero-based position stands in for the name until the id is known; later messages use the
    // id.
    if (!id) return Err("producer " + std::to_string(index) + ": missing `id`");
    Producer pr;
    pr.id = id->get<std::string>();
    auto argv = p.find("argv");
    if (argv == p.end() || !argv->is_array()) return Err("producer `" + pr.id + "`: missing `argv`");
    pr.argv = strings_of(*argv);
    // Tested after the non-strings are dropped, so [1, 2] is refused here too and each accepted
    // producer has at least a program word.
    if (pr.argv.empty()) return Err("producer `" + pr.id + "`: empty `argv`");
    pr.sources = optional_strings(p, "sources");
    pr.audience = optional_strings(p, "audience");
    pr.deliver = bool_or(p, "deliver", true);
    pr.warning = bool_or(p, "warning", false);
    out.producers.push_back(std::move(pr));
    ++index;
  }
  if (const Json* entry = string_member(g, "entry")) out.entry = entry->get<std::string>();
  return out;
}

}  // namespace

std::string_view role_word(owner_ladder::Role role) {
  switch (role) {
    case owner_ladder::Role::Worker:
      return "worker";
    case owner_ladder::Role::Lead:
      return "lead";
    case owner_ladder::Role::Other:
      break;
  }
  return "user";
}

std::filesystem::path config_path(const std::filesystem::path& plugin_root) {
  return plugin_root / "hooks" / "context-hooks.json";
}

Result<Group, std::string> load_group(const std::filesystem::path& plugin_root, const std::string& name) {
  const std::filesystem::path path = config_path(plugin_root);
  const std::string prefix = "context-run: " + path.string() + ": ";
  auto text = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!text) return Err(prefix + text.error().reason);
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return Err(prefix + error);
  // `end()` is only a placeholder when the document is not an object; the next condition tests for
  // that first, before the iterator is used.
  auto groups = doc->is_object() ? doc->find("groups") : doc->end();
  if (!doc->is_object() || groups == doc->end() || !groups->is_object()) return Err(prefix + "no `groups` object");
  auto group = groups->find(name);
  if (group == groups->end()) return Err(prefix + "unknown group `" + name + "`");
  auto parsed = parse_group(*group);
  if (!parsed) return Err(prefix + "group `" + name + "`: " + parsed.error());
  return std::move(*parsed);
}

// A payload that does not parse becomes null, which string_member treats as having no members, so
// callers need no error path.
Json parse_payload(std::string_view payload) {
  auto v = json_text::parse(payload, nullptr, json_text::Decoding::replace);
  return v ? std::move(*v) : Json();
}

std::string payload_session_id(const Json& payload) {
  const Json* id = string_member(payload, "session_id");
  return id ? std::string(text::trim(id->get_ref<const std::string&>(), text::Blanks::Unicode)) : std::string();
}

// A group's `entry` wins even when it is not a known word: "nonsense" gives "startup" without a
// look at the payload.
std::string entry_state(const Group& group, const Json& payload) {
  std::string raw = "startup";
  if (group.entry) {
    raw = *group.entry;
  } else {
    if (const Json* source = string_member(payload, "source")) raw = source->get<std::string>();
  }
  // Case and hyphens are levelled before the aliases are compared, so "Post-Compact" becomes
  // "post-compact", then "post_compact".
  std::string state = text::unicode_lower(raw);
  for (char& c : state)
    if (c == '-') c = '_';
  if (state == "compact" || state == "postcompact") state = "post_compact";
  if (state == "clear" || state == "startup" || state == "resume" || state == "post_compact") return state;
  return "startup";
}

// Both filters must pass. Sources are compared exactly with the normalised entry, so "Resume" in
// the file does not match "resume"; audience words go through parse_role, which accepts " LEAD ".
std::vector<Producer> select_producers(const Group& group, std::string_view entry, owner_ladder::Role role) {
  std::vector<Producer> out;
  for (const auto& p : group.producers) {
    bool source_ok = !p.sources;
    if (p.sources)
      for (const auto& s : *p.sources) source_ok = source_ok || s == entry;
    bool audience_ok = !p.audience;
    if (p.audience)
      for (const auto& a : *p.audience) audience_ok = audience_ok || owner_ladder::parse_role(a) == role;
    if (source_ok && audience_ok) out.push_back(p);
  }
  return out;
}

}  // namespace jiv::context_hooks
