/*
 * Starts agents for a batch of backlog nodes and reports what became of each. run_lanes turns the
 * words into options and an exit code; lanes asks the fill for rows and passes them one at a time
 * to run_lane, which answers with a report entry or the text the row is skipped with. The dispatch
 * claim is taken before prepare_worktree touches the disk, so a node held by another dispatcher is
 * left alone. All lanes of one run share a holder name built from the process id, while the claim
 * key differs by node.
 */
#include "backlog/advance_lanes/lanes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/result.h"
#include "backlog/advance_base/settings.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/advance_fill/advance_fill.h"
#include "backlog/advance_lanes/internal/process_state.h"
#include "backlog/collision/plan_collisions.h"
#include "backlog/dispatch/autobrief.h"
#include "backlog/dispatch/spawn.h"
#include "backlog/triage/project_root.h"
#include "base/text/text.h"
#include "claims/lanes/lanes.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_config.h"
#include "evidence/scrape/scrape.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/identity/naming.h"

namespace jiv::backlog::advance_lanes {

namespace fs = std::filesystem;
using json_text::Json;

namespace internal {
// Returned by reference to a function-local static, so an assignment through it changes the limit
// for later calls in the whole process.
std::uint64_t& step_limit_secs() {
  static std::uint64_t secs = 300;
  return secs;
}
}  // namespace internal

namespace {

constexpr const char* kUsage =
    "usage: jiv backlog dispatch-lanes [--max N] [--project P|-p P] [--mission ID] [--model M|-m M] "
    "[--harness H|-H H] [--provider V] [--source ab|ac]\n";

// Read in two directions: --harness must be one of these names, and --provider must not be.
constexpr std::string_view kHarnesses[] = {"claude", "codex",        "gemini", "agy",   "opencode",
                                           "pi",     "cursor-agent", "grok",   "zcode", "jivane"};

bool is_harness(std::string_view s) {
  for (auto h : kHarnesses)
    if (s == h) return true;
  return false;
}

// Doubles as the reported error and as the signal lanes compares against to leave the slot alone.
// No other failure may use this exact text, or its slot would not be given back.
constexpr std::string_view kAlreadyClaimed = "already-claimed";

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// Gives null when the row is no object, the key is absent or the value is not a string. The
// pointer looks into the row, so it is good only while the row lives unchanged.
const std::string* text_at(const Json& row, const char* key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> opt_text(const Json& row, const char* key) {
  if (const std::string* t = text_at(row, key)) return *t;
  return std::nullopt;
}

/// A signed decimal with an optional sign, the whole word.
std::optional<std::int64_t> parse_signed(std::string_view w) {
  bool negative = false;
  if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
    negative = w.front() == '-';
    w.remove_prefix(1);
  }
  if (w.empty()) return std::nullopt;
  // Accumulated negatively so the least value fits.
  std::int64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before it happens, relying on division that truncates toward zero. With v
    // at -922337203685477580, a digit 8 passes and lands exactly on INT64_MIN, while a digit 9
    // makes the bound -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The least value has no positive counterpart, so 9223372036854775808 without a minus sign is
    // refused rather than negated.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

/// The configured lane count: an integer counts as itself, another number as 1.
std::int64_t configured_lanes() {
  Json settings = advance_settings::load_merged(collision::find_repo_root());
  const Json* parallel = settings.is_object() && settings.contains("parallel") ? &settings["parallel"] : nullptr;
  if (!parallel || !parallel->is_object() || !parallel->contains("max_lanes")) return 1;
  const Json& v = (*parallel)["max_lanes"];
  // The JSON library reports unsigned numbers as integers too, hence the second test; they need
  // the range check below. Zero and negative values pass through here, and lanes later turns them
  // into a fill of 0.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 1;
  }
  return 1;
}

/// The node's local configuration: the table `project` with its `id`, as the TOML writer puts it.
std::string local_config(const std::string& id) {
  // Going through the TOML writer gets the id quoted and escaped, so an id such as a"b reads back
  // unchanged.
  toml::table doc{{"project", toml::table{{"id", id}}}};
  std::ostringstream out;
  out << doc << "\n";
  return out.str();
}

struct LaneAsk {
  std::optional<std::string> model, harness, provider, source;
};

/// The lane's steps; the launched agent's entry, or the text the lane is skipped with.
Result<Json, std::string> run_lane(const Json& row, const std::string& id, const std::string& key,
                                   const std::string& holder, const LaneAsk& ask) {
  // The root set for the row's project wins; the row's own non-empty cwd is used only when that
  // gives nothing.
  std::optional<std::string> root;
  if (const std::string* project = text_at(row, "project")) root = triage::project_root_from_settings(*project);
  if (!root)
    if (const std::string* cwd = text_at(row, "cwd"); cwd && !cwd->empty()) root = *cwd;
  if (!root) return tl::unexpected(std::string("lane-root: no project root"));

  // Asked before the claim is taken, so a blocked node is never claimed by this lane.
  if (auto reason = advance::node_dispatch_block_reason(id, fs::path(*root), std::nullopt, std::nullopt, std::nullopt))
    return tl::unexpected(*reason);

  claims::AcquireOpts opts;
  // The claim lasts three minutes, given in milliseconds.
  opts.ttl_ms = 180000;
  opts.reason = "parallel lane dispatch for " + id;
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  if (std::holds_alternative<claims::HeldByOther>(outcome.value)) return tl::unexpected(std::string(kAlreadyClaimed));
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
    return tl::unexpected("claim-error: Error(" + text::debug_quoted(e->message) + ")");

  advance_dispatch::SpawnInputs in;
  in.id = id;
  in.cwd = *root;
  in.slug = opt_text(row, "slug");
  in.node = row;
  in.model = ask.model;
  in.lane_harness = ask.harness;
  in.verb = opt_text(row, "dispatch_verb");
  in.source = ask.source;
  // Must come before the worktree step, which needs the resolved cli to name the harness.
  auto spawn = advance_dispatch::resolve_node_spawn_inner(in);
  if (!spawn) return tl::unexpected(spawn.error());

  auto worktree = prepare_worktree(*root, id, spawn->cli);
  if (!worktree) return tl::unexpected(worktree.error());
  auto brief = autobrief::resolve_dispatch_brief(row);
  // The spawn was resolved against the project root; from here it points at the worktree, so the
  // agent starts there.
  spawn->cwd = worktree->string();
  spawn->provider = ask.provider;
  // Without a brief text the variable is left unset by this step; the brief's label is still
  // reported in the event below.
  if (brief.text) spawn->env["TARGET_BRIEF"] = *brief.text;

  // The spawn is moved away and must not be read after this call. The claim's key and holder go
  // along with it.
  auto launched = advance_dispatch::launch_resolved(id, row, std::move(*spawn), std::make_pair(key, holder),
                                                    "dispatch_lanes", ask.source, std::nullopt);
  if (!launched) {
    // A failed launch is one of two kinds: a refusal with its reason, or a spawn failure, whose
    // detail is preferred over its message when it has one.
    if (auto* refusal = std::get_if<advance_dispatch::Refusal>(&launched.error()))
      return tl::unexpected(refusal->reason);
    const auto& f = std::get<advance::SpawnFailure>(launched.error());
    return tl::unexpected(!f.detail.empty() ? f.detail : f.message);
  }
  const Json& record = launched->record;
  // Gives JSON null for a field the record lacks, so the event below keeps the same keys either
  // way.
  auto field = [&](const char* k) {
    auto it = record.is_object() ? record.find(k) : record.end();
    return record.is_object() && it != record.end() ? *it : Json(nullptr);
  };
  advance::advance_emit("advance_dispatched",
                        Json{{"node_id", id},
                             {"short_id", launched->short_id},
                             {"agent_name", field("agent_name")},
                             {"lane", true},
                             {"worktree", worktree->string()},
                             {"verb", field("verb")},
                             {"verb_source", field("verb_source")},
                             {"brief", brief.label}},
                        std::nullopt);
  return Json{{"node_id", id}, {"status", "dispatched"}, {"short_id", launched->short_id}, {"worktree", worktree->string()}};
}

}  // namespace

Result<fs::path, std::string> prepare_worktree(const fs::path& root, const std::string& id, const std::string& cli) {
  // Read once, so the ensure verb and the setup script run under the same limit. Each gets the
  // full limit; it is not shared between them.
  const std::uint64_t limit = internal::step_limit_secs();
  auto ensure = advance::bounded_command_env(
      scrape::jiv_bin(), {"agents", "workspace", "worktree", "ensure", "--repo", root.string(), "--name", id, "--harness", cli},
      limit, {});
  if (!ensure) return tl::unexpected(ensure.error());
  const std::string path(text::trim(ensure->out, text::Blanks::Unicode));
  // Exit code 0 with blank output also counts as failure, since there would be no path to work in.
  // The error text may then end right after the colon.
  if (ensure->code != 0 || path.empty())
    return tl::unexpected("worktree ensure failed: " + std::string(text::trim(ensure->err, text::Blanks::Unicode)));
  const fs::path worktree(path);
  // Component by component: the project root itself runs the node, untouched.
  if (std::equal(worktree.begin(), worktree.end(), root.begin(), root.end())) return worktree;

  const fs::path config = worktree / ".jiv";
  std::error_code ec;
  // Only a link is removed, never followed; a directory of that name stays.
  if (fs::is_symlink(fs::symlink_status(config, ec)) && !fs::remove(config, ec) && ec) return tl::unexpected(ec.message());
  // A directory that already exists is no error here, so preparing the same worktree again works.
  fs::create_directories(config, ec);
  if (ec) return tl::unexpected(config.string() + ": " + ec.message());

  // The repository's own setup runs only when it ships one, as a file, never a line of shell.
  const fs::path script = root / "scripts" / "setup" / "setup-worktree.sh";
  // stat follows links, so a link to a regular file counts as a script. If the path is missing or
  // is something else, setup is skipped without failing the lane.
  struct stat st {};
  if (::stat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The script is taken from the project root but runs inside the worktree. Its path is a
    // separate argument, so spaces in it need no quoting.
    bounded_cmd::Command cmd("bash", {script.string()});
    cmd.cwd = worktree;
    auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), limit);
    if (!ran) return tl::unexpected(ran.error().message());
    if (ran->timed_out) return tl::unexpected("worktree setup timed out after " + std::to_string(limit) + "s");
    if (!ran->success()) return tl::unexpected("worktree setup failed: " + text::utf8_lossy(ran->err));
  }

  // A project id that is missing or not a string falls back to the root's directory name: with id
  // = 7 in /work/repo, node ab-0001 gets repo-ab-0001.
  std::string identity;
  if (auto v = agents_config::config_lookup(root, {"project", "id"}); v && v->as_string())
    identity = *v->as_string();
  else
    identity = text::utf8_lossy(root.filename().string());
  // Written after the setup script has run, so this content replaces any file the script put at
  // that path.
  auto wrote = atomic_file::write_file_atomic(config / "config.local.toml", local_config(identity + "-" + id), 0644);
  if (!wrote) return tl::unexpected(wrote.error().message());
  return worktree;
}

Result<Json, std::string> lanes(std::int64_t count, const std::optional<std::string>& project,
                                const std::optional<std::string>& mission, const std::optional<std::string>& model,
                                const std::optional<std::string>& harness, const std::optional<std::string>& provider,
                                const std::optional<std::string>& source) {
  const fs::path root = collision::find_repo_root();
  // Counts below 1 become 0 before the cast, because a negative number would turn into a huge
  // unsigned one.
  auto filled = advance_fill::select_lane_fill(count < 1 ? 0 : static_cast<std::uint64_t>(count), project, mission,
                                               true, std::nullopt, root);
  if (!filled) return tl::unexpected(filled.error());
  const LaneAsk ask{model, harness, provider, source};
  const std::string holder = "advance:" + std::to_string(::getpid());
  Json entries = Json::array();
  std::uint64_t dispatched = 0;
  // Rows are handled one after another, and a failed lane becomes a skipped entry without stopping
  // the rest.
  for (const Json& row : filled->first) {
    const std::string* id_text = text_at(row, "id");
    const std::string id = id_text ? *id_text : std::string();
    const std::string key = "dispatch:" + id;
    auto lane = run_lane(row, id, key, holder, ask);
    if (lane) {
      ++dispatched;
      entries.push_back(std::move(*lane));
      continue;
    }
    // A skipped lane frees what it holds at once for the next dispatcher. A node
    // another dispatcher has claimed is that dispatcher's lane: the slot, held in
    // the lane's name by both, stays with the one launching into it.
    (void)claim_store::release(key, holder, std::nullopt, std::nullopt);
    if (lane.error() != kAlreadyClaimed)
      if (auto slot = claims::lanes::find_lane_slot(id, std::nullopt); slot && *slot)
        (void)claims::lanes::release_lane_slot(id, std::nullopt);
    entries.push_back(Json{{"node_id", id}, {"status", "skipped"}, {"error", lane.error()}});
  }
  Json fill = Json::object();
  // The fill's "filled" value is reported as "selected", and its other keys are copied unchanged.
  // Selected stays 0 if the fill has no such key.
  Json selected = 0;
  for (auto& [k, v] : filled->second.items()) {
    if (k == "filled")
      selected = v;
    else
      fill[k] = v;
  }
  fill["selected"] = selected;
  fill["dispatched"] = dispatched;
  // Each row adds exactly one entry, launched or skipped, so the difference is the number skipped:
  // 3 rows with 1 launched give 2.
  fill["skipped"] = entries.size() - dispatched;
  return Json{{"lanes", std::move(entries)}, {"fill", std::move(fill)}};
}

int run_lanes(const std::vector<std::string>& words) {
  // Help is looked for among all the words first, so it wins even where -h stands as another
  // option's value.
  for (const auto& w : words)
    if (w == "-h" || w == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  std::optional<std::int64_t> max;
  std::optional<std::string> project, mission, model, harness, provider, source;
  // Words are read strictly in pairs, and a value may itself look like an option: in "--project
  // --max 3" the project is "--max", and 3 is then reported as requiring a value. A repeated
  // option keeps its last value.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& name = words[i];
    if (i + 1 >= words.size()) {
      std::fprintf(stderr, "dispatch-lanes: %s requires a value\n", name.c_str());
      return 2;
    }
    const std::string& value = words[i + 1];
    if (name == "--max") {
      max = parse_signed(value);
      if (!max) return 2;
    } else if (name == "--project" || name == "-p") {
      project = value;
    } else if (name == "--mission") {
      mission = value;
    } else if (name == "--model" || name == "-m") {
      model = value;
    } else if (name == "--harness" || name == "-H") {
      harness = value;
    } else if (name == "--provider") {
      provider = value;
    } else if (name == "--source") {
      source = value;
    } else {
      std::fprintf(stderr, "dispatch-lanes: unexpected argument %s\n", name.c_str());
      return 2;
    }
  }
  if (source && !naming::codes().sources.count(*source)) {
    std::fputs("dispatch-lanes: unknown --source\n", stderr);
    return 2;
  }
  // A harness name passed as the provider is refused, so the two options cannot be mixed up
  // unnoticed.
  if ((model && blank(*model)) || (harness && !is_harness(*harness)) ||
      (provider && (blank(*provider) || is_harness(*provider)))) {
    std::fputs("dispatch-lanes: invalid model, harness or provider axis\n", stderr);
    return 2;
  }
  // The settings are loaded only when --max is absent; an explicit 0 counts as given.
  const std::int64_t count = max ? *max : configured_lanes();
  auto report = lanes(count, project, mission, model, harness, provider, source);
  if (!report) {
    std::fprintf(stderr, "dispatch-lanes: %s\n", report.error().c_str());
    return 1;
  }
  std::string out = json_text::indented_dumps(*report, 2, false) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  const auto& fill = (*report)["fill"];
  // Fails only when rows were chosen and none launched. An empty fill gives 0, and so does one
  // launch among several skips.
  return !(*report)["lanes"].empty() && fill["dispatched"] == 0 ? 1 : 0;
}

}  // namespace jiv::backlog::advance_lanes
