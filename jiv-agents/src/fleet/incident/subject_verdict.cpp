/*
 * Decides whether a scope is held for one subject by laying targeted halts over the global
 * breaker. Each targeted record sits in its own JSON file, whose name encodes the session or
 * territory it is for. The global verdict comes first; if it leaves the scope open, the targeted
 * records are tried in filename order and the first that applies decides. A listing or a match
 * that fails gives Unavailable, not Clear. Callers with several scopes to ask can read the records
 * once and reuse them.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "board/scope/scope.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"
#include "base/text/text.h"

namespace jiv::fleet_incident {
namespace fs = std::filesystem;

namespace {

// target_path writes these prefixes and target_from_path recognises them. Changing one would leave
// existing files unrecognised, and their halts would be skipped.
constexpr std::string_view kSessionFile = "session-";
constexpr std::string_view kTerritoryFile = "territory-";

std::string shown_value(std::string_view s) { return text::debug_quoted(s); }

}  // namespace

fs::path targets_dir(const paths::AgentsHome& home) { return home.path() / "fleet-stop.d"; }

// The list leaves out the slash, so a value stays one path component, and the plus, which stands
// for a comma in filenames. Plain ranges keep the test independent of the locale.
bool safe_target_value(std::string_view value) {
  if (value.empty()) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' || c == '-' ||
           c == '.' || c == '_';
  });
}

// For example, "territory:web,api" becomes fleet-stop.d/territory-web+api.json. The first colon
// splits kind from value; a second one would land in the value and be refused.
Result<fs::path, std::string> target_path(const paths::AgentsHome& home, const std::string& target) {
  const auto colon = target.find(':');
  if (colon == std::string::npos) return Err("invalid target " + shown_value(target));
  const std::string kind = target.substr(0, colon), value = target.substr(colon + 1);
  // The value is checked first: no unsafe text ever reaches a path.
  if (!safe_target_value(value)) return Err("unsafe target value " + shown_value(value));
  std::string name;
  if (kind == "session") {
    name = std::string(kSessionFile) + value + ".json";
  } else if (kind == "territory") {
    std::string joined = value;
    std::replace(joined.begin(), joined.end(), ',', '+');
    name = std::string(kTerritoryFile) + joined + ".json";
  } else {
    return Err("unknown target kind " + shown_value(kind));
  }
  return targets_dir(home) / name;
}

// The inverse of target_path. It gives nullopt for a name that encodes no target, and the verdict
// then skips that file.
std::optional<std::string> target_from_path(const fs::path& path) {
  const std::string name = path.filename().string();
  // The size is tested before the subtraction, which would wrap round on a shorter name.
  if (!text::valid_utf8(name) || name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return std::nullopt;
  const std::string stem = name.substr(0, name.size() - 5);
  std::string kind, value;
  if (stem.rfind(kSessionFile, 0) == 0) {
    kind = "session";
    value = stem.substr(kSessionFile.size());
  } else if (stem.rfind(kTerritoryFile, 0) == 0) {
    kind = "territory";
    value = stem.substr(kTerritoryFile.size());
    std::replace(value.begin(), value.end(), '+', ',');
  } else {
    return std::nullopt;
  }
  if (!safe_target_value(value)) return std::nullopt;
  return kind + ":" + value;
}

// A missing directory means no targets. Any other listing failure drops what was gathered and
// returns one entry under the directory's own path.
std::vector<std::pair<fs::path, Verdict>> targeted_records(const paths::AgentsHome& home) {
  const fs::path dir = targets_dir(home);
  using Pairs = std::vector<std::pair<fs::path, Verdict>>;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Pairs{{dir, Unavailable{"unreadable target directory: " + ec.message()}}};
  }
  std::vector<fs::path> kept;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Links are not followed, so a symlink to a record is not a regular file and is left out.
    const auto status = it->symlink_status(type_ec);
    if (type_ec) return Pairs{{dir, Unavailable{"unreadable target entry: " + type_ec.message()}}};
    if (fs::is_regular_file(status) && it->path().extension() == ".json") kept.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one, so the loop stops quietly and the
  // error is caught here.
  if (ec) return Pairs{{dir, Unavailable{"unreadable target directory: " + ec.message()}}};
  // Directory order is unspecified; sorting makes the deciding record the same each time.
  std::sort(kept.begin(), kept.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  Pairs out;
  for (auto& p : kept) {
    Verdict v = read_at(p);
    out.emplace_back(std::move(p), std::move(v));
  }
  return out;
}

Result<bool, std::string> target_matches(const std::string& target, const Subject& s) {
  const auto colon = target.find(':');
  if (colon == std::string::npos) return Err("invalid target " + shown_value(target));
  const std::string kind = target.substr(0, colon), value = target.substr(colon + 1);
  if (kind == "session") return std::find(s.session_ids.begin(), s.session_ids.end(), value) != s.session_ids.end();
  if (kind != "territory") return Err("unknown target kind " + shown_value(kind));
  // The subject's own territory is compared first, which spares loading the graph.
  if (s.territory && territory::canonical_scope(*s.territory) == value) return true;
  // Without a node only the subject's own territory can match; the bare
  // directory never does.
  if (!s.node) return false;
  auto entries = territory::graph_entries();
  if (!entries) return Err(entries.error());
  const territory::ProjectMap projects = org_board::scope::project_map(s.cwd);
  auto ids = territory::compile_scope_ids(value, *entries, projects);
  if (!ids) return Err("territory scope " + shown_value(value) + ": " + ids.error());
  return ids->count(*s.node) > 0;
}

// Without explicit holds a session halt covers loops, and a territory halt spawns and loops.
Result<std::vector<std::string>, std::string> target_holds(const std::string& target,
                                                           const std::optional<std::vector<std::string>>& holds) {
  const bool session = target.rfind("session:", 0) == 0;
  if (!holds) return session ? std::vector<std::string>{"loops"} : std::vector<std::string>{"spawns", "loops"};
  const auto has = [&](const char* s) { return std::find(holds->begin(), holds->end(), s) != holds->end(); };
  if (has("tests") || has("merges"))
    return Err(std::string("tests and merges are machine doors; a targeted halt holds spawns or loops"));
  if (session && has("spawns"))
    return Err(std::string("a session halt holds its loop; hold dispatch with --territory or no target"));
  return *holds;
}

Records read_records(const paths::AgentsHome& home) {
  Records out{read_at(fleet_stop_path(home)), {}};
  // Read whole even under a global stop: one read serves every scope asked.
  out.targeted = targeted_records(home);
  return out;
}

Verdict verdict_for_subject_in(const Records& records, const std::string& scope, const Subject& subject) {
  // A copy, since the caller may ask the same records about other scopes.
  Verdict global = records.global;
  if (std::holds_alternative<Unavailable>(global)) return global;
  if (auto* s = std::get_if<Stopped>(&global)) {
    if (s->record.holds_scope(scope)) return global;
    // The stop does not cover this scope, so it turns into Clear but keeps its record for the
    // caller to show.
    global = Clear{std::move(s->record)};
  }
  for (const auto& [path, v] : records.targeted) {
    // Only record files are listed; any other path is the directory itself, whose listing failed.
    if (path.extension() != ".json") return v;
    const auto named = target_from_path(path);
    if (!named) continue;
    if (std::holds_alternative<Clear>(v)) continue;
    if (auto* s = std::get_if<Stopped>(&v)) {
      const bool own = s->record.target == *named;
      // Tested before the match, so a graph that fails to load cannot block a scope this record
      // leaves open.
      if (own && !s->record.holds_scope(scope)) continue;
      auto m = target_matches(*named, subject);
      if (!m) return Unavailable{m.error()};
      if (!*m) continue;
      if (own) return v;
      // A record whose target disagrees with its filename blocks the subject the filename names,
      // whatever scopes it holds.
      return Unavailable{"target record " + path.string() + " does not match its filename"};
    }
    const auto& u = std::get<Unavailable>(v);
    // An unreadable record still has its filename, so it blocks only the subjects that name
    // matches.
    auto m = target_matches(*named, subject);
    if (!m) return Unavailable{u.error + "; " + m.error()};
    if (*m) return v;
  }
  return global;
}

Verdict verdict_for_subject_at(const paths::AgentsHome& home, const std::string& scope, const Subject& subject) {
  // The targets are read only when the global breaker leaves the scope open.
  Verdict global = read_at(fleet_stop_path(home));
  if (std::holds_alternative<Unavailable>(global)) return global;
  if (auto* s = std::get_if<Stopped>(&global); s && s->record.holds_scope(scope)) return global;
  return verdict_for_subject_in(Records{std::move(global), targeted_records(home)}, scope, subject);
}

Verdict verdict_for_subject(const std::string& scope, const Subject& subject) {
  auto home = paths::AgentsHome::from_env_opt();
  // Without an agents home there are no targets to look up, so the plain scoped verdict answers.
  if (!home) return verdict_for(scope);
  return verdict_for_subject_at(*home, scope, subject);
}

}  // namespace jiv::fleet_incident
