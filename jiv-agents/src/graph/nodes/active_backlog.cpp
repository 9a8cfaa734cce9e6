/*
 * Turns the drive's configuration and a list of territories into drain targets, plus a reason when
 * none come out. The facts come from one config table laid over defaults; each territory is then
 * filtered by those facts and by the held map and written as a JSON object, and the objects are
 * sorted by scope. The report decodes these objects again, so its typed targets pass the same
 * checks as any other decoded value. An absent interval switches everything off: no project counts
 * as enabled, no target is built and the report says drain_disabled.
 */
#include "graph/nodes/active_backlog.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include "base/json_text/strict.h"
#include "config/agents_config/agents_config.h"
#include "teams/territory/workspace.h"

namespace jiv::active_backlog {

namespace {

// A name's position is also its case number in set_field and its index in the array form, so all
// three change together. The first four are the required fields, and target_from_json counts on
// them standing first.
constexpr const char* kFields[] = {"project", "cwd",  "interval_seconds", "failure_limit", "mission",
                                   "scope",   "rung", "leadless",         "members",       "max_concurrent"};

DecodeError invalid_type(const Json& v, std::string_view expected) {
  return DecodeError{fmt::format("invalid type: {}, expected {}", json_text::found_word(v), expected)};
}

Result<std::string, DecodeError> text_field(const Json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Separates a wrong kind from a wrong size: 1.5 is an invalid type, while -1 or an integer above
// U's maximum is an invalid value.
template <class U>
Result<U, DecodeError> unsigned_field(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared in 64 bits before narrowing, so 256 for a u8 is refused instead of wrapping to 0.
    if (n > std::numeric_limits<U>::max())
      return Err(DecodeError{fmt::format("invalid value: integer `{}`, expected {}", n, expected)});
    return static_cast<U>(n);
  }
  // This test also holds for unsigned numbers, so it must follow the branch above. A number stored
  // as signed ends here even when positive.
  if (v.is_number_integer())
    return Err(DecodeError{fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), expected)});
  return Err(invalid_type(v, expected));
}

// Callers keep i below the size of kFields, since the default case takes whatever is not listed.
// After an error the target may be partly filled, and the caller drops it.
Result<void, DecodeError> set_field(ResolvedTarget& t, size_t i, const Json& v) {
  switch (i) {
    case 0: {
      JIV_ASSIGN_OR_RETURN(t.project, text_field(v));
      break;
    }
    case 1: {
      JIV_ASSIGN_OR_RETURN(t.cwd, text_field(v));
      break;
    }
    case 2: {
      JIV_ASSIGN_OR_RETURN(t.interval_seconds, unsigned_field<std::uint64_t>(v, "u64"));
      break;
    }
    case 3: {
      JIV_ASSIGN_OR_RETURN(t.failure_limit, unsigned_field<std::uint32_t>(v, "u32"));
      break;
    }
    case 4:
      // Mission is the one field that accepts null, which is how to_json writes an absent mission.
      if (v.is_null()) {
        t.mission.reset();
      } else {
        JIV_ASSIGN_OR_RETURN(t.mission, text_field(v));
      }
      break;
    case 5: {
      JIV_ASSIGN_OR_RETURN(t.scope, text_field(v));
      break;
    }
    case 6: {
      JIV_ASSIGN_OR_RETURN(t.rung, unsigned_field<std::uint8_t>(v, "u8"));
      break;
    }
    case 7:
      if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
      t.leadless = v.get<bool>();
      break;
    case 8: {
      if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
      // Collected aside, so a member that is not text leaves t.members untouched.
      std::vector<std::string> members;
      for (const auto& m : v) {
        JIV_ASSIGN_OR_RETURN(std::string s, text_field(m));
        members.push_back(std::move(s));
      }
      t.members = std::move(members);
      break;
    }
    default: {
      JIV_ASSIGN_OR_RETURN(t.max_concurrent, unsigned_field<std::uint32_t>(v, "u32"));
      break;
    }
  }
  return {};
}

std::string scope_of(const Json& target) {
  if (!target.is_object()) return "";
  auto it = target.find("scope");
  return it != target.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool ActiveBacklogFacts::is_enabled_for(const std::optional<std::string>& project) const {
  if (!interval_seconds) return false;
  // Once a table of names exists, default_enabled is not consulted: with only alpha listed, gamma
  // is off.
  if (projects) {
    if (!project) return false;
    auto it = projects->find(*project);
    return it != projects->end() && it->second;
  }
  return default_enabled;
}

ActiveBacklogFacts active_backlog_facts(const std::filesystem::path& start) {
  ActiveBacklogFacts facts;
  // Set before the lookup, so that the early return below already hands back a complete
  // configuration. default_enabled stays false, so nothing runs unless the table enables it.
  facts.interval_seconds = 300;
  facts.failure_limit = 3;
  facts.max_concurrent = 1;
  auto found = agents_config::config_lookup(start, {"active_backlog"});
  const agents_config::ConfigTable* table = found ? found->as_table() : nullptr;
  if (!table) return facts;
  if (auto it = table->find("enabled"); it != table->end()) {
    // A table of names fills projects, and any other value sets the single flag. An empty table
    // still fills projects and so enables nothing.
    if (const auto* names = it->second.as_table()) {
      std::map<std::string, bool> flags;
      for (const auto& [name, value] : *names) flags[name] = territory::coerce_affirmative(value);
      facts.projects = std::move(flags);
    } else {
      facts.default_enabled = territory::coerce_affirmative(it->second);
    }
  }
  // An interval that does not read switches the drive off rather than falling
  // back to the default: a typo must not start a drain at a period no one chose.
  if (auto it = table->find("interval"); it != table->end())
    facts.interval_seconds = agents_config::parse_duration_to_seconds(it->second);
  // Only the low 32 bits of a larger count take effect.
  auto count = [&](const char* key, std::uint32_t fallback) {
    auto it = table->find(key);
    if (it == table->end()) return fallback;
    // A value that is not an integer, or is zero or negative, gives the fallback. 4294967298 is
    // 2^32 + 2 and yields 2.
    auto n = it->second.as_integer();
    return n && *n > 0 ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)) : fallback;
  };
  facts.failure_limit = count("failure_limit", 3);
  facts.max_concurrent = count("max_concurrent", 1);
  return facts;
}

// Does not look at the interval; resolve_targets_report tests that separately.
bool ActiveBacklogFacts::any_enabled() const {
  if (!projects) return default_enabled;
  for (const auto& [name, on] : *projects)
    if (on) return true;
  return false;
}

Json ResolvedTarget::to_json() const {
  Json out = Json::object();
  out["project"] = project;
  out["cwd"] = cwd;
  out["interval_seconds"] = interval_seconds;
  out["failure_limit"] = failure_limit;
  out["mission"] = mission ? Json(*mission) : Json(nullptr);
  out["scope"] = scope;
  out["rung"] = rung;
  out["leadless"] = leadless;
  out["members"] = members;
  out["max_concurrent"] = max_concurrent;
  return out;
}

Result<ResolvedTarget, DecodeError> target_from_json(const Json& value) {
  ResolvedTarget t;
  if (value.is_object()) {
    bool seen[std::size(kFields)] = {};
    for (auto it = value.begin(); it != value.end(); ++it)
      for (size_t i = 0; i < std::size(kFields); ++i) {
        // An unknown key matches no name and falls through without an error.
        if (it.key() != kFields[i]) continue;
        if (seen[i]) return Err(DecodeError{fmt::format("duplicate field `{}`", kFields[i])});
        seen[i] = true;
        JIV_TRY(set_field(t, i, it.value()));
      }
    // Runs after all keys are read, so a bad value is reported ahead of a missing field.
    for (size_t i = 0; i < 4; ++i)
      if (!seen[i]) return Err(DecodeError{fmt::format("missing field `{}`", kFields[i])});
    return t;
  }
  if (value.is_array()) {
    // Trailing optional elements may be left off and keep the struct's defaults; the first four
    // may not.
    if (value.size() < 4 || value.size() > std::size(kFields))
      return Err(
          DecodeError{fmt::format("invalid length {}, expected struct ResolvedTarget with 10 elements", value.size())});
    for (size_t i = 0; i < value.size(); ++i) JIV_TRY(set_field(t, i, value[i]));
    return t;
  }
  return Err(invalid_type(value, "struct ResolvedTarget"));
}

void order_targets(std::vector<Json>& targets) {
  std::stable_sort(targets.begin(), targets.end(),
                   [](const Json& a, const Json& b) { return scope_of(a) < scope_of(b); });
}

DrainTargets drain_targets_json(const ActiveBacklogFacts& facts, const std::vector<Territory>& territories,
                                const std::map<std::string, std::string>& held) {
  DrainTargets out;
  if (!facts.interval_seconds) return out;
  for (const auto& t : territories) {
    // Tested before the path, so a disabled territory without a path counts as disabled only.
    if (!facts.is_enabled_for(t.project)) {
      ++out.disabled;
      continue;
    }
    if (t.project.empty() || t.cwd.empty()) {
      ++out.pathless;
      continue;
    }
    std::optional<std::string> mission;
    // Only rung 2 has a mission, its first member. At other rungs a held member is merely dropped
    // from the list below.
    if (t.rung == 2 && !t.members.empty()) mission = t.members.front();
    // A mission an operator question holds waits for its answer.
    if (mission)
      if (auto h = held.find(*mission); h != held.end()) {
        out.held.emplace_back(t.scope, h->second);
        continue;
      }
    ResolvedTarget r;
    r.project = t.project;
    r.cwd = t.cwd;
    r.interval_seconds = *facts.interval_seconds;
    r.failure_limit = facts.failure_limit;
    r.mission = mission;
    r.scope = t.scope;
    r.rung = t.rung;
    r.leadless = t.leadless;
    for (const auto& m : t.members)
      if (!held.count(m)) r.members.push_back(m);
    r.max_concurrent = facts.max_concurrent;
    out.targets.push_back(r.to_json());
  }
  order_targets(out.targets);
  return out;
}

DrainResolve resolve_targets_report(const ActiveBacklogFacts& facts,
                                    const std::variant<std::vector<Territory>, std::string>& territories,
                                    const std::map<std::string, std::string>& held) {
  DrainResolve report;
  const auto* list = std::get_if<std::vector<Territory>>(&territories);
  // Decided before the territories are known to be readable, so a report can carry both
  // drain_disabled and an error.
  if (!facts.interval_seconds || !facts.any_enabled())
    report.skip_reason = "drain_disabled";
  else if (list && list->empty())
    report.skip_reason = "no_missions";
  if (!list) {
    const std::string& error = std::get<std::string>(territories);
    // Cuts the error to 200 characters, not bytes. Continuation bytes (10xxxxxx) stay with their
    // lead byte, so 200 two-byte characters keep 400 bytes and none is split.
    size_t i = 0, chars = 0;
    while (i < error.size() && chars < 200) {
      ++i;
      while (i < error.size() && (static_cast<unsigned char>(error[i]) & 0xC0) == 0x80) ++i;
      ++chars;
    }
    report.error = error.substr(0, i);
    return report;
  }
  DrainTargets drained = drain_targets_json(facts, *list, held);
  for (const auto& obj : drained.targets) {
    auto t = target_from_json(obj);
    if (!t) {
      report.error = "active-backlog receipt unrepresentable: " + t.error().message();
      report.missions = list->size();
      return report;
    }
    report.targets.push_back(std::move(*t));
  }
  // An earlier reason wins. Otherwise a held mission outranks the counters, and the first one in
  // territory order names the question.
  if (report.targets.empty() && !report.skip_reason) {
    if (!drained.held.empty())
      report.skip_reason = "held:" + drained.held.front().second;
    else if (drained.pathless > drained.disabled)
      report.skip_reason = "no_workspace_path";
    else
      report.skip_reason = "project_disabled";
  }
  // Counts the territories given, not the targets built.
  report.missions = list->size();
  return report;
}

}  // namespace jiv::active_backlog
