// The one checker of triage proposals and the `validate` verb over it.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage_cli/internal/common.h"
#include "backlog/triage_cli/triage_cli.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::triage_cli {


using namespace detail;

namespace {



// Checks a triage proposal against the backlog's entries and splits it into accepted elements and
// error texts. The validate verb loads the proposal, then the entries, and hands both to
// validate_proposal, which walks four lists in a fixed order and prints nothing itself. Its cycle
// test uses a map built from the entries' blocked_by lists and extended by each accepted edge, so
// the order of the proposed dependencies decides which edge of a loop is dropped. Refused values
// appear in the messages in a tagged notation such as Some(Number(5)), with None for an absent
// member.
std::string optional_debug(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v ? "Some(" + debug_form(*v) + ")" : "None";
}

std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

// A missing key and a value that is not an array both give an empty list without an error, so a
// wrongly shaped list is passed over in silence.
std::vector<Json> list_of(const Json& proposal, const char* key) {
  const Json* v = member(proposal, key);
  if (!v || !v->is_array()) return {};
  return std::vector<Json>(v->begin(), v->end());
}

// Entries without a text id are left out, so no proposal element can refer to them.
std::set<std::string> known_ids(const triage::Entries& entries) {
  std::set<std::string> ids;
  for (const Json& e : entries)
    if (const std::string* id = text_at(e, "id")) ids.insert(*id);
  return ids;
}

// Accepts exactly p0, p1, p2 and p3. The size test rejects "p10", and the letter must be lower
// case, so "P1" fails.
bool valid_priority(const Json* to) {
  if (!to || !to->is_string()) return false;
  const auto& t = to->get_ref<const std::string&>();
  return t.size() == 2 && t[0] == 'p' && t[1] >= '0' && t[1] <= '3';
}


}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Recurses into arrays and objects, so {"k":[true,null]} becomes Object {"k": Array [Bool(true),
// Null]}. Integers and floats alike reach the default branch.
std::string debug_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "Null";
    case Json::value_t::boolean: return fmt::format("Bool({})", v.get<bool>());
    case Json::value_t::string: return "String(" + debug_quoted(v.get_ref<const std::string&>()) + ")";
    case Json::value_t::array: {
      std::string out = "Array [";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + debug_form(v[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "Object {";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? "" : ", ") + debug_quoted(it.key()) + ": " + debug_form(it.value());
        first = false;
      }
      return out + "}";
    }
    default: return "Number(" + compact(v) + ")";
  }
}

// Maps an id to the ids it waits on. A blocked_by that is not an array gives an empty set,
// elements that are not text are skipped, and a repeated id replaces the earlier set instead of
// joining it.
DependencyMap build_dependency_map(const triage::Entries& entries) {
  DependencyMap map;
  for (const Json& e : entries) {
    const std::string* id = text_at(e, "id");
    if (!id) continue;
    std::set<std::string> blockers;
    if (const Json* b = member(e, "blocked_by"); b && b->is_array())
      for (const Json& x : *b)
        if (x.is_string()) blockers.insert(x.get<std::string>());
    map[*id] = std::move(blockers);
  }
  return map;
}

// Walks from one id through its blockers and answers whether the other is reached. If it is,
// "from" already waits on "to", and making "to" wait on "from" would close a loop. Equal ids give
// true at once, even when the map lacks them.
bool would_cycle(const DependencyMap& map, const std::string& from, const std::string& to) {
  std::vector<std::string> stack{from};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (id == to) return true;
    // Loops already present in the backlog would keep the walk going for ever without this set.
    if (!visited.insert(id).second) continue;
    if (auto it = map.find(id); it != map.end())
      for (const auto& next : it->second) stack.push_back(next);
  }
  return false;
}

// Errors come out grouped by list: dependencies, priority changes, duplicates, defer. A refused
// element costs one message and does not stop the rest, and the cleaned object has all four keys
// even when nothing was accepted.
Validation validate_proposal(const Json& proposal, const triage::Entries& entries) {
  const std::set<std::string> known = known_ids(entries);
  DependencyMap map = build_dependency_map(entries);
  Validation out;
  out.cleaned = Json::object();
  auto& errors = out.errors;

  Json deps = Json::array();
  for (const Json& d : list_of(proposal, "dependencies")) {
    if (!d.is_object()) {
      errors.push_back("dependency entry is not an object: " + compact(d));
      continue;
    }
    // The test for equal ids must come before the cycle test, which is true for equal ids and
    // would report a self-dependency as a cycle.
    const std::string* from = text_at(d, "from");
    const std::string* to = text_at(d, "to");
    if (!from || !to) {
      errors.push_back(fmt::format("dependency references unknown id(s): {} -> {}", optional_debug(d, "from"),
                                   optional_debug(d, "to")));
    } else if (!known.count(*from) || !known.count(*to)) {
      errors.push_back(fmt::format("dependency references unknown id(s): {} -> {}", *from, *to));
    } else if (*from == *to) {
      errors.push_back("self-dependency ignored: " + *from);
    } else if (would_cycle(map, *from, *to)) {
      errors.push_back(fmt::format("cycle: adding {} blocked_by {} would cycle - dropping edge", *to, *from));
    } else {
      // The accepted edge holds for the cycle test of the elements after it.
      map[*to].insert(*from);
      // A repeated edge passes too: inserting it again changes nothing in the map, and both copies
      // are kept.
      deps.push_back(d);
    }
  }

  Json prios = Json::array();
  for (const Json& p : list_of(proposal, "priority_changes")) {
    if (!p.is_object()) {
      errors.push_back("priority_change entry is not an object: " + compact(p));
      continue;
    }
    // An element with both a bad id and a bad priority is reported for its id alone.
    const std::string* id = text_at(p, "id");
    if (!id || !known.count(*id)) errors.push_back("priority_change references unknown id: " + optional_debug(p, "id"));
    else if (!valid_priority(member(p, "to")))
      errors.push_back("priority_change invalid priority: " + optional_debug(p, "to"));
    else prios.push_back(p);
  }

  Json dups = Json::array();
  for (const Json& g : list_of(proposal, "duplicates")) {
    if (!g.is_object()) {
      errors.push_back("duplicate entry is not an object: " + compact(g));
      continue;
    }
    const Json* ids = member(g, "ids");
    if (!ids || !ids->is_array() || ids->size() < 2) {
      errors.push_back("duplicate entry requires ids list with >=2 elements: " + compact(g));
      continue;
    }
    // Ids that are not text are not looked up, and repeats count towards the size, so [1,2] and
    // ["a","a"] are accepted.
    std::vector<std::string> unknown;
    for (const Json& x : *ids)
      if (x.is_string() && !known.count(x.get<std::string>())) unknown.push_back(x.get<std::string>());
    if (!unknown.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < unknown.size(); ++i) list += (i ? ", " : "") + debug_quoted(unknown[i]);
      errors.push_back("duplicate references unknown id(s): " + list + "]");
    } else {
      dups.push_back(g);
    }
  }

  Json defer = Json::array();
  for (const Json& d : list_of(proposal, "defer")) {
    if (!d.is_object()) {
      errors.push_back("defer entry is not an object: " + compact(d));
      continue;
    }
    const std::string* r = text_at(d, "reason");
    // Trimming comes before the emptiness test, so a reason made of blanks counts as missing.
    const std::string reason(r ? text::trim(*r, text::Blanks::Unicode) : std::string_view());
    const std::string* id = text_at(d, "id");
    if (!id || !known.count(*id)) {
      errors.push_back("defer references unknown id: " + optional_debug(d, "id"));
    } else if (reason.empty()) {
      errors.push_back("defer entry missing reason: " + compact(Json(*id)));
    } else {
      // Rebuilt from the id and the trimmed reason, which drops other members; the three other
      // lists keep accepted elements whole.
      Json kept = Json::object();
      kept["id"] = *id;
      kept["reason"] = reason;
      defer.push_back(std::move(kept));
    }
  }

  // The order of these assignments is the order of the printed keys, which the tests compare as
  // text.
  out.cleaned["dependencies"] = std::move(deps);
  out.cleaned["priority_changes"] = std::move(prios);
  out.cleaned["duplicates"] = std::move(dups);
  out.cleaned["defer"] = std::move(defer);
  return out;
}

// The error is a finished line for stderr. UTF-8 is tested before parsing, so bad bytes are
// reported as an unreadable file and not as invalid JSON.
Result<Json, std::string> read_proposal(const std::string& path) {
  auto body = safe_read::read_regular(path, safe_read::kRequestCap);
  if (!body) {
    if (body.error().kind == safe_read::ReadError::Kind::missing) return Err("Error: proposal file not found: " + path);
    return Err(fmt::format("Error: proposal is not readable ({}): {}", path, body.error().reason));
  }
  if (!text::valid_utf8(*body))
    return Err(fmt::format("Error: proposal is not readable ({}): stream did not contain valid UTF-8", path));
  std::string parse_error;
  auto doc = json_text::parse(*body, &parse_error);
  if (!doc) return Err(fmt::format("Error: proposal at {} is not valid JSON: {}", path, parse_error));
  return std::move(*doc);
}

// Returns 2 when the check could not run, 3 when at least one element was refused, and 0
// otherwise. The cleaned proposal is printed for 3 as well as for 0.
int run_validate(const Args& words) {
  const TriageFlags f = parse_flags(words);
  if (!f.positional) {
    err_line("Error: validate needs the path to proposal.json");
    return 2;
  }
  auto proposal = read_proposal(*f.positional);
  if (!proposal) {
    err_line(proposal.error());
    return 2;
  }
  auto entries = triage::triage_entries();
  if (!entries) {
    err_line("jiv triage: " + entries.error());
    return 2;
  }
  Validation v = validate_proposal(*proposal, *entries);
  for (const auto& e : v.errors) err_line(e);
  // The messages also go into the JSON, so a caller that reads stdout alone still sees what was
  // dropped.
  v.cleaned["validation_errors"] = v.errors;
  echo_json(v.cleaned);
  return v.errors.empty() ? 0 : 3;
}

}  // namespace jiv::backlog::triage_cli
