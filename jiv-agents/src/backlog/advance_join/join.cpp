/*
 * Adds workers to a graph node that is already held, by spawning agents in the holder's worktree.
 * A join needs a live claim, a usable worktree, no live joiners and a plan at least two wide; it
 * then settles how many joiners to start and which difficulty band each one gets. The brief and
 * policy files are written before the first spawn, because the spawn arguments point at the policy
 * files. A refusal carries the exit code, and the command wrapper journals refusals and successes
 * alike.
 */
#include "backlog/advance_join/join.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/settings.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/advance_join/plan_graph.h"
#include "backlog/advance_join/write_policies.h"
#include "backlog/collision/plan_collisions.h"
#include "backlog/dispatch/grid.h"
#include "backlog/dispatch/launch.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "drivers/claude/claude_drive.h"
#include "evidence/scrape/scrape.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "loopcheck/reads/transcript_tail.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/identity/naming.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::backlog::advance_join {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kSpawnTimeoutSecs = 600;
constexpr std::uint64_t kTruthTimeoutSecs = 30;
constexpr std::uint64_t kToplevelTimeoutSecs = 30;
constexpr std::size_t kTranscriptTailBytes = 131072;
// The age is compared with a strict less-than, so the odd millisecond lets a line exactly
// 1,200,000 ms (20 minutes) old still count as live.
constexpr std::int64_t kLiveWindowMs = 1'200'001;

// Goes into the brief only when the plan has bands, since the query it describes needs one.
constexpr const char* kDispatchRules =
    "\nFor each dispatch round, query --ready --band <your band>. Claim only the FIRST ready entry. Above-band tasks "
    "belong to peers. Re-query after a lost claim. Never retry a lost claim or dispatch the whole frontier.\n";

Refusal refuse(int code, std::string reason) { return Refusal{code, std::move(reason)}; }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// A file name made only of [A-Za-z0-9_-] (and dots for a node id, never leading):
// what the join lets name a file under the holder's worktree.
bool safe_file_stem(std::string_view s, bool dots) {
  // Empty text must fail here, because all_of over no characters is true. The leading dot test
  // also rejects "." and "..".
  if (s.empty() || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           (dots && c == '.');
  });
}

// Makes `root/a/b...` one component at a time, refusing any component that is a
// symbolic link or not a directory: the worktree's owner could point `.jiv` elsewhere.
Result<fs::path, std::string> real_dirs(const fs::path& root, std::initializer_list<const char*> parts) {
  fs::path dir = root;
  for (const char* part : parts) {
    dir /= part;
    // Something already at the path is accepted for the moment, whatever it is. The lstat below
    // then decides, and unlike stat it looks at a link itself instead of its target.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Err(std::string(std::strerror(errno)));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Err(std::string(std::strerror(errno)));
    if (S_ISLNK(st.st_mode)) return Err(fmt::format("{} is a symbolic link", dir.string()));
    if (!S_ISDIR(st.st_mode)) return Err(std::string(std::strerror(ENOTDIR)));
  }
  return dir;
}

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p) {
  // The JSON library throws on invalid UTF-8 by default. Dumping with the replace handler swaps
  // the bad bytes, and parsing the result back removes the quotes and escapes.
  return Json::parse(Json(p.string()).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
}

// Sets `key` in place when present, else appends it.
void set_key(Json& obj, const std::string& key, Json value) { obj[key] = std::move(value); }

// Combines fixed writable places with the policy's denied edits, both as paths under the worktree,
// except for the graph's directory, which lies wherever the settings put it.
Json sandbox_block(const fs::path& worktree, const Json& policy) {
  Json allow = Json::array();
  fs::path graph_dir = settings::graph_path().parent_path();
  // A graph path that is a bare file name has an empty parent, which stands for the current
  // directory.
  allow.push_back(path_text(graph_dir.empty() ? fs::path(".") : graph_dir));
  for (const char* sub : {".git/", ".jiv/", "target/", "node_modules/", ".venv/", "__pycache__/"})
    allow.push_back(path_text(worktree / sub));
  Json deny = Json::array();
  if (auto it = policy.find("deny_edit"); it != policy.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) deny.push_back(path_text(worktree / e.get<std::string>()));
  Json fsys = Json::object();
  fsys["allowWrite"] = std::move(allow);
  fsys["denyWrite"] = std::move(deny);
  Json block = Json::object();
  block["enabled"] = true;
  block["filesystem"] = std::move(fsys);
  return block;
}

// A value of the wrong type counts as missing, so a malformed row gives the fallback instead of a
// JSON type error.
std::string str_or(const Json& row, const char* key, std::string fallback) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The worktree a live claim names, held to an absolute directory at the top of a
// git worktree: whoever took the claim wrote it, and the join writes under it.
Result<fs::path, Refusal> holder_worktree(const std::string& id, const Json& metadata) {
  auto it = metadata.is_object() ? metadata.find("worktree") : metadata.end();
  if (!metadata.is_object() || it == metadata.end() || !it->is_string() || it->get<std::string>().empty())
    return Err(refuse(2, fmt::format("live claim for {} names no holder worktree; nothing to join", id)));
  const std::string w = it->get<std::string>();
  const auto unusable = [&] {
    return refuse(2, fmt::format("live claim for {} names no usable holder worktree ({}); nothing to join", id, w));
  };
  // A relative path would mean a different directory depending on where the join is run, so it is
  // refused.
  if (!fs::path(w).is_absolute()) return Err(unusable());
  std::error_code ec;
  if (!fs::is_directory(w, ec)) return Err(refuse(2, fmt::format("holder worktree for {} is gone ({}); nothing to join", id, w)));
  bounded_cmd::Command cmd("git", {"-C", w, "rev-parse", "--show-toplevel"});
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kToplevelTimeoutSecs);
  if (!out || !out->success()) return Err(unusable());
  const std::string top = trimmed(out->out);
  // Compares the directories themselves and not their spelling, so a path that reaches the top
  // through a link passes. A subdirectory fails: for /w/src git reports /w, which is another
  // directory.
  if (top.empty() || !fs::equivalent(fs::path(top), fs::path(w), ec) || ec) return Err(unusable());
  return fs::path(w);
}

// Lists the plan's bands from hardest to easiest, each once, whatever their order in the graph.
// The first one therefore serves as the top band, and difficulties other than these three are
// dropped.
std::vector<std::string> ordered_bands(const PlanGraph& graph) {
  std::vector<std::string> out;
  for (const char* band : {"high", "medium", "low"})
    if (std::find(graph.difficulties.begin(), graph.difficulties.end(), band) != graph.difficulties.end())
      out.emplace_back(band);
  return out;
}

// Looks up the default worker count, with a row for each priority p0 to p3 and columns for low,
// medium and high. For example, p1 with a high top band reads row 1, column 2 and gives 4, while
// p3 with low gives 1. The second character of the priority is used directly as the index, so the
// caller must have reduced it to p0 to p3 first.
std::int64_t derived_workers(const std::string& priority, const std::string& top) {
  const int col = top == "high" ? 2 : top == "low" ? 0 : 1;
  static constexpr std::int64_t table[4][3] = {{3, 4, 4}, {2, 3, 4}, {1, 2, 3}, {1, 1, 2}};
  return table[priority[1] - '0'][col];
}

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the transcript's newest timestamped line is within the live window.
bool transcript_fresh(const std::string& session, std::int64_t now) {
  auto path = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), session);
  if (!path) return false;
  auto lines = loopcheck::intent::read_tail_lines(*path, kTranscriptTailBytes);
  // Walks from the newest line back, and the first line with a readable timestamp decides. Lines
  // that do not parse are skipped, which also covers a first line cut off by the byte limit.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    Json line = Json::parse(*it, nullptr, false);
    if (line.is_discarded() || !line.is_object()) continue;
    auto ts = line.find("timestamp");
    if (ts == line.end() || !ts->is_string()) continue;
    auto at = time_text::parse_rfc3339(ts->get<std::string>());
    if (!at) continue;
    const auto at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
    // A timestamp later than the given time makes a negative age, which counts as fresh.
    return now - at_ms < kLiveWindowMs;
  }
  return false;
}

}  // namespace

// Journalling is best effort: without an agents home nothing is written, and a failed emit does
// not change the outcome of the join.
void join_emit(const std::string& type, const Json& data) {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return;
  (void)events::EventEmitter(home->events_jsonl(), "agents").emit(type, data);
}

std::vector<std::string> live_joiners(const std::string& id) { return live_joiners_at(id, now_ms()); }

// Picks the registered agents whose names start like a joiner of this node, asks one command about
// all their sessions, and returns the names judged alive. The time is passed in and matters only
// for the transcript check. No home, or a registry that cannot be read or decoded, gives an empty
// list.
std::vector<std::string> live_joiners_at(const std::string& id, std::int64_t now) {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return {};
  const fs::path registry = home->registry_json();
  auto doc = registry_store::read(registry);
  if (!doc) return {};
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return {};
  const auto dash = id.rfind('-');
  const std::string tail = dash == std::string::npos ? id : id.substr(dash + 1);
  // For the id "ab-12" the prefixes are "j-ab-12-", "jn-t-ab-12-", "j-12-" and "jn-t-12-". The
  // closing dash keeps node 12 from matching the joiners of node 123. An id without a dash is its
  // own tail, so the prefixes merely repeat.
  const std::string prefixes[] = {"j-" + id + "-", "jn-t-" + id + "-", "j-" + tail + "-", "jn-t-" + tail + "-"};
  std::vector<Json> candidates;
  for (const auto& entry : decoded->registry.agents) {
    Json row = state::encode_entry(entry);
    if (!row.is_object()) continue;
    const std::string name = str_or(row, "name", "");
    if (std::any_of(std::begin(prefixes), std::end(prefixes), [&](const std::string& p) { return name.starts_with(p); }))
      candidates.push_back(std::move(row));
  }
  // The sessions go into a single comma-separated argument, so the command runs once however many
  // candidates there are. A candidate without a session id cannot be asked about and is left out.
  std::string handles;
  for (const auto& c : candidates) {
    const std::string sid = str_or(c, "harness_session_id", "");
    if (sid.empty()) continue;
    if (!handles.empty()) handles += ",";
    handles += sid;
  }
  if (handles.empty()) return {};
  // Stays an empty object when the command fails or prints something that is not JSON. Each
  // candidate then has no state and is judged by the age of its transcript.
  Json truth = Json::object();
  auto ran = advance::bounded_command_env(scrape::jiv_bin(), {"agents", "truth", "--handles", handles, "--json"},
                                          kTruthTimeoutSecs, {});
  if (ran && ran->code == 0) {
    Json parsed = Json::parse(ran->out, nullptr, false);
    if (!parsed.is_discarded()) truth = std::move(parsed);
  }
  std::vector<std::string> live;
  for (const auto& c : candidates) {
    const std::string sid = str_or(c, "harness_session_id", "");
    Json record = nullptr;
    if (truth.is_object())
      if (auto it = truth.find(sid); it != truth.end()) record = *it;
    const std::string state = record.is_object() ? str_or(record, "state", "") : "";
    bool alive;
    // A finished session is dead whatever its transcript says, and an unknown or missing state
    // falls back on the transcript. Any other state counts as alive unless the record says the
    // session is unreachable, so a record without reachability is alive.
    if (state == "done") {
      alive = false;
    } else if (state == "unknown" || state.empty()) {
      alive = transcript_fresh(sid, now);
    } else {
      alive = str_or(record, "reachability", "") != "unreachable";
    }
    if (alive)
      if (auto n = c.find("name"); n != c.end() && n->is_string()) live.push_back(n->get<std::string>());
  }
  return live;
}

// Writes a policy file for each joiner whose band has an enforced policy, then the shared brief.
// The result maps joiner names to policy files; a joiner missing from it is spawned without a
// write policy argument. Names and bands are matched by index, so both lists must be in the same
// order. A failure part way leaves the files written so far in place.
Result<std::map<std::string, fs::path>, Refusal> write_join_files(const fs::path& worktree, const std::string& id,
                                                                 const std::vector<std::string>& names,
                                                                 const std::vector<std::string>& joiner_bands,
                                                                 const std::vector<std::string>& bands,
                                                                 const std::map<std::string, Json>& policies) {
  // The id becomes the brief's file name, so one holding a slash would name a path in another
  // directory. The test comes before any directory is made.
  if (!safe_file_stem(id, true))
    return Err(refuse(1, fmt::format("join cannot write the joiner brief: node id {} is not a file name", id)));
  auto brief_dir = real_dirs(worktree, {".jiv", "join-briefs"});
  if (!brief_dir) return Err(refuse(1, fmt::format("join cannot write the joiner brief: {}", brief_dir.error())));
  const std::string lead = names.empty() ? std::string() : names.front();
  std::string brief = fmt::format(
      "# Joiner brief: {0}\n\nlead and mail hub: {1}\n\nRoute findings and questions through {1}. The lead collects, "
      "deduplicates and sends one message to the node holder.\n",
      id, lead);
  if (!bands.empty()) {
    brief += "\nband table:\n\n| worker | band |\n|--------|------|\n";
    for (std::size_t i = 0; i < names.size() && i < joiner_bands.size(); ++i)
      brief += fmt::format("| {} | {} |\n", names[i], joiner_bands[i]);
    brief += kDispatchRules;
  }
  brief += fmt::format(
      "\nBefore dispatching any worker, claim ONE ready task via `jiv backlog task update {} <task> --status "
      "in_progress`.\n",
      id);
  std::map<std::string, fs::path> written;
  for (std::size_t i = 0; i < names.size() && i < joiner_bands.size(); ++i) {
    auto it = policies.find(joiner_bands[i]);
    if (it == policies.end()) continue;
    auto verdict = it->second.find("verdict");
    if (verdict == it->second.end() || *verdict != "enforced") continue;
    if (!safe_file_stem(names[i], false)) return Err(refuse(1, fmt::format("joiner name {} is not a file name", names[i])));
    auto part_dir = real_dirs(worktree, {".jiv", "join-partition"});
    if (!part_dir) return Err(refuse(1, part_dir.error()));
    // Policies are kept by band, so the joiner's own name and sandbox block are set on a copy and
    // the caller's map stays as it was.
    Json policy = it->second;
    set_key(policy, "worker", names[i]);
    set_key(policy, "sandbox", sandbox_block(worktree, it->second));
    const fs::path file = *part_dir / (names[i] + ".json");
    if (auto w = atomic_file::write_file_atomic(file, policy.dump(-1, ' ', false, Json::error_handler_t::replace), 0644);
        !w)
      return Err(refuse(1, w.error().message()));
    brief += fmt::format("\n{}: write policy enforced for band {}. Read {} before edits.\n", names[i], joiner_bands[i],
                         path_text(file));
    written[names[i]] = file;
  }
  // The brief is written last because the loop above adds a line to it for each policy file.
  if (auto w = atomic_file::write_file_atomic(*brief_dir / (id + ".md"), brief, 0644); !w)
    return Err(refuse(1, w.error().message()));
  return written;
}

// Runs the whole join and returns the report, or a refusal with its exit code. The requested
// worker count is only a wish, limited below by the plan's width and, with the sandbox on, by the
// number of bands.
Result<Json, Refusal> join(const std::string& node, std::optional<std::int64_t> workers,
                           const std::optional<std::string>& model) {
  auto rows = graph_store::read_rows_strict(settings::graph_path());
  if (!rows) return Err(refuse(2, rows.error().message()));
  auto [index, ambiguous] = backlog_ready::find_node_index(*rows, node);
  if (!index) return Err(refuse(2, fmt::format("no graph node {}", node)));
  const Json& row = (*rows)[*index];
  // From here on the row's own id replaces what the caller typed, because the claim key, the
  // joiner names and the brief file are all built from it.
  const std::string id = str_or(row, "id", node);
  const std::string plan_path = str_or(row, "plan_path", "");
  if (plan_path.empty()) return Err(refuse(4, fmt::format("{} has no bound plan", id)));

  auto [verdict, record] = claims::status("node:" + id, std::nullopt);
  if (verdict != claims::ClaimState::Live)
    return Err(refuse(2, fmt::format("{} has no live node claim (state: {}); nothing to join", id,
                                     claims::state_name(verdict))));
  auto worktree = holder_worktree(id, record ? record->metadata : Json(nullptr));
  if (!worktree) return Err(worktree.error());

  // Has to come before the files are written: the brief's path depends only on the node id, so a
  // second join would overwrite the brief the running joiners use.
  if (auto live = live_joiners(id); !live.empty()) {
    std::string list;
    for (const auto& n : live) list += (list.empty() ? "" : ", ") + n;
    return Err(refuse(5, fmt::format("{} is already joined by {}; join is not idempotent", id, list)));
  }

  // A relative plan path is resolved against the holder's worktree, the same directory the joiners
  // are started in.
  const fs::path plan = collision::resolve_plan_path(plan_path, *worktree);
  auto graph = plan_graph(plan);
  if (!graph) return Err(refuse(4, fmt::format("{} bound plan unreadable: {}", id, graph.error())));
  auto wide = width(*graph);
  if (!wide) return Err(refuse(4, fmt::format("{} plan task graph unsolvable: {}", id, wide.error())));
  if (*wide < 2) return Err(refuse(3, fmt::format("width {}: a second worker has nothing to pull", *wide)));

  const auto bands = ordered_bands(*graph);
  const std::string top = bands.empty() ? "medium" : bands.front();
  std::string priority = str_or(row, "priority", "p2");
  // Any other priority becomes p2, which also keeps the table lookup in derived_workers within its
  // four rows.
  if (priority != "p0" && priority != "p1" && priority != "p2" && priority != "p3") priority = "p2";
  const std::int64_t asked = workers ? *workers : derived_workers(priority, top);

  // The settings of where the join runs, not the holder's worktree: the holder
  // does not decide whether its joiners are sandboxed.
  const Json settings_doc = advance_settings::load_merged(std::nullopt);
  const Json* flag = nullptr;
  if (settings_doc.is_object()) {
    const auto ptr = Json::json_pointer("/join/sandbox");
    if (settings_doc.contains(ptr)) flag = &settings_doc.at(ptr);
  }
  // Only a JSON true turns the sandbox on; a missing key, the text "true" or the number 1 leaves
  // it off.
  const bool sandbox = flag && flag->is_boolean() && flag->get<bool>();

  // One unit of width is left for the holder. A plan of width 4 with 4 workers asked for gets 3
  // joiners, and a request of 0 or less is raised to 1. As the width is at least 2 here, the count
  // is never below 1, which the later uses of the first name rely on.
  std::int64_t count = std::min<std::int64_t>(std::max<std::int64_t>(asked, 1), static_cast<std::int64_t>(*wide) - 1);
  // With the sandbox on, no band is given out twice: a plan with only high and low bands gets at
  // most two joiners.
  if (sandbox && !bands.empty()) count = std::min<std::int64_t>(count, static_cast<std::int64_t>(bands.size()));

  std::vector<std::string> joiner_bands;
  // Bands are dealt out in turn, hardest first: high and low with three joiners gives high, low,
  // high. A plan without bands gives each joiner an empty band.
  for (std::int64_t i = 0; i < count; ++i)
    joiner_bands.push_back(bands.empty() ? std::string() : bands[static_cast<std::size_t>(i) % bands.size()]);
  std::map<std::string, Json> policies;
  if (sandbox) policies = write_policies(*graph, joiner_bands);

  // All names are minted before the files are written and the first agent is started, so an
  // invalid name stops the join early. The first name is the lead that the brief and the other
  // joiners refer to.
  std::vector<std::string> names;
  for (std::int64_t k = 1; k <= count; ++k) {
    const std::string slug = std::to_string(k);
    auto name = naming::dispatch_agent_name("jn", "t", id, slug, std::nullopt, std::nullopt, std::nullopt);
    if (!name) return Err(refuse(6, fmt::format("joiner name unmintable: {}", name.error().message())));
    names.push_back(*name);
  }

  auto files = write_join_files(*worktree, id, names, joiner_bands, bands, policies);
  if (!files) return Err(files.error());

  const std::string plan_text = plan.string();
  Json spawned = Json::array();
  Json lanes = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string& band = joiner_bands[i];
    Json request = Json::object();
    request["difficulty"] = band;
    request["plan_path"] = plan_text;
    request["priority"] = priority;
    dispatch_resolve::GridLane lane;
    // Without a band there is nothing to look up, so the lane stays empty and the spawn uses just
    // the caller's model, if one was given.
    if (!band.empty()) lane = dispatch_resolve::grid_lane_for(request, model, std::nullopt, std::nullopt);
    // Joiners are spawned on the claude harness below, so a lane chosen for another one is emptied
    // as a whole: its model, route and account must not be passed on. The note keeps the reason
    // for the report.
    if (lane.harness && *lane.harness != "claude") {
      lane.note = fmt::format("grid=harness-not-claude ({})", *lane.harness);
      lane.harness.reset();
      lane.model.reset();
      lane.route.reset();
      lane.account.reset();
    }
    std::vector<std::string> args = {"agents", "spawn", "--substrate", "thread", "--harness", "claude",
                                     "--cwd",  worktree->string(), "--name", name};
    // The lane's model wins, and the caller's model fills in when the lane has none.
    if (const auto& m = lane.model ? lane.model : model) args.insert(args.end(), {"--model", *m});
    if (lane.route) args.insert(args.end(), {"--route", *lane.route});
    if (lane.account) args.insert(args.end(), {"--account", *lane.account});
    if (auto f = files->find(name); f != files->end())
      args.insert(args.end(), {"--sandbox-write-policy", f->second.string()});
    args.push_back("/jiv:execute waves " + plan_text);
    const std::string assignment = i == 0 ? fmt::format("lead joiner of {}: you are the mail hub {}", id, names[0])
                                          : fmt::format("joiner of {}: mail hub is {}", id, names[0]);
    auto ran = advance::bounded_command_env(scrape::jiv_bin(), args, kSpawnTimeoutSecs,
                                            {{"TARGET_BRIEF", assignment}, {"JIV_WORKER_BAND", band}});
    if (!ran) return Err(refuse(1, ran.error()));
    // A zero exit code is not enough: the output must also yield an identity for the spawned
    // agent.
    if (ran->code != 0 || advance_dispatch::spawn_receipt_identity(ran->out).empty()) {
      std::string detail = trimmed(ran->err);
      if (detail.empty()) detail = trimmed(ran->out);
      // A spawn that ran but failed refuses the join only while no joiner has started. If the
      // first of three fails, the join ends with code 1; if the second fails, it is reported on
      // stderr and the third is still tried.
      if (spawned.empty()) return Err(refuse(1, fmt::format("join spawn {} failed: {}", name, detail)));
      std::cerr << fmt::format("join: spawn {} failed: {}\n", name, detail) << std::flush;
      continue;
    }
    spawned.push_back(name);
    Json entry = Json::object();
    entry["band"] = band;
    entry["harness"] = opt_json(lane.harness);
    entry["model"] = opt_json(lane.model);
    if (!sandbox) {
      entry["sandbox"] = "off";
    } else {
      // Stands when the joiner's band has no policy, or its policy has no verdict text.
      std::string v = "unevaluated";
      if (auto p = policies.find(band); p != policies.end())
        if (auto it = p->second.find("verdict"); it != p->second.end() && it->is_string()) v = it->get<std::string>();
      entry["sandbox"] = v;
    }
    // The joiner had a band but no lane was used, either because the lookup named no harness or
    // because the lane was emptied above.
    if (!band.empty() && !lane.harness) {
      entry["grid"] = "declined";
      if (lane.note) entry["grid_reason"] = *lane.note;
    }
    lanes[name] = std::move(entry);
  }

  Json report = Json::object();
  report["node"] = id;
  report["worktree"] = worktree->string();
  report["width"] = *wide;
  report["priority"] = priority;
  report["band"] = top;
  // This is the number asked for or derived, before the limits. With 4 asked on a plan of width 3
  // it says 4, while the spawned list holds at most 2 names.
  report["workers"] = asked;
  report["workers_source"] = workers ? "explicit" : "derived";
  report["spawned"] = std::move(spawned);
  // The lead is known to have started: had its spawn failed, the spawned list would have been
  // empty and the join refused.
  report["lead"] = names.front();
  report["lanes"] = std::move(lanes);
  return report;
}

namespace {

// A signed 64-bit decimal: one optional sign, then digits only, no overflow.
std::optional<std::int64_t> parse_i64(const std::string& w) {
  std::string_view s = w;
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. Remembering it
  // makes "+-5" fail, because the minus is then tested as a digit; "+5" gives 5 and "-5" gives -5.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  std::string_view digits = !s.empty() && s.front() == '-' && !plus ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits that do not fit, such as 9223372036854775808, set the error code and are refused rather
  // than cut down.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int usage_fault(const std::string& line) {
  std::cerr << line << "\n" << std::flush;
  return 2;
}

}  // namespace

// Turns the command words into one of four actions: help, the width query, the armed query or a
// join. A refused join exits with the refusal's own code, and faulty words exit with 2.
int run(const std::vector<std::string>& args) {
  // A help word anywhere wins, even behind words that would otherwise be a usage fault.
  if (std::any_of(args.begin(), args.end(), [](const std::string& w) { return w == "-h" || w == "--help"; })) {
    std::cout << "usage: jiv backlog join NODE [--workers N] [--model MODEL|-m MODEL]\n"
                 "Join a held wide plan. Refusals: 2 no live claim, 3 width one, 4 unreadable plan, 5 already "
                 "joined, 6 invalid name.\n"
              << std::flush;
    return 0;
  }
  // The two query forms match only with exactly two words and are tested before the options. On
  // its own, "width" is therefore read as a node name.
  if (args.size() == 2 && args[0] == "width") {
    auto graph = plan_graph(args[1]);
    if (!graph) return 1;
    auto wide = width(*graph);
    // Failures of the width query print nothing; the caller sees just exit code 1.
    if (!wide || *wide < 1) return 1;
    std::cout << *wide << "\n" << std::flush;
    return 0;
  }
  if (args.size() == 2 && args[0] == "armed") {
    auto [armed, source] = advance::auto_continue_resolve(fs::path(args[1]));
    std::cout << "armed=" << (armed ? "true" : "false") << " rank=" << source << "\n" << std::flush;
    return 0;
  }
  std::optional<std::string> node;
  std::optional<std::int64_t> workers;
  std::optional<std::string> model;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--workers") {
      // The next word is read as the number even when it starts with a dash, so "--workers -3"
      // parses, and the join later raises it to 1.
      std::optional<std::int64_t> v = i + 1 < args.size() ? parse_i64(args[i + 1]) : std::nullopt;
      if (!v) return usage_fault("join: --workers requires an integer");
      workers = v;
      ++i;
    } else if (w == "--model" || w == "-m") {
      if (i + 1 >= args.size() || text::trim(args[i + 1]).empty())
        return usage_fault("join: --model must not be empty");
      // Stepping the index here keeps the model's name from being read as the node on the next
      // turn.
      model = args[++i];
    } else if (!w.starts_with("-") && !node) {
      // Only the first bare word is the node. A second one falls through to the fault below, as
      // does an unknown option.
      node = w;
    } else {
      return usage_fault("join: unexpected argument " + w);
    }
  }
  if (!node) return usage_fault("join: NODE is required");
  auto outcome = join(*node, workers, model);
  if (!outcome) {
    // A refusal is journalled under the name the caller typed, since the row's id may never have
    // been found.
    Json data = Json::object();
    data["node"] = *node;
    data["code"] = outcome.error().code;
    data["reason"] = outcome.error().reason;
    join_emit("join_refused", data);
    std::cerr << "backlog join: " << outcome.error().reason << "\n" << std::flush;
    return outcome.error().code;
  }
  const Json& report = *outcome;
  // Gives null for a key the report lacks, so the journal entry keeps the same keys.
  const auto member = [&](const char* key) {
    auto it = report.find(key);
    return it == report.end() ? Json(nullptr) : *it;
  };
  Json data = Json::object();
  data["node"] = member("node");
  data["width"] = member("width");
  const Json spawned = member("spawned");
  // Without an explicit count this is the number actually spawned, not the derived number the
  // report shows as its workers.
  data["requested"] = workers ? Json(*workers) : Json(spawned.is_array() ? spawned.size() : 0);
  data["spawned"] = spawned;
  data["lead"] = member("lead");
  const Json lanes = member("lanes");
  // Reduces the lanes to a map from joiner name to band, leaving the harness, model and sandbox
  // details to the printed report.
  Json band = nullptr;
  if (lanes.is_object()) {
    band = Json::object();
    for (const auto& [name, lane] : lanes.items()) {
      auto b = lane.is_object() ? lane.find("band") : lane.end();
      band[name] = lane.is_object() && b != lane.end() ? *b : Json(nullptr);
    }
  }
  data["band"] = std::move(band);
  join_emit("join_dispatched", data);
  std::cout << report.dump(2) << "\n" << std::flush;
  return 0;
}

}  // namespace jiv::backlog::advance_join
