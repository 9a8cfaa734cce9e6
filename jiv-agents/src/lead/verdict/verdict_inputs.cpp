/*
 * Gathers the facts a verdict on a lead needs and returns them together, or else the first error
 * message met. resolve_verdict_inputs settles the scope, reads the manifest and the registry, and
 * picks the harness early because the ceiling and the holder lookup depend on it. From the
 * manifest's created_at and the holder row it derives when the generation began, then reads the
 * graph and lets scope_split sort the rows against that start and a cutoff three check-in
 * intervals back.
 */
#include "lead/verdict/verdict_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/scope/scope.h"
#include "config/agents_config/agents_config.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/paths/paths.h"
#include "lead/verdict/caller_team.h"
#include "lead/verdict/compaction_ceiling.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "teams/lead_state/lead_state.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"

namespace jiv::lead_verdict_inputs {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Clock = std::chrono::system_clock;

constexpr std::uint64_t kDefaultCheckinSecs = 3'300;
constexpr std::size_t kManifestCap = std::size_t{16} << 20;
// Three intervals must stay a span the clock can hold; the configured ones are minutes to hours.
constexpr std::uint64_t kMaxCheckinSecs = 100ull * 365 * 86'400;

// Rewrites a trailing Z so that both spellings of UTC compare equal as strings. The order gains
// too: '+' sorts before '.', so 10:00:00+00:00 comes ahead of 10:00:00.500+00:00, whereas 'Z'
// would sort after the fraction. Other offsets pass through unchanged, so ordering by text holds
// only among UTC times.
std::string normalised(std::string_view t) {
  std::string out(t);
  if (!out.empty() && out.back() == 'Z') out.replace(out.size() - 1, 1, "+00:00");
  return out;
}

// A missing key and a value that is not a string both read as empty, which scope_split relies on
// for rows without dates.
std::string text_field(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::map<std::string, std::string> alias_map(const fs::path& cwd) {
  auto map = org_board::scope::project_map(cwd);
  return map ? *map : std::map<std::string, std::string>{};
}

// The members trimmed, blanks dropped, aliases replaced by their project, then canonical.
std::string with_aliases(const std::string& scope, const std::map<std::string, std::string>& aliases) {
  std::vector<std::string> members;
  std::string_view rest = scope;
  // Handles the piece before testing for a comma, so the last member is not lost: "plat, ,web"
  // gives plat and web, and the blank between them is dropped.
  while (true) {
    const auto comma = rest.find(',');
    std::string member(text::trim(rest.substr(0, comma), text::Blanks::Unicode));
    if (!member.empty()) {
      if (auto it = aliases.find(member); it != aliases.end()) member = it->second;
      members.push_back(std::move(member));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return territory::canonical_scope(text::join(members, ","));
}

// An absent setting and one that does not parse both fall back to the default, so a bad interval
// does not fail the verdict.
std::uint64_t checkin_interval(const fs::path& cwd) {
  auto value = agents_config::config_lookup(cwd, {"lead", "checkin_interval"});
  if (!value) return kDefaultCheckinSecs;
  auto secs = agents_config::parse_duration_to_seconds(*value);
  if (!secs) return kDefaultCheckinSecs;
  return std::min(*secs, kMaxCheckinSecs);
}

}  // namespace

// Zero counts as whole hours and shows "0h". Odd seconds are cut, so 90 shows "1m"; 9900 shows
// "165m".
std::string window_display(std::uint64_t secs) {
  if (secs % 3'600 == 0) return fmt::format("{}h", secs / 3'600);
  return fmt::format("{}m", secs / 60);
}

ScopeSplit scope_split(const std::set<std::string>& ids, const std::vector<Json>& rows,
                       std::string_view generation_start, std::string_view window_cutoff) {
  const std::string start = normalised(generation_start);
  const std::string cutoff = normalised(window_cutoff);
  ScopeSplit split;
  for (const Json& row : rows) {
    if (!row.is_object() || !ids.contains(text_field(row, "id"))) continue;
    const std::string created = normalised(text_field(row, "created_at"));
    // Strictly earlier, so a row created at the very start counts as filed.
    const bool before_start = created < start;
    if (graph_store::is_terminal_entry(row)) {
      // Closed work counts only when it was inherited and completed at or after the cutoff. A row
      // without completed_at compares as empty text and drops out, and so does work both filed and
      // closed in this generation.
      if (before_start && !(normalised(text_field(row, "completed_at")) < cutoff)) ++split.inherited_closed_in_window;
    } else if (before_start) {
      ++split.inherited_undelivered;
    } else {
      ++split.filed_undelivered;
    }
  }
  return split;
}

// Only a holder row strictly earlier than the manifest moves the start; an equal or later one
// leaves the manifest's text and source. The row's date is parsed before that comparison, so an
// invalid one is an error even when the manifest has a usable date.
Result<GenerationStart, std::string> generation_start(const state::Registry& registry, std::string_view harness,
                                                      const lead_termination::LeadManifest& manifest,
                                                      std::string_view created_at_text, Clock::time_point created_at,
                                                      const fs::path& registry_path) {
  const std::string session(text::trim(manifest.harness_session_id));
  const state::RegistryEntry* holder = session.empty() ? nullptr : registry.find_by_session(harness, session);
  if (holder) {
    auto row_time = time_text::parse_rfc3339(holder->created_at);
    if (!row_time)
      return Err(fmt::format("{}: registry row for session {} has invalid created_at: {:?} is not RFC 3339",
                             registry_path.string(), session, holder->created_at));
    if (*row_time < created_at) return GenerationStart{holder->created_at, "registry"};
  }
  return GenerationStart{std::string(created_at_text), "manifest"};
}

Result<VerdictInputs, std::string> resolve_verdict_inputs(const fs::path& cwd, const std::optional<std::string>& scope,
                                                          const std::optional<fs::path>& manifest,
                                                          const fs::path& registry) {
  if (graph_get::external_backend_selected())
    return Err(std::string("tracker metadata unavailable under an external tracker backend"));
  auto resolved = resolve_scope(scope, registry);
  if (!resolved) return Err(resolved.error());

  VerdictInputs in;
  in.scope = with_aliases(*resolved, alias_map(cwd));

  if (manifest) {
    in.manifest_path = *manifest;
  } else {
    auto path = lead_state::manifest_path(paths::space_dir(cwd), in.scope);
    if (!path) return Err(path.error());
    in.manifest_path = *path;
  }
  std::error_code ec;
  // The error_code overload does not throw when the lookup fails; a directory, a missing path and
  // a failed lookup all end in this one message.
  if (!fs::is_regular_file(in.manifest_path, ec)) return Err(in.manifest_path.string() + ": manifest not found");
  auto text = safe_read::read_regular(in.manifest_path, kManifestCap);
  if (!text) return Err(fmt::format("{}: unreadable manifest: {}", in.manifest_path.string(), text.error().message()));
  auto parsed = lead_termination::parse_lead_manifest(*text);
  if (!parsed) return Err(std::string("lead manifest has no frontmatter"));
  in.manifest = std::move(*parsed);

  auto raw = registry_store::read(registry);
  if (!raw) return Err(fmt::format("{}: registry unreadable: {}", registry.string(), raw.error().message()));
  auto decoded = state::decode_registry_value(registry, std::move(*raw));
  if (!decoded) return Err(fmt::format("{}: registry unreadable: {}", registry.string(), decoded.error().message()));
  // Refers into decoded, as do the row pointers below, so decoded has to stay alive until they are
  // last used.
  const state::Registry& reg = decoded->registry;

  const std::string manifest_harness = in.manifest.has_harness ? in.manifest.harness : std::string("claude");
  const std::string session(text::trim(in.manifest.harness_session_id));
  in.harness = manifest_harness;
  in.harness_source = "manifest";
  if (!session.empty()) {
    // The manifest's harness is tried first, so a session id present under two harnesses resolves
    // to that one; only then is a row of another harness accepted. A row without a harness leaves
    // the manifest's choice in place.
    const state::RegistryEntry* row = lead_state::find_by_session(reg.agents, session, manifest_harness);
    if (!row) row = lead_state::find_by_session(reg.agents, session, std::nullopt);
    if (row && row->harness && !row->harness->empty()) {
      in.harness = *row->harness;
      in.harness_source = "registry";
      if (in.harness != manifest_harness)
        in.harness_disagreement = fmt::format("manifest names harness {}; the holder row says {}, which wins",
                                              manifest_harness, in.harness);
    }
  }

  in.checkin_interval_secs = checkin_interval(cwd);
  auto ceiling = compaction_ceiling_for(cwd, in.harness);
  if (!ceiling) return Err(ceiling.error());
  in.compaction_ceiling = *ceiling;

  if (in.manifest.created_at.empty())
    return Err(in.manifest_path.string() + ": no created_at; no measurable split.");
  auto created = time_text::parse_rfc3339(in.manifest.created_at);
  if (!created)
    return Err(fmt::format("{}: created_at is not RFC3339: {:?} does not parse", in.manifest_path.string(),
                           in.manifest.created_at));

  auto start = generation_start(reg, in.harness, in.manifest, in.manifest.created_at, *created, registry);
  if (!start) return Err(start.error());
  in.generation_start = start->start;
  in.generation_start_source = start->source;

  // Looked up under the settled harness, not the manifest's, so that a row which overrode the
  // manifest above can be found again here.
  const state::RegistryEntry* holder = session.empty() ? nullptr : reg.find_by_session(in.harness, session);
  if (!holder) {
    in.inherited = Inherited::Unknown;
  } else {
    const std::string parent(text::trim(holder->spawned_by_session.value_or("")));
    // An absent grantor is not "human", so a parent session alone is enough for inheritance.
    if (!parent.empty() && holder->role_grantor != "human") {
      in.inherited = Inherited::Yes;
      in.from_session = parent;
    } else {
      in.inherited = Inherited::No;
    }
  }

  in.now = time_text::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(in.now - *created).count();
  // A created_at in the future gives a negative span; the clamp keeps the unsigned cast from
  // wrapping to a huge number.
  in.elapsed_secs = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  const std::uint64_t window_secs = 3 * in.checkin_interval_secs;
  // With a one-hour interval and now at 2026-06-01T00:00:00Z, the window is 10800 seconds and the
  // cutoff falls at 21:00:00 UTC on 31 May.
  const std::string cutoff = time_text::rfc3339_shortest(in.now - std::chrono::seconds(window_secs));

  backlog::RowQuery q;
  // scope_split reads id, created_at and completed_at from these rows by name; without created_at
  // each open row would look inherited.
  q.fields = std::vector<std::string>{"deferred_kind", "superseded_by", "completed_at", "id",        "type",
                                      "parent",        "project",       "status",       "created_at"};
  auto rows = graph_store::read_rows_where(org_board::scope::graph_json_path(), q);
  if (!rows) return Err(fmt::format("scope {} graph unreadable: {}", in.scope, rows.error().message()));
  std::vector<Json> entries(rows->begin(), rows->end());
  auto ids = territory::compile_scope_ids(in.scope, entries, territory::ProjectMap(alias_map(cwd)));
  if (!ids) return Err(fmt::format("scope {} unreadable: {}", in.scope, ids.error()));

  const ScopeSplit split = scope_split(*ids, entries, in.generation_start, cutoff);
  in.inherited_undelivered = split.inherited_undelivered;
  in.filed_undelivered = split.filed_undelivered;
  in.inherited_closed_in_window = split.inherited_closed_in_window;
  in.window = window_display(window_secs);
  return in;
}

}  // namespace jiv::lead_verdict_inputs
