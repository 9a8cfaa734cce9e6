/*
 * Runs one lead check-in from its arguments to its exit code: it settles scope and level, names
 * the team, collects the readings and prints them as page lines or one JSON document. Refusals
 * while arguments, queue and team name are settled return 2, with the reason on stderr; later
 * trouble goes into the page, a warning or the code from finish_checkin. The readings become one
 * `data` document, which the trend marks, the change text, the page and the journalled row share,
 * so keys must be added before those steps read them. The previous beat and the earlier refusal
 * rates are read before this beat's own are stored.
 */
#include "checkin/beat/checkin_verb.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <variant>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/beat/change.h"
#include "checkin/beat/checkin_args.h"
#include "checkin/beat/collect.h"
#include "checkin/beat/data_doc.h"
#include "checkin/beat/fold_fetch.h"
#include "checkin/beat/page.h"
#include "checkin/beat/steps.h"
#include "checkin/records/harness_title.h"
#include "checkin/records/prompt_parked.h"
#include "checkin/records/row.h"
#include "claims/store/holder_identity.h"
#include "evals/part4/eval_part4.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "intel/meters/refusal_trend.h"
#include "lead/verdict/caller_team.h"
#include "os/atomic_file/atomic_file.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "teams/lead_state/lead_state.h"
#include "teams/names/team_binding.h"
#include "teams/names/team_clock.h"
#include "teams/names/team_naming.h"
#include "teams/succession/succession_txn.h"

namespace jiv::lead_checkin {

namespace fs = std::filesystem;

namespace {

// Messages go to stderr, which keeps standard output for the page or the JSON document alone.
void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The flag's level is a signed 64-bit number and naming takes an unsigned 32-bit one. A level
// outside that range is dropped rather than wrapped: -3 gives none, not 4294967293.
std::optional<std::uint32_t> naming_level(const std::optional<std::int64_t>& level) {
  if (!level || *level < 0 || *level > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*level);
}

// The string members of `data`'s `readers_failed`.
std::vector<std::string> failed_readers(const Json& data) {
  std::vector<std::string> out;
  const auto it = data.find("readers_failed");
  // A missing key or a value that is not an array reads as no failed readers.
  if (it == data.end() || !it->is_array()) return out;
  for (const Json& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Null when the fold holds something other than a document; the team name and the owned nodes are
// then left empty. The pointer is into `beat`, which must outlive it.
const Json* fold_value(const Beat& beat) { return std::get_if<Json>(&beat.fold); }

}  // namespace

// The data, readings and lines pointers are followed unchecked, so the caller must set all three.
// A missing name, previous_ts or coverage is written as null, so the keys are there in every
// document.
Json beat_document(const BeatOutcome& b) {
  const Json& data = *b.data;
  Json doc = Json::object();
  doc["scope"] = b.scope;
  doc["ts"] = b.ts;
  doc["name"] = b.name ? Json(*b.name) : Json();
  const auto coverage = data.find("coverage");
  doc["coverage"] = coverage != data.end() ? *coverage : Json();
  // This list holds the string members alone, while `data` below carries the array as it came.
  Json failed = Json::array();
  for (const auto& f : failed_readers(data)) failed.push_back(f);
  doc["readers_failed"] = std::move(failed);
  doc["change"] = b.change;
  doc["diff"] = b.diff;
  doc["previous_ts"] = b.previous_ts ? Json(*b.previous_ts) : Json();
  doc["previous_error"] = b.previous_error;
  doc["emitted"] = b.emitted;
  doc["data"] = data;
  Json readings = Json::array();
  for (const Reading& r : *b.readings) readings.push_back(r.to_json());
  doc["readings"] = std::move(readings);
  doc["lines"] = *b.lines;
  return doc;
}

// The sense is inverted from a plain success flag: a set result is the failure, built from the
// errno-style code, and nullopt means all was written.
std::optional<std::error_code> write_all(int fd, std::string_view text) {
  if (const int rc = atomic_file::write_all(fd, text); rc != 0) return std::error_code(rc, std::system_category());
  return std::nullopt;
}

// Stops at the first failed line; the lines before it have already gone out.
std::optional<std::error_code> write_lines(int fd, const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (auto e = write_all(fd, line + "\n")) return e;
  return std::nullopt;
}

int run_lead_checkin(std::span<const std::string> args) {
  // A closed standard output is a write error the exit code reports, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  auto parsed = parse_verb_args(args);
  if (auto* unknown = std::get_if<UnknownFlag>(&parsed)) {
    say("jiv-agents lead-checkin: unknown flag " + unknown->flag);
    say(std::string(kUsage));
    return 2;
  }
  VerbOptions o = std::move(std::get<VerbOptions>(parsed));
  // An alias into `o`, so the scope, level and board state filled in below are what the later
  // readers get.
  Ctx& ctx = o.ctx;
  if (ctx.events_paths.empty() || ctx.graph.empty() || ctx.handoffs_dir.empty()) {
    say("jiv-agents lead-checkin: --events-path, --graph and --handoffs-dir are required");
    return 2;
  }

  const paths::AgentsHome home = paths::AgentsHome::from_env();
  const fs::path registry = home.registry_json();
  const fs::path store = home.path() / "team_names.json";

  if (ctx.scope.empty()) {
    auto scope = lead_verdict_inputs::resolve_scope(std::nullopt, registry);
    if (!scope) {
      say("lead: " + scope.error());
      return 2;
    }
    ctx.scope = *scope;
  }

  // Also reached when --level held text that is no number, such as "1.5", since that leaves the
  // level unset. An unreadable registry is only a warning here: the beat goes on without a level.
  if (!ctx.level) {
    auto reg = state::load_registry(registry);
    if (!reg)
      say("lead-checkin: the agent registry could not be read, so the team level is unresolved: " +
          reg.error().message());
    else
      ctx.level = registry_level(*reg, ctx.scope);
  }

  const fs::path space = paths::space_dir(ctx.cwd);
  const auto manifest = lead_state::manifest_path(space, ctx.scope);
  if (!ctx.board_state && manifest) {
    std::error_code ec;
    // With the error_code overload a failed lookup counts as no manifest instead of throwing.
    if (fs::is_regular_file(*manifest, ec)) ctx.board_state = *manifest;
  }

  // A failed read ends the run only when --queue needs the rows; otherwise its message is handed
  // to the collectors and the lineup.
  auto rows = graph_store::read_rows(ctx.graph);
  if (o.queue) {
    if (!rows) {
      say("jiv-agents lead-checkin: --queue: the graph read failed: " + rows.error().message());
      return 2;
    }
    // All pieces are resolved before anything is written, so one unknown id leaves the stored
    // queue as it was. With rows ab-42 and ab-7, the pieces 42 and ab-7 are stored as
    // "ab-42,ab-7".
    auto ids = resolve_queue_ids(split_queue(*o.queue), *rows);
    if (!ids) {
      say("jiv-agents lead-checkin: --queue: no graph node for id: " + ids.error());
      return 2;
    }
    auto wrote = lead_state::set_manifest_fields(space, ctx.scope, {{"queue", text::join(*ids, ",")}}, std::nullopt);
    if (!wrote) {
      say("jiv-agents lead-checkin: --queue: " + wrote.error());
      return 2;
    }
  }

  const std::string ts = time_text::rfc3339_seconds(time_text::now());

  if (auto named = team_names::apply_team_naming(store, registry, o.name, o.keep_name_from, o.theme,
                                                 naming_level(ctx.level), ctx.scope);
      !named) {
    say("jiv-agents lead-checkin: " + named.error());
    return 2;
  }
  if (auto titled = rename_harness_title_for_team(ctx.scope); !titled)
    say("jiv-agents lead-checkin: harness title rename failed: " + titled.error());
  // The holder picks the previous row, is stored as holder_session and keys the refusal trend.
  const std::optional<std::string> holder = team_names::stamp_beat_lead(store, manifest);

  const PreviousRow previous = previous_row(ctx, holder);
  // Points into `previous`, which must stay alive until the page is rendered; null when there is
  // no earlier row.
  const Json* previous_row_json = previous.row ? &*previous.row : nullptr;
  const std::optional<std::string> prev_ts = previous_ts(previous_row_json);
  const Json* prev_data = previous_data(previous.row);

  // Braced initialisers run left to right, so the board is fetched before the fold. The graph rows
  // start empty and are then given a pointer into `rows`, which must outlive the beat, or the
  // read's error text.
  Beat beat{fetch_board(ctx), fetch_fold(ctx), std::nullopt};
  // The scope's node ids take the rows the lineup reads, not a second read of the graph.
  if (rows)
    beat.graph_rows.emplace(&*rows);
  else
    beat.graph_rows.emplace(Err(rows.error().message()));
  const std::vector<Reading> readings = collect_readings(ctx, beat, prev_ts);
  Json data = build_data(readings, ctx.scope);
  const auto harness = claims::resolve_identity().harness;
  // An unknown harness is written as null, whereas holder_session below is left out when there is
  // no holder.
  data["harness"] = harness ? Json(*harness) : Json();
  if (holder) data["holder_session"] = *holder;

  const fs::path trend_dir = home.path() / "refusal-trend";
  // With a holder the trend is the holder's own, so a new holder starts another one; the scope is
  // the fallback.
  const std::string trend_key = holder.value_or(ctx.scope);
  // The priors must be read before record() stores this beat's rate. Otherwise 0.3 would be
  // compared with itself and could not count as strictly rising.
  const auto [newer, older] = refusal_trend::priors(trend_dir, trend_key);
  mark_refusal_rate_trend(data, newer, older);
  if (const auto rate = data.find("refusal_rate"); rate != data.end() && rate->is_number()) {
    const auto flag = data.find("load_discounted");
    // A flag that is missing or not a boolean is recorded as not discounted.
    refusal_trend::record(trend_dir, trend_key, ts, rate->get<double>(),
                          flag != data.end() && flag->is_boolean() && flag->get<bool>());
  }

  // The computed difference is kept beside the chosen text, because the JSON document reports both
  // and the page adds it as a "diff:" line when --change is given.
  const std::string derived = derive_change(prev_data, data, previous.note);
  const std::string chosen = finish_change(derived, o.change, data);
  prompt_parked::announce_entries(data, prev_data);

  // The lineup's inputs: the graph rows, the manifest's queue, the registry and the route probe.
  LineupInput lineup;
  // A failed graph read leaves the lineup with that failure alone. A failed registry read further
  // down is only partial: the nodes, the queue and the route probe are still filled in.
  if (!rows) {
    lineup.failure = rows.error().message();
  } else {
    lineup.board_nodes = Json(*rows);
    lineup.queue = manifest ? manifest_queue(*manifest) : std::vector<std::string>{};
    // Loaded again here, after the naming step; the earlier load is skipped when --level is given.
    if (auto reg = state::load_registry(registry)) {
      std::vector<Json> entries;
      for (const auto& row : reg->agents) entries.push_back(state::encode_entry(row));
      lineup.registry = std::move(entries);
    } else {
      lineup.partial = reg.error().message();
    }
    lineup.route_probe = RouteProbe(ctx.cwd);
  }
  std::vector<std::string> lines =
      render_lines_with(PageInput{ctx.scope, readings, data, previous_row_json, previous.note, chosen, lineup});

  const Json* fold = fold_value(beat);
  const std::optional<std::string> team_name = fold ? fold_team_name(*fold) : std::nullopt;
  const std::string level_text = ctx.level ? "L" + std::to_string(*ctx.level) : std::string(kUnknownLevelLabel);
  // Without a stored title, level 2 and scope "a,b" give "L2 a,b".
  const std::string title = team_names::stored_title(store, ctx.scope).value_or(level_text + " " + ctx.scope);
  lines.insert(lines.begin(), team_names::team_line_text(team_name, title, ctx.scope));

  std::vector<std::string> nodes =
      fold ? owned_node_ids(*fold).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
  // There are three outcomes: an error becomes a page line, an empty value needs nothing more, and
  // a binding is passed on to the succession step.
  auto bound = team_names::bind_and_refresh(store, registry, ctx.scope, std::move(nodes));
  if (!bound)
    lines.push_back("team name: " + bound.error());
  else if (*bound)
    succession_txn::verified(ctx.scope, ctx.cwd, **bound);

  // A --change of blanks alone counts as not given, so no diff line is added.
  const bool change_given = o.change && !text::trim(*o.change).empty();
  if (change_given) lines.push_back("diff: " + derived);
  // Without --faqs-dir the FAQ counts as not known, so the hint is shown even when no reader
  // failed.
  const bool faq_known = ctx.faqs_dir && !faq_missing(ctx.scope, *ctx.faqs_dir);
  if (!(failed_readers(data).empty() && faq_known)) lines.emplace_back(kFaqHint);
  for (const fs::path& part4 : eval_part4::unfilled_part4s(ctx.cwd))
    lines.push_back("unfilled part4: " + part4.string());

  // Stays false with --no-emit, without an emit path and when the write fails; finish_checkin also
  // gets ctx.emit, which tells the first case from the other two.
  bool emitted = false;
  if (ctx.emit) {
    if (!ctx.emit_path)
      say("lead-checkin: WARNING: no emit path, so the beat was not journalled");
    else
      emitted = emit_row(*ctx.emit_path, "loop", data);
  }

  // Output comes after the journalling, so a closed standard output does not cost the beat its
  // row.
  std::optional<std::error_code> write_error;
  if (o.json) {
    const Json doc = beat_document(BeatOutcome{ctx.scope, ts, team_name, chosen, derived, prev_ts, previous.note,
                                               emitted, &data, &readings, &lines});
    // The replace handler puts a substitute character for invalid UTF-8, where the default would
    // throw and lose the whole document.
    write_error = write_all(STDOUT_FILENO, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    write_error = write_lines(STDOUT_FILENO, lines);
  }
  return finish_checkin(ctx.emit, emitted, write_error);
}

}  // namespace jiv::lead_checkin
