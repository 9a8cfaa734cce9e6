/*
 * Dispatches a triage command line to the function for its verb and returns that function's int as
 * the exit code. The two verbs worked out here, rank and projects, follow one path: scan their own
 * flags, load the backlog entries, build a JSON object and print it with echo_json. Printing comes
 * last, after each check that can fail, so a failing run reports through err_line, returns 2 and
 * leaves stdout empty. The functions share no state; what a verb needs reaches it through its word
 * list, standard input, or the files it reads.
 */
#include "backlog/triage_cli/internal/common.h"
#include "backlog/triage_cli/triage_cli.h"

#include <cstdio>
#include <map>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/triage/copeland.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::triage_cli {


using namespace detail;

namespace {



}  // namespace

TriageFlags parse_flags(const Args& words) {
  TriageFlags f;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-A" || w == "--all") f.all = true;
    else if (w == "--deep") f.deep = true;
    else if (w == "--project" || w == "--roadmap-id") {
      auto& field = w == "--project" ? f.project : f.roadmap_id;
      // A flag with no word after it clears any earlier value and stops the scan, so "--project a
      // --project" ends with no project. Otherwise the next word is taken whatever it looks like:
      // "--project --deep" sets the project to "--deep" and leaves deep false.
      if (i + 1 >= words.size()) {
        field.reset();
        break;
      }
      field = words[++i];
    } else if (!w.empty() && w[0] == '-') continue;
    else f.positional = w;
  }
  return f;
}

void echo_json(const Json& value) {
  std::string text;
  try {
    text = json_text::indented_dumps(value, 2, false);
  } catch (const nlohmann::json::exception&) {
    // A value that cannot be serialized, such as a string with invalid UTF-8, prints as a bare
    // newline instead of letting the exception leave the verb.
    text.clear();
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string value_brief(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  try {
    return json_text::compact_dumps(value, false);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

int run(const Args& words) {
  if (words.empty()) {
    err_line(kUsage);
    return 2;
  }
  const std::string& verb = words[0];
  const Args rest(words.begin() + 1, words.end());
  if (verb == "help" || verb == "-h" || verb == "--help") {
    std::string out = std::string(kUsage) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (verb == "context") return run_context(rest);
  if (verb == "propose") return run_propose(rest);
  if (verb == "rank") return run_rank(rest);
  if (verb == "consistency") return run_consistency(rest);
  if (verb == "validate") return run_validate(rest);
  if (verb == "apply") return run_apply(rest);
  if (verb == "projects") return run_projects(rest);
  err_line(kUsage);
  return 2;
}

int run_rank(const Args& words) {
  std::optional<std::string> path;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--verdicts") {
      if (i + 1 >= words.size()) {
        // As in parse_flags, a trailing flag drops the earlier file too, and the verdicts then
        // come from standard input.
        path.reset();
        break;
      }
      path = words[++i];
    }
  std::string text;
  if (path) {
    auto body = safe_read::read_regular(*path, safe_read::kRequestCap);
    if (!body) {
      err_line(fmt::format("Error: verdicts unreadable ({})", body.error().reason));
      return 2;
    }
    text = std::move(*body);
  } else {
    auto body = safe_read::read_request("could not be read");
    if (!body) {
      err_line(fmt::format("Error: verdicts unreadable ({})", body.error()));
      return 2;
    }
    text = std::move(*body);
  }
  // Checked before parsing so that bad bytes are reported as an unreadable input rather than as a
  // JSON syntax error.
  if (!text::valid_utf8(text)) {
    err_line("Error: verdicts unreadable (stream did not contain valid UTF-8)");
    return 2;
  }
  std::string parse_error;
  auto doc = json_text::parse(text, &parse_error);
  if (!doc) {
    err_line(fmt::format("Error: verdicts are not valid JSON: {}", parse_error));
    return 2;
  }
  std::vector<Json> verdicts;
  if (doc->is_array()) {
    verdicts.assign(doc->begin(), doc->end());
  } else if (doc->is_object()) {
    // An object without a "verdicts" array is accepted as an empty list and prints an empty order;
    // only a scalar or null document is refused below.
    if (auto it = doc->find("verdicts"); it != doc->end() && it->is_array()) verdicts.assign(it->begin(), it->end());
  } else {
    err_line("Error: verdicts must be a JSON list of {winner, loser}");
    return 2;
  }
  auto entries = triage::triage_entries();
  if (!entries) {
    err_line("jiv triage: " + entries.error());
    return 2;
  }
  // The pointers refer to elements of *entries, which must stay alive and unmodified until the
  // titles are filled in. If two rows share an id, the later one wins.
  std::unordered_map<std::string, const Json*> index;
  for (const Json& row : *entries)
    if (auto it = row.find("id"); row.is_object() && it != row.end() && it->is_string())
      index[it->get<std::string>()] = &row;
  std::vector<std::string> ids;
  // Ids missing from the backlog are dropped here, which is what makes index.at in the next loop
  // unable to throw. An id named by several verdicts is pushed each time; its tie break is then
  // rebuilt with the same value.
  auto named = [&](const Json& v, const char* side) {
    auto it = v.find(side);
    if (it != v.end() && it->is_string() && index.count(it->get<std::string>())) ids.push_back(it->get<std::string>());
  };
  for (const Json& v : verdicts)
    if (v.is_object()) {
      named(v, "winner");
      named(v, "loser");
    }
  triage::TieBreaks ties;
  for (const auto& id : ids) {
    const Json& row = *index.at(id);
    triage::TieBreak t;
    auto p = row.find("priority");
    t.priority_rank = p == row.end() ? 2 : triage::priority_rank(*p);
    if (auto c = row.find("created_at"); c != row.end() && c->is_string()) t.created = c->get<std::string>();
    ties[id] = std::move(t);
  }
  std::vector<Json> order = triage::copeland_rank(ids, verdicts, ties);
  for (Json& r : order) {
    // Relies on copeland_rank returning ids it was given, since at throws for an unknown one.
    const Json& row = *index.at(r["id"].get<std::string>());
    auto t = row.find("title");
    r["title"] = t == row.end() ? Json(nullptr) : *t;
  }
  Json out = Json::object();
  out["order"] = std::move(order);
  echo_json(out);
  return 0;
}

int run_projects(const Args& words) {
  std::optional<std::string> roadmap;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--roadmap-id") {
      if (i + 1 >= words.size()) {
        roadmap.reset();
        break;
      }
      roadmap = words[++i];
    }
  auto entries = triage::triage_entries();
  if (!entries) {
    err_line("jiv triage: " + entries.error());
    return 2;
  }
  // An ordered map, so the projects are listed by name in byte order: "Alpha" comes before "zeta".
  std::map<std::string, int64_t> counts;
  for (const Json& e : *entries) {
    if (!e.is_object()) continue;
    // A given roadmap id counts even when empty here, unlike the candidate filter.
    if (roadmap) {
      auto r = e.find("roadmap_id");
      // A row without a text roadmap_id never matches, so an empty id given on the command line
      // selects rows whose field is an empty string, not rows lacking it.
      if (r == e.end() || !r->is_string() || r->get_ref<const std::string&>() != *roadmap) continue;
    }
    if (!triage::is_pending(e)) continue;
    auto p = e.find("project");
    if (p == e.end() || !p->is_string()) continue;
    ++counts[p->get<std::string>()];
  }
  Json list = Json::array();
  for (const auto& [name, n] : counts) {
    Json r = Json::object();
    r["name"] = name;
    r["pending_count"] = n;
    list.push_back(std::move(r));
  }
  Json out = Json::object();
  out["projects"] = std::move(list);
  echo_json(out);
  return 0;
}

}  // namespace jiv::backlog::triage_cli
