/*
 * Turns the JSON text of a re-entry plan into a ReentryVerdict, or into a message saying why it
 * cannot be used, and builds the command line to spawn from it. The reading checks the resolved
 * mark, the argv and the env in that order and returns at the first fault, so a caller never gets
 * a half-filled verdict. prefixed_argv relies on those checks, as it places the stored words
 * behind `env` without looking at them again.
 */
#include "mux/agents/reentry_verdict.h"

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::mux_agents::spawn_journal {

// The empty test must come first because name[0] is read next. Digits are allowed just after the
// first character: "A1_" passes, "1A" does not.
bool assignable_env_name(std::string_view name) {
  if (name.empty() || !(name[0] == '_' || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  for (char c : name)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Result<ReentryVerdict, std::string> ReentryVerdict::from_plan_json(std::string_view text) {
  std::string error;
  const auto parsed = json_text::parse(text, &error);
  if (!parsed) return Err("malformed re-entry verdict: " + error);
  const json_text::Json& doc = *parsed;
  // The key is looked for before it is indexed, since a const document must not be indexed by a
  // missing key. Just the JSON value true passes; the string "yes" does not.
  if (!doc.is_object() || !doc.contains("resolved") || doc["resolved"] != true)
    return Err(std::string("re-entry verdict is not resolved"));
  ReentryVerdict v;
  const auto argv = doc.find("argv");
  if (argv == doc.end() || !argv->is_array()) return Err(std::string("re-entry verdict carries no argv"));
  for (const auto& w : *argv) {
    if (!w.is_string()) return Err(std::string("re-entry verdict carries no argv"));
    v.argv.push_back(w.get<std::string>());
  }
  if (v.argv.empty()) return Err(std::string("re-entry verdict carries an empty argv"));
  // An env that is not an object counts as none, while one bad entry inside an object refuses the
  // whole plan.
  if (const auto env = doc.find("env"); env != doc.end() && env->is_object()) {
    for (const auto& [name, value] : env->items()) {
      if (!value.is_string())
        return Err("re-entry verdict carries a malformed env: env value for " + name + " is not a string");
      // The assignments reach `env` as words of its argv; a name that is no plain
      // variable name could be taken for an option or a command, so it is refused.
      if (!assignable_env_name(name))
        return Err("re-entry verdict carries a malformed env: env name " + name + " is not a variable name");
      v.env.push_back(name + "=" + value.get<std::string>());
    }
  }
  // This key is optional: a wrong type or an empty string leaves the directory unset and does not
  // refuse the plan.
  if (const auto dir = doc.find("claude_config_dir");
      dir != doc.end() && dir->is_string() && !dir->get<std::string>().empty())
    v.claude_config_dir = dir->get<std::string>();
  return v;
}

std::vector<std::string> ReentryVerdict::prefixed_argv() const {
  if (env.empty()) return argv;
  std::vector<std::string> out = {"env"};
  out.insert(out.end(), env.begin(), env.end());
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace jiv::mux_agents::spawn_journal
