/*
 * Prepares what a Codex thread is started with and allowed to write. parse_harness_args walks the
 * arguments and hands each key=value to set_pair, which stores the value typed by toml_value
 * through to_json. The other two functions work on JSON alone: one returns a widened copy of a
 * sandbox policy, the other changes the spawn parameters in place.
 */
#include "drivers/codex/codex_thread_args.h"

#include "os/env/env.h"

#include <algorithm>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "drivers/claude/launch_text.h"

namespace jiv::codex_thread {

namespace {

namespace ac = agents_config;

// Converts recursively and gives up as a whole: one element that can't be converted makes the
// entire array or table yield nothing, so no partial value gets out. A datetime becomes its text,
// as JSON has no such type.
std::optional<Json> to_json(const ac::ConfigValue& v) {
  if (const auto* s = v.as_string()) return Json(*s);
  if (auto i = v.as_integer()) return Json(*i);
  if (auto f = v.as_float()) return Json(*f);
  if (auto b = v.as_bool()) return Json(*b);
  if (const auto* d = v.as_datetime()) return Json(d->text);
  if (const auto* a = v.as_array()) {
    Json out = Json::array();
    for (const auto& e : *a) {
      auto j = to_json(e);
      if (!j) return std::nullopt;
      out.push_back(std::move(*j));
    }
    return out;
  }
  if (const auto* t = v.as_table()) {
    Json out = Json::object();
    for (const auto& [k, e] : *t) {
      auto j = to_json(e);
      if (!j) return std::nullopt;
      out[k] = std::move(*j);
    }
    return out;
  }
  return std::nullopt;
}

// Splits at the first '=', so "a=b=c" sets key "a" from the text "b=c". A dotted key stays one
// flat key.
Result<void, std::string> set_pair(HarnessCarry& carry, const std::string& pair) {
  auto eq = pair.find('=');
  if (eq == std::string::npos) return Err("config value " + text::debug_quoted(pair) + " is not key=value");
  carry.config[pair.substr(0, eq)] = toml_value(pair.substr(eq + 1));
  return {};
}

}  // namespace

// Puts the text behind "v = " to get a one-key document the TOML parser accepts. `1.5` comes back
// as a number, while `o3` is no TOML value and stays the string "o3".
Json toml_value(const std::string& value) {
  auto doc = ac::parse_document("v = " + value);
  if (doc)
    if (const ac::ConfigValue* v = doc->get("v"))
      if (auto j = to_json(*v)) return std::move(*j);
  return Json(value);
}

Result<HarnessCarry, std::string> parse_harness_args(const std::vector<std::string>& args) {
  HarnessCarry carry;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // In "--config=model=o3" the first '=' ends the flag, leaving "model=o3" as the pair. An
    // argument with another prefix, "-c=k=v" included, falls through to the refusal at the end.
    if (auto eq = a.find('='); eq != std::string::npos) {
      const std::string prefix = a.substr(0, eq), rest = a.substr(eq + 1);
      if (prefix == "--add-dir") {
        carry.add_dirs.push_back(rest);
        continue;
      }
      if (prefix == "--config") {
        JIV_TRY(set_pair(carry, rest));
        continue;
      }
    }
    if (a == "-c" || a == "--config") {
      if (i + 1 >= args.size()) return Err("config flag " + a + " arrives with no key=value pair");
      // The next argument is consumed whatever it looks like, and the index moves past it so that
      // it isn't read as a flag.
      JIV_TRY(set_pair(carry, args[++i]));
      continue;
    }
    if (a == "--add-dir") {
      if (i + 1 >= args.size()) return Err(std::string("--add-dir arrives with no directory"));
      carry.add_dirs.push_back(args[++i]);
      continue;
    }
    return Err("harness token " + text::debug_quoted(a) +
               " is not one the codex thread lane carries (-c/--config key=value, --add-dir dir); the spawn front "
               "door owns the -- fence and should have routed it to the pane");
  }
  return carry;
}

// Strings already in "writableRoots" come first in their order and other entries are dropped. A
// policy that isn't an object, such as null, starts from an empty one. Assigning to a key that
// exists keeps its place in the ordered object.
Json sandbox_policy_with_roots(const Json& policy, const std::vector<std::string>& roots) {
  Json out = policy.is_object() ? policy : Json::object();
  std::vector<std::string> list;
  if (auto it = out.find("writableRoots"); it != out.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) list.push_back(e.get<std::string>());
  for (const auto& r : roots)
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
  out["writableRoots"] = list;
  out["networkAccess"] = true;
  return out;
}

void attach_codex_thread_state_dirs(Json& params) {
  std::vector<std::string> dirs = claude_ask::state_dirs_from_env();
  // An "add_dir" that is empty or not a string is passed over here but stays in `params`.
  if (auto it = params.find("add_dir");
      it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    dirs.insert(dirs.begin(), it->get<std::string>());
  // Returning early keeps a "state_dirs" the caller had set; with at least one directory the list
  // is replaced, not extended.
  if (dirs.empty()) return;
  Json list = Json::array();
  for (auto& d : dirs) list.push_back(std::move(d));
  params["state_dirs"] = std::move(list);
}

}  // namespace jiv::codex_thread
