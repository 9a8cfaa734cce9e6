/*
 * Answers who leads a team scope, and rewrites the shape or the term in its manifest. The read
 * side loads the registry, picks a row by scope or by session and lets `with_manifest` fill in the
 * manifest's half; a gap becomes a reason inside the answer instead of a failure. The write side
 * parses its flags, runs its guards and then hands the change to the manifest setters. The term
 * mode stamps the lead clock and journals the event after the rewrite, so neither records a change
 * that was refused.
 */
#include "teams/lead_state/lead_verbs.h"

#include <map>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "drivers/claude/claude_drive.h"
#include "home/paths/paths.h"
#include "lead/termination/lead_termination.h"
#include "loops/lead/territory.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/row_verdict.h"
#include "registry/state/decode.h"
#include "teams/lead_state/lead_state.h"
#include "teams/names/team_clock.h"

namespace jiv::lead_state {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// 16 shifted left by 20 bits is 16,777,216 bytes (16 MiB), the limit passed to the manifest read
// in `run_lead_term`.
constexpr std::size_t kTermManifestCap = std::size_t{16} << 20;

fs::path current_dir() {
  std::error_code ec;
  // The `error_code` overload does not throw when the working directory has been deleted; "." then
  // stands in for it.
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// Failed, exited and dead rows never hold a team; an orphan only while its
// process may still be there.
bool terminal(const state::RegistryEntry& row) {
  using S = state::AgentStatus;
  if (row.status == S::Failed || row.status == S::Exited || row.status == S::PermanentDead) return true;
  return row.status == S::Orphaned && row_verdict::jiv_verdict(row).kind == row_verdict::Kind::Dead;
}

// Absence alone triggers the fallback: a `harness_session_id` that is present but empty still wins
// over `cc_session_id`.
std::optional<std::string> row_session(const state::RegistryEntry& row) {
  return row.harness_session_id ? row.harness_session_id : row.cc_session_id;
}

bool is_file(const fs::path& p) {
  // An error, a missing file included, reads as false. Links are followed, so a link to a regular
  // file counts.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void copy_identity(LeadState& s, const fs::path& path) {
  // When no identity comes back the fields stay as they were. `with_manifest` relies on this: a
  // `shape` still null tells it that the read failed.
  if (auto id = read_manifest_identity(path)) {
    s.shape = id->shape;
    s.manifest_session = id->session;
    s.team_on_manifest = id->team_on_manifest;
  }
}

// An unknown value becomes an explicit null, so its key stays in the object.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// Every flag takes the next word; a last flag without one counts as unknown.
struct Flags {
  std::map<std::string, std::string> values;
  // The word that stopped the parse. When it is set, `values` holds just the pairs before it.
  std::optional<std::string> unknown;
};

Flags read_flags(std::span<const std::string> args, std::initializer_list<std::string_view> known,
                 std::initializer_list<std::string_view> ignored = {}) {
  Flags f;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool skip = false;
    // Ignored words are skipped in flag position only; `--scope -J` takes `-J` as the scope.
    for (auto w : ignored) skip = skip || a == w;
    if (skip) continue;
    bool takes = false;
    for (auto k : known) takes = takes || a == k;
    if (!takes || i + 1 >= args.size()) {
      f.unknown = a;
      return f;
    }
    // The next word is taken whatever it looks like: `--scope --session x` stores `--session` as
    // the scope and then stops at `x` as unknown. A repeated flag overwrites its earlier value.
    f.values[a] = args[++i];
  }
  return f;
}

std::optional<std::string> flag(const Flags& f, const std::string& name) {
  auto it = f.values.find(name);
  if (it == f.values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Json LeadState::to_json() const {
  // `ordered_json` prints keys in insertion order, so moving one of these assignments changes the
  // printed line.
  Json o = Json::object();
  o["teamed"] = opt(teamed);
  o["scope"] = opt(scope);
  o["shape"] = opt(shape);
  o["manifest_session"] = opt(manifest_session);
  o["registry_session"] = opt(registry_session);
  o["live"] = opt(live);
  o["split"] = opt(split);
  o["manifest_path"] = opt(manifest_path);
  o["team_on_manifest"] = opt(team_on_manifest);
  o["unknown_reason"] = opt(unknown_reason);
  return o;
}

LeadState with_manifest(LeadState s, std::string_view scope, const fs::path& root) {
  // Keeps the first reason, so the rival warning set by `lead_state_in_repo` survives a later gap
  // in the manifest.
  auto reason = [&](std::string why) {
    if (!s.unknown_reason) s.unknown_reason = std::move(why);
  };
  // The path's own refusal keeps a scope with "/" or ".." from naming a file
  // outside the leads directory.
  auto path = manifest_path(root, scope);
  if (!path) {
    reason("unsafe scope for manifest: " + text::debug_quoted(scope));
    return s;
  }
  const std::string shown = paths::display_lossy(*path);
  if (!is_file(*path)) {
    reason("no manifest at " + shown);
    return s;
  }
  // Set before the read, so a manifest that is there but unreadable still has its location
  // reported.
  s.manifest_path = shown;
  copy_identity(s, *path);
  // A successful read fills `shape`, with `pass` as the default. A null one therefore means the
  // read failed, and a set one means that just the session is missing.
  if (!s.manifest_session) reason((s.shape ? "manifest names no session: " : "manifest unreadable: ") + shown);
  // Needs both sessions; with either one unknown `split` stays null, which is not the same answer
  // as false.
  if (s.manifest_session && s.registry_session) s.split = *s.manifest_session != *s.registry_session;
  return s;
}

LeadState lead_state_in_repo(const fs::path& root, const fs::path& cwd, const std::optional<std::string>& scope,
                             const std::optional<std::string>& session, const std::optional<std::string>& harness,
                             const fs::path& registry) {
  LeadState s;
  const auto map = org_board::scope::project_map(cwd);

  std::vector<state::RegistryEntry> rows;
  std::error_code ec;
  // A missing registry leaves `rows` empty and is no error. The link itself is tested, not its
  // target, so a dangling link counts as present and goes on to the decoder.
  const bool present = fs::exists(fs::symlink_status(registry, ec)) && !ec;
  if (present) {
    auto decoded = state::read_decoded(registry);
    if (!decoded) {
      // `teamed`, `live`, `split` and `registry_session` stay null on this path, because without
      // the rows they are unknown and not false. A given scope still gets its manifest's side of
      // the answer.
      s.unknown_reason = "registry unreadable: " + decoded.error().message();
      s.scope = scope;
      if (!scope) return s;
      auto path = manifest_path(root, *scope);
      if (!path) {
        *s.unknown_reason += "; unsafe scope " + text::debug_quoted(*scope);
        return s;
      }
      // A missing manifest adds no reason of its own here; the registry's reason stands.
      if (is_file(*path)) s.manifest_path = paths::display_lossy(*path);
      copy_identity(s, *path);
      return s;
    }
    rows = std::move(decoded->registry.agents);
  }

  if (scope) {
    static const std::map<std::string, std::string> kNoAliases;
    // An unreadable project map gives no aliases, so the comparisons below work on the scopes as
    // spelled. The branch without candidates takes that into account.
    const auto& aliases = map ? *map : kNoAliases;
    std::vector<const state::RegistryEntry*> candidates;
    for (const auto& r : rows)
      if (!terminal(r) && r.role_scope && loop_lead::scopes_overlap(*r.role_scope, *scope, aliases))
        candidates.push_back(&r);
    s.scope = scope;
    if (candidates.empty()) {
      // Without a map, "nobody holds it" is a firm answer only if no live row holds any team.
      // Asked for `al` with a live row on `alpha`, `teamed_rows` is 1 and `teamed` stays null,
      // since `al` might be an alias of `alpha`. With no such row the count is 0 and `teamed` is
      // false.
      size_t teamed_rows = 0;
      for (const auto& r : rows)
        if (!terminal(r) && r.role_scope && !text::trim(*r.role_scope).empty()) ++teamed_rows;
      if (!map && teamed_rows != 0) {
        s.unknown_reason = "project map unreadable (" + map.error() +
                           "), so alias members may hide a live holder; no raw-spelled holder over " + *scope;
      } else {
        s.unknown_reason = "no live teamed row over " + *scope;
        s.teamed = false;
        s.live = false;
      }
      return s;
    }
    // An overlapping row is good enough until one with the same territory turns up. For `alpha`
    // with rows on `alpha,ep-9` and then `alpha`, the second is chosen; without it the first would
    // be, so registry order matters.
    const state::RegistryEntry* chosen = candidates.front();
    for (const auto* c : candidates)
      if (loop_lead::same_territory(*c->role_scope, *scope, aliases)) {
        chosen = c;
        break;
      }
    s.registry_session = row_session(*chosen);
    // The chosen row is itself among the candidates compared here, so a single hit is not read as
    // a conflict.
    size_t rivals = 0;
    for (const auto* c : candidates)
      if (loop_lead::team_rivals(*chosen->role_scope, chosen->role_level, *c->role_scope, c->role_level, aliases))
        ++rivals;
    if (rivals > 1) s.unknown_reason = "multiple rival rows hold " + *scope + "; jiv agents org shows every team";
    s.teamed = true;
    s.live = true;
    // The manifest is looked up under the holder's scope, not the one asked for: `al` held through
    // `alpha` opens `alpha.md`, while `scope` in the answer still says `al`.
    return with_manifest(std::move(s), *chosen->role_scope, root);
  }

  // From here the answer goes by session. Both start as false, so each early return below reports
  // no team, along with its reason.
  s.teamed = false;
  s.live = false;
  if (session && !session->empty()) {
    const state::RegistryEntry* row = find_by_session(rows, *session, harness);
    if (!row) {
      s.unknown_reason = "no registry row matches session " + *session;
      return s;
    }
    if (terminal(*row)) {
      s.unknown_reason = "row status is terminal (" + std::string(state::status_name(row->status)) + ")";
      return s;
    }
    // Filled before the team check, so a worker without a team still has its session reported.
    s.registry_session = row_session(*row);
    if (!row->role_scope || text::trim(*row->role_scope).empty()) {
      s.unknown_reason = "row holds no team";
      return s;
    }
    s.scope = row->role_scope;
    s.teamed = true;
    s.live = true;
    return with_manifest(std::move(s), *row->role_scope, root);
  }
  s.unknown_reason = "no session identity: not resolvable to a team";
  return s;
}

int run_lead_state(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  constexpr const char* kUsage = "jiv-agents lead-state: [--scope S | --session ID] [--root PATH] [--registry PATH]";
  const Flags f =
      read_flags(args, {"--scope", "--session", "--harness", "--root", "--cwd", "--registry"}, {"-J", "--json"});
  if (f.unknown) {
    err << "jiv-agents lead-state: unknown flag " << *f.unknown << "\n" << kUsage << "\n";
    return 2;
  }
  // Both flags may be given; `lead_state_in_repo` then answers by scope and does not look at the
  // session.
  const auto scope = flag(f, "--scope");
  const auto session = flag(f, "--session");
  if (!scope && !session) {
    err << "jiv-agents lead-state: one of --scope or --session is required\n" << kUsage << "\n";
    return 2;
  }
  const fs::path here = current_dir();
  const fs::path root = flag(f, "--root").value_or(here.string());
  const fs::path cwd = flag(f, "--cwd").value_or(here.string());
  const fs::path registry =
      flag(f, "--registry") ? fs::path(*flag(f, "--registry")) : paths::AgentsHome::from_env().registry_json();
  const LeadState s = lead_state_in_repo(root, cwd, scope, session, flag(f, "--harness"), registry);
  std::string line;
  // The line is built completely before printing, so a serializer error, such as text that is not
  // valid UTF-8, leaves `out` empty and gives exit 1.
  try {
    line = json_text::compact_dumps(s.to_json(), false);
  } catch (const nlohmann::json::exception& e) {
    err << "jiv-agents lead-state: cannot serialize the lead state: " << e.what() << "\n";
    return 1;
  }
  out << line << "\n";
  return 0;
}

int run_lead_state(std::span<const std::string> args) {
  return run_lead_state(args, std_streams::out(), std_streams::err());
}

int run_lead_shape_or_term(std::span<const std::string> args, JournalBoth journal, std::ostream& out,
                           std::ostream& err) {
  // Looks at each word before flags are paired with values, so a `--term` standing in a value's
  // place, as in `--scope --term`, selects the term mode too.
  for (const auto& a : args)
    if (a == "--term") return run_lead_term(args, journal, out, err);
  return run_lead_shape(args, out, err);
}

int run_lead_shape(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const Flags f = read_flags(args, {"--root", "--scope", "--shape", "--session"});
  if (f.unknown) {
    err << "jiv-agents lead-shape: unknown flag " << *f.unknown
        << "\njiv-agents lead-shape: --scope S --shape pass|org [--session ID] [--root PATH]\n";
    return 2;
  }
  const auto scope = flag(f, "--scope");
  const auto shape = flag(f, "--shape");
  if (!scope || !shape) {
    err << "jiv-agents lead-shape: --scope and --shape are required\n";
    return 2;
  }
  const fs::path root = flag(f, "--root").value_or(current_dir().string());
  // The shape word, the scope and the session are judged by the setter; its error text is printed
  // as it is, with exit 1.
  auto written = set_manifest_shape(root, *scope, *shape, flag(f, "--session"));
  if (!written) {
    err << written.error() << "\n";
    return 1;
  }
  out << *written << "\n";
  return 0;
}

// The order is the contract: parse the spec, read the manifest, apply the harness and reason
// guards, rewrite, stamp the clock, journal. A return before the rewrite leaves the manifest
// unchanged, and a refused rewrite leaves no stamp and no event. `--session` is compared inside
// `set_manifest_fields`, not among the guards here.
int run_lead_term(std::span<const std::string> args, JournalBoth journal, std::ostream& out, std::ostream& err) {
  const Flags f = read_flags(
      args, {"--term", "--scope", "--reason", "--session", "--root", "--events-path", "--global-events-path"});
  if (f.unknown) {
    err << "jiv-agents lead-term: unknown flag " << *f.unknown
        << "\njiv-agents lead-term: --scope S --term SPEC [--reason TEXT] [--session ID] [--root PATH] "
           "[--events-path PATH] [--global-events-path PATH]\n";
    return 2;
  }
  const auto scope = flag(f, "--scope");
  const auto spec = flag(f, "--term");
  if (!scope || !spec) {
    err << "jiv-agents lead-term: --scope and --term are required\n";
    return 2;
  }
  auto parsed = lead_term::parse_spec(*spec);
  if (!parsed) {
    err << parsed.error() << "\n";
    return 1;
  }
  const fs::path root = flag(f, "--root").value_or(current_dir().string());
  auto path = manifest_path(root, *scope);
  if (!path) {
    err << path.error() << "\n";
    return 1;
  }
  auto text_in = safe_read::read_regular(*path, kTermManifestCap);
  if (!text_in) {
    err << "cannot read " << paths::display_lossy(*path) << ": " << text_in.error().reason << "\n";
    return 1;
  }
  auto manifest = lead_termination::parse_lead_manifest(*text_in);
  if (!manifest) {
    err << "manifest unreadable: " << paths::display_lossy(*path) << "\n";
    return 1;
  }
  // A compaction count is read from a Claude transcript; no other harness has one.
  if (parsed->kind == lead_term::TermSpec::Kind::compactions && manifest->has_harness &&
      manifest->harness != "claude") {
    err << "jiv-agents lead-term: compactions: terms only measure a claude transcript; this team's harness is "
        << text::debug_quoted(manifest->harness) << ". Use span:<N>[smhd] instead.\n";
    return 1;
  }

  const lead_termination::LeadManifest view = team_names::lead_view(*manifest);
  std::optional<fs::path> transcript;
  // The term tested is the one being replaced, not the new spec, because the guard below judges
  // the old promise. A transcript is searched for only if that old term counts compactions.
  if (text::trim(view.term).starts_with("compactions:") && !view.harness_session_id.empty())
    transcript = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), view.harness_session_id);
  const auto term = lead_term::reading(view, time_text::now_unix_ms(), transcript);

  const auto given_reason = flag(f, "--reason");
  // A reason made of blanks counts as none: it neither passes the guard nor gets written as
  // `term_reason`.
  const bool reason_counts = given_reason && !text::trim(*given_reason, text::Blanks::Unicode).empty();
  // A manifest without a term can still read as reached, so the guard tests both conditions. A
  // first `span:4h` on a manifest armed an hour ago passes without a reason; a following `span:8h`
  // finds `span:4h` declared and needs one.
  const bool declared = !text::trim(view.term, text::Blanks::Unicode).empty();
  // An extension is the lead's own receipt for staying past what it promised.
  if ((declared || term.state == lead_term::TermReading::State::reached) && !reason_counts) {
    err << "refusing to replace a declared or reached term without --reason: the extension is the receipt. Hand "
           "off instead: jiv agents spawn --promote "
        << *scope << " --hand-off\n";
    return 1;
  }

  // The term and its reason go into one call, so they land in the same rewrite.
  std::vector<std::pair<std::string, std::string>> fields{{"term", *spec}};
  if (reason_counts) fields.emplace_back("term_reason", *given_reason);
  const auto session = flag(f, "--session");
  if (auto written = set_manifest_fields(root, *scope, fields, session); !written) {
    err << written.error() << "\n";
    return 1;
  }

  // The new term is already on disk by now, so a failed stamp is a warning and the verb goes on to
  // journal and exit 0. With no agents home, no stamp is attempted.
  if (auto home = paths::AgentsHome::from_env_opt()) {
    if (auto stamped = team_names::stamp_lead(home->path() / "team_names.json", *manifest, *spec); !stamped)
      err << "jiv-agents lead-term: WARNING: lead clock not stamped: " << stamped.error() << "\n";
  }

  const fs::path project = flag(f, "--events-path") ? fs::path(*flag(f, "--events-path")) : paths::events_path(root);
  // Without its own flag the global path equals the project path, and the journal function then
  // appends the event once.
  const fs::path global = flag(f, "--global-events-path") ? fs::path(*flag(f, "--global-events-path")) : project;
  Json d = Json::object();
  d["scope"] = *scope;
  d["session_id"] = opt(session);
  d["term"] = *spec;
  d["reason"] = reason_counts ? Json(*given_reason) : Json(nullptr);
  // Both prior values come from the manifest as read before the rewrite, so the event records what
  // was replaced.
  d["prior_term"] = declared ? Json(view.term) : Json(nullptr);
  d["prior_state"] = std::string(term.state_word());
  journal(project, global, "lead_term", d);

  out << *spec << "\n";
  return 0;
}

}  // namespace jiv::lead_state
