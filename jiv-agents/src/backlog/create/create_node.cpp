/*
 * Files a new node in the graph store and reports its id, or the reason it was refused. `run`
 * turns words into arguments and an exit code, and `create_node` does the work: it validates, then
 * reads the rows, builds a record and writes it under the version it read, starting over when
 * another writer got in first. What follows the write, from the creation vote to the birth hook,
 * concerns a node already stored and does not take it back. The closing read-back can still turn
 * the outcome into a refusal.
 */
#include "backlog/create/create_node.h"
#include "backlog/update_args/update_args.h"

#include <cstdio>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "backlog/autolink/autolink.h"
#include "backlog/birth/birth_hook.h"
#include "backlog/create/filing_rules.h"
#include "backlog/create/origin_stamp.h"
#include "backlog/create/plan_scan.h"
#include "backlog/create/provenance.h"
#include "backlog/node_ids/node_ids.h"
#include "backlog/style_check/style_check.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/keeper/graph_keeper_links.h"
#include "graph/model/settings.h"
#include "graph/nodes/fields.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/writes/edge_guards.h"
#include "home/paths/paths.h"
#include "plans/plan_stamp/plan_project.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"
#include "registry/state/read_only.h"
#include "os/env/env.h"

namespace jiv::backlog::create_cli {

namespace fs = std::filesystem;
using json_text::Json;
using graph_store::Rows;
using graph_store::StoreError;

namespace {

// Counts the first try too, so a filing waits and starts over at most four times.
constexpr int kAttempts = 5;
// Handed to each locked write separately, so a filing that retries gets it anew each time.
constexpr auto kLockDeadline = std::chrono::seconds(10);
constexpr std::size_t kSimilarShown = 3;

// Ends both difficulty refusals, for a missing and for an unknown value, so the filer learns how
// to judge it.
constexpr std::string_view kDifficultyHint =
    "Intrinsic work difficulty: expected duration, edge cases, unknowns, and a senior tech lead's estimate. Do not "
    "use current capacity or model quality.";

// An absent value becomes an explicit null, which keeps its key in the record.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Starting from an array makes an empty list come out as [] and not as null.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Gives null for a row that is no object or has no string id. The pointer leads into the row
// itself, so it must not be used after the row is changed, moved or destroyed.
const std::string* id_of(const Json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

Refusal read_failed(const StoreError& e) { return refused("graph read failed: " + e.message(), 1); }

// The members of a filing's registry row: its model, effort, spawner and team.
struct SessionRow {
  std::optional<std::string> model, effort, parent_session, team;
};

// Looks the session up by its harness id. With no session, an unreadable registry or no matching
// row, the fields stay empty and the filing goes on without them.
SessionRow session_row(const std::optional<std::string>& session_id) {
  SessionRow out;
  if (!session_id) return out;
  // The registry as the store's read and decode give it, through a read-only
  // connection when the store needs no set-up.
  auto registry = registry_read::load(paths::AgentsHome::from_env().registry_json());
  if (!registry) return out;
  for (const auto& row : registry->agents) {
    // The first row with this session id wins, because the loop stops there.
    if (row.harness_session_id != *session_id) continue;
    out.model = row.model;
    out.effort = row.effort;
    out.parent_session = row.spawned_by_session;
    // The team needs both parts: level 2 with scope "x" gives "L2 x", and a level alone gives
    // nothing.
    if (row.role_level && row.role_scope) out.team = fmt::format("L{} {}", *row.role_level, *row.role_scope);
    break;
  }
  return out;
}

// The directory a filing belongs to: `--cwd` made absolute, the project's
// configured root, else the main checkout of the current directory.
std::string filing_root(const AddArgs& args, const fs::path& here) {
  // A typed directory beats the project's root. A relative one is joined to the current directory,
  // so "sub" under /w becomes /w/sub, without a check that it exists.
  if (args.cwd) {
    fs::path p(*args.cwd);
    if (p.is_relative()) p = here / p;
    // The path ends up in a JSON record, whose strings have to be UTF-8.
    return text::utf8_lossy(p.string());
  }
  // A project without a configured root falls through to the checkout.
  if (args.project)
    if (auto root = settings::project_root(*args.project)) return *root;
  return repo_root(here);
}

fs::path current_dir() {
  std::error_code ec;
  // The overload with an error code does not throw when the current directory has been deleted;
  // "." then stands in for it.
  fs::path here = fs::current_path(ec);
  return ec ? fs::path(".") : here;
}

}  // namespace

// The lookup that finds nothing, so that `create_node` goes on to mint a new node.
std::optional<Json> no_existing_row(const std::vector<Json>&) { return std::nullopt; }

// Depends on its input alone. Values that are missing or belong to a later stage are written as
// null, so the keys of a new row do not vary with the flags given.
Json node_record(const RecordInputs& in) {
  Json r = Json::object();
  r["id"] = in.id;
  r["parent"] = opt(in.parent);
  r["tags"] = strings(in.tags);
  r["title"] = in.title;
  r["type"] = in.type;
  r["project"] = opt(in.project);
  r["cwd"] = in.cwd;
  // The store derives the real status when it writes the row.
  r["status"] = "idea";
  r["priority"] = in.priority;
  r["blocks_everything"] = in.blocks_everything;
  r["difficulty"] = in.difficulty;
  // The history opens with one entry that repeats the filed difficulty. Its time is the same `now`
  // that `created_at` gets, so the two agree exactly.
  Json filed = Json::object();
  filed["value"] = in.difficulty;
  filed["source"] = "filed";
  filed["ts"] = in.now;
  r["difficulty_history"] = Json::array({filed});
  r["domain"] = in.domain;
  r["blocked_by"] = strings(in.blocked_by);
  for (const char* k : {"session_id", "locked_at", "completed_at"}) r[k] = nullptr;
  r["has_brief"] = false;
  r["roadmap_id"] = opt(in.roadmap_id);
  r["vision_path"] = opt(in.vision_path);
  r["details"] = opt(in.details);
  r["size"] = opt(in.size);
  r["batch"] = opt(in.batch);
  r["cost_usd"] = nullptr;
  r["cost_sessions"] = Json::array();
  for (const char* k : {"plan_path", "pr_number", "pr_url", "merge_status"}) r[k] = nullptr;
  r["created_at"] = in.now;
  r["source"] = nullptr;
  r["source_kind"] = in.source_kind;
  for (const char* k : {"source_project", "source_inbox_msg", "artifact_url", "completion_note"}) r[k] = nullptr;
  r["source_session_id"] = opt(in.source_session_id);
  r["source_harness"] = opt(in.source_harness);
  r["source_model"] = opt(in.source_model);
  r["source_effort"] = opt(in.source_effort);
  r["source_parent_session"] = opt(in.source_parent_session);
  r["source_team"] = opt(in.source_team);
  r["source_cwd"] = opt(in.source_cwd);
  r["source_node_id"] = opt(in.source_node_id);
  r["source_plan_path"] = opt(in.source_plan_path);
  r["request_origin"] = in.request_origin;
  r["origin_evidence"] = opt(in.origin_evidence);
  return r;
}

// Checks the arguments without reading the graph and returns the first rule broken, so the order
// here decides which message a filer sees. Exit code 2 marks a p0 without its acknowledgement and
// a missing or unknown difficulty; the other refusals built here use 1.
Result<Checked, Refusal> validate(const AddArgs& a) {
  if (auto r = refuse_tracker_owned("add")) return Err(*r);
  static constexpr std::string_view kPriorities[] = {"p0", "p1", "p2", "p3"};
  if (std::find(std::begin(kPriorities), std::end(kPriorities), a.priority) == std::end(kPriorities))
    return Err(refused(fmt::format("Error: invalid priority '{}'. Must be: p0, p1, p2, p3", a.priority), 1));
  // The rule runs one way: p0 needs the flag, but the flag with a lower priority is accepted and
  // recorded.
  if (a.priority == "p0" && !a.blocks_everything)
    return Err(refused(
        "Error: p0 blocks everything else, usually a bug. Use --blocks-everything only when a broken service or "
        "fleet-wide resource leak blocks all downstream work. If it does, say so with --blocks-everything; otherwise "
        "file it p1.",
        2));
  if (!a.difficulty)
    return Err(refused(
        fmt::format("Error: non-interactive filing requires --difficulty (low, medium, high). {}", kDifficultyHint), 2));
  Checked out;
  // The normalized form goes into the record, not the word as typed.
  auto difficulty = fields::normalize_difficulty(*a.difficulty);
  if (!difficulty) return Err(refused(fmt::format("Error: {}. {}", difficulty.error().text, kDifficultyHint), 2));
  out.difficulty = *difficulty;
  static constexpr std::string_view kTypes[] = {"bug", "epic", "feature", "roadmap"};
  if (std::find(std::begin(kTypes), std::end(kTypes), a.type) == std::end(kTypes))
    return Err(refused(fmt::format("Error: invalid type '{}'. Must be one of: bug, epic, feature, roadmap", a.type), 1));
  // Sorted by byte order, as the refusal lists them.
  static constexpr std::string_view kKinds[] = {"from_inbox", "from_observation", "from_supervisor",
                                                "operator_request", "organic"};
  if (std::find(std::begin(kKinds), std::end(kKinds), a.source_kind) == std::end(kKinds))
    return Err(refused(fmt::format("Error: invalid --source-kind '{}'. Must be one of: {}", a.source_kind,
                                   fmt::join(kKinds, ", ")),
                       1));
  // Both flags fill the same `details` field of the record, where `details` would win and the
  // description would be lost without a word.
  if (a.details && a.description) return Err(refused("Error: pass --details or --description, not both", 1));
  // Duplicates are found after normalizing, so two spellings of one tag count once. The first
  // occurrence sets the order.
  std::set<std::string> seen;
  for (const auto& tag : a.tags) {
    auto t = fields::normalize_tag(tag);
    if (!t) return Err(refused("Error: " + t.error().text, 1));
    if (seen.insert(*t).second) out.tags.push_back(*t);
  }
  OriginStamp stamp = stamp_request_origin(a.source_kind, a.origin_evidence);
  // Claiming an operator's request is refused unless the stamp confirms that origin. For other
  // kinds, whatever origin the stamp gives is recorded.
  if (a.source_kind == "operator_request" && stamp.origin != "operator_request")
    return Err(refused("Error: " + stamp.refused.value_or(""), 1));
  out.request_origin = std::move(stamp.origin);
  out.origin_evidence = std::move(stamp.evidence);
  return out;
}

// Returns the message that forbids this parent, or nothing. A parent that matches no row is not
// refused here.
std::optional<std::string> birth_parent_refusal(const std::vector<Json>& rows, const Json& record,
                                                std::string_view parent) {
  auto at = node_ref::find_node_index(rows, parent);
  if (!at) return std::nullopt;
  const Json& p = rows[*at];
  // The message shows the stored id, which may differ from the reference typed; that reference is
  // used if the row has no string id.
  const std::string parent_id = id_of(p) ? *id_of(p) : std::string(parent);
  if (auto s = p.find("status"); s != p.end() && s->is_string()) {
    const auto& status = s->get_ref<const std::string&>();
    if (status == "superseded" || status == "deferred" || status == "done")
      return fmt::format(
          "Error: --parent {} is {}; the next reconcile re-parents children of closed nodes, so the edge would not "
          "survive. File under a live parent, or without --parent.",
          parent_id, status);
  }
  // The record is not among `rows` yet, so it is passed beside them.
  if (node_ref::would_exceed_epic_depth(rows, record, p))
    return fmt::format(
        "Error: parenting epic {} under {} exceeds the {}-level cap (mission -> epic -> leaf); an epic nests only "
        "under a mission",
        id_of(record) ? *id_of(record) : std::string(), parent_id, 2);
  return std::nullopt;
}

// Records the filer's evidence as the first encounter on the new node. A check or store call that
// fails ends in a warning and a plain return, so the filing is not affected. A version conflict is
// not retried either.
void append_creation_vote(const fs::path& graph_path, const std::string& id, const std::string& evidence,
                          const std::function<void()>& before_write) {
  auto skip = [&](const std::string& reason) {
    std::fprintf(stderr, "warning: creation vote skipped for %s: %s\n", id.c_str(), reason.c_str());
  };
  const std::string text(text::trim(evidence, text::Blanks::Unicode));
  if (text.empty()) return skip("an encounter with no evidence is a poll");
  // The gate's off switch is the operator's: an agent that sets it is not heard.
  const bool enforce = env::operator_switch("JIV_STYLE_ENFORCE") != std::optional<std::string>("0");
  if (enforce && !style_check::has_exception(text)) {
    // Stays empty when no configuration sets a cap. The first document with a usable value at
    // style, word_cap, encounter wins.
    std::optional<std::int64_t> cap;
    for (const Json& doc : settings::config_candidates()) {
      const Json* at = &doc;
      // Goes one key deeper per pass. A missing key leaves `at` null, which the next pass, or the
      // test after the loop for the last key, catches.
      for (const char* key : {"style", "word_cap", "encounter"}) {
        if (!at || !at->is_object()) {
          at = nullptr;
          break;
        }
        auto it = at->find(key);
        at = it == at->end() ? nullptr : &*it;
      }
      // A negative number or a value that is not an integer counts as unset, so the next document
      // is tried. Zero is accepted.
      if (at && at->is_number_integer() && at->get<std::int64_t>() >= 0) {
        cap = at->get<std::int64_t>();
        break;
      }
    }
    auto violations = style_check::check(text, "encounter", cap);
    if (!violations.empty()) return skip(style_check::format_violations(violations, "encounter"));
  }
  // The voter is who the identity service says the caller is; a vote stays a
  // self-declared sighting and grants nothing.
  auto self = spawn_context::resolve_self_identity(spawn_context::process_env_lookup(), paths::AgentsHome::from_env());
  auto blank = [](const std::optional<std::string>& v) {
    return !v || text::trim(*v, text::Blanks::Unicode).empty();
  };
  // An identity made of blanks counts as none; past this line both optionals are known to hold a
  // value.
  if (blank(self.session_id) || blank(self.harness)) return skip("no provable session identity");
  const std::string& session = *self.session_id;
  const std::string& harness = *self.harness;
  // Finds the byte length of the first eight characters without cutting one in half: bytes of the
  // form 10xxxxxx continue a character and are taken along. Eight ASCII letters give 8, eight
  // two-byte letters give 16, and a shorter id is taken whole.
  std::size_t cut = 0;
  for (int chars = 0; cut < session.size() && chars < 8; ++chars) {
    ++cut;
    while (cut < session.size() && (static_cast<unsigned char>(session[cut]) & 0xC0) == 0x80) ++cut;
  }
  Json record = Json::object();
  record["ts"] = time_text::isoformat(time_text::now());
  record["session_id"] = session;
  // The session id doubles as the key by which a second vote from the same voter is recognized
  // below.
  record["voter_key"] = session;
  record["voter_kind"] = "agent";
  record["harness"] = harness;
  record["jiv_id"] = session.substr(0, cut);
  record["evidence"] = text;
  // Effort and model come from the environment for this harness alone, and a blank variable counts
  // as unset.
  if (harness == "claude") {
    auto filled = [](const char* name) -> std::optional<std::string> {
      auto v = env::var(name);
      if (!v) return std::nullopt;
      std::string t(text::trim(*v, text::Blanks::Unicode));
      if (t.empty()) return std::nullopt;
      return t;
    };
    if (auto effort = filled("CLAUDE_EFFORT")) record["effort"] = *effort;
    // The model is recorded only when the base URL is set as well.
    if (filled("ANTHROPIC_BASE_URL"))
      if (auto model = filled("ANTHROPIC_MODEL")) record["model"] = *model;
  }
  // Read before the rows on purpose. If another writer lands in between, the version is too old
  // and the write is refused; in the other order, stale rows could pass under a fresh version and
  // undo that writer's work.
  auto version = backlog::version(graph_path);
  if (!version) return skip(version.error().message());
  auto read = backlog::read_entries_where_defaulted(graph_path, backlog::RowQuery{}, backlog::RowReadMode::Normal);
  if (!read) return skip(read.error().message());
  Rows rows = std::move(*read);
  // Points into `rows`, so it must not be used once they are moved into the request.
  Json* row = nullptr;
  for (Json& r : rows)
    if (const std::string* rid = id_of(r); rid && *rid == id) {
      row = &r;
      break;
    }
  if (!row) return skip(fmt::format("no node resolves to '{}'", id));
  // One voter has one encounter per node. An entry without a string `voter_key` is matched by its
  // `session_id`, and entries that are not objects are passed over.
  if (auto list = row->find("encounters"); list != row->end() && list->is_array())
    for (const Json& e : *list) {
      if (!e.is_object()) continue;
      auto key = e.find("voter_key");
      if (key == e.end() || !key->is_string()) key = e.find("session_id");
      if (key == e.end() || !key->is_string() || key->get_ref<const std::string&>() != session) continue;
      auto when = e.find("created_at");
      // The warning's time comes from `created_at`, or from `ts` when that is missing or null, and
      // reads "None" with neither.
      if (when == e.end() || when->is_null()) when = e.find("ts");
      std::string at = "None";
      if (when != e.end() && !when->is_null()) at = when->is_string() ? when->get<std::string>() : when->dump();
      return skip(fmt::format("voter {} already recorded an encounter on {} at {}", session, id, at));
    }
  auto list = row->find("encounters");
  // Anything but an array is replaced by an empty one, so the append below has a list to work on.
  if (list == row->end() || !list->is_array()) (*row)["encounters"] = Json::array();
  (*row)["encounters"].push_back(std::move(record));
  graph_store::MutateRequest req;
  req.rows = std::move(rows);
  req.expected_version = std::move(*version);
  // Runs between the reads and the write, the gap in which a rival's write would cause a conflict.
  if (before_write) before_write();
  auto wrote = graph_store::locked_mutate_with_hook(graph_path, std::move(req), kLockDeadline, nullptr);
  if (!wrote) return skip(wrote.error().message());
}

// A `Born` that carries a row means `existing` found one and nothing was written. A `Born` without
// a row means a new node was written and read back.
Result<Born, Refusal> create_node(const AddArgs& args, const ExistingRow& existing, const FilingSeams& seams) {
  JIV_ASSIGN_OR_RETURN(Checked checked, validate(args));
  const fs::path here = current_dir();
  // Settled once, before the loop, so a retry cannot change where the node belongs.
  const std::string root = filing_root(args, here);
  const std::optional<std::string> project = args.project ? args.project : detect_project(root);
  const fs::path graph = settings::graph_path();

  // These outlive the loop because the steps after the write need them. Each attempt that gets as
  // far as writing has set them afresh, so they describe the write that landed.
  std::string new_id;
  Json record;
  FilingProvenance prov;
  autolink::Resolution link;
  std::vector<std::string> receipts;
  // Has no condition of its own: it ends by the `break` after a successful write or by a return.
  for (int attempt = 0;; ++attempt) {
    // Taken before the rows for the same reason as in `append_creation_vote`: a write in between
    // must surface as a conflict.
    auto version = backlog::version(graph);
    if (!version) return Err(read_failed(StoreError::sqlite(version.error())));
    auto read = graph_store::read_rows(graph);
    if (!read) return Err(read_failed(read.error()));
    Rows rows = std::move(*read);
    // The ids in use, which the minted id has to avoid and against which the filing's origin is
    // looked up.
    std::set<std::string> ids;
    for (const Json& r : rows)
      if (const std::string* id = id_of(r)) ids.insert(*id);
    // Asked again on each attempt with fresh rows, so a matching node that a rival filed meanwhile
    // is returned and not doubled.
    if (existing)
      if (auto row = existing(rows)) {
        const std::string* id = id_of(*row);
        return Born{id ? *id : std::string(), std::move(*row)};
      }
    std::optional<std::string> source_node;
    // A source node named by the filer must resolve, or the filing is refused.
    if (args.source_node) {
      auto resolved = node_ref::resolve_asserted_id(*args.source_node, rows, "--source-node", std::nullopt);
      if (!resolved) return Err(refused(resolved.error(), 1));
      source_node = *resolved;
    }
    // Minted per attempt, since the rows may hold new ids after a conflict.
    auto minted = node_ids::mint_node_id(ids);
    if (!minted) return Err(refused(minted.error(), 1));
    new_id = *minted;
    const std::string now = time_text::isoformat(time_text::now());
    prov = session_provenance(here, source_node, ids);
    const SessionRow session = session_row(prov.session_id);

    RecordInputs in;
    in.id = new_id;
    in.title = args.title;
    in.type = args.type;
    in.cwd = root;
    in.priority = args.priority;
    in.difficulty = checked.difficulty;
    in.domain = args.domain;
    in.now = now;
    in.source_kind = args.source_kind;
    in.request_origin = checked.request_origin;
    in.parent = args.parent;
    in.project = project;
    in.roadmap_id = args.roadmap_id;
    in.vision_path = args.vision_path;
    // `validate` has refused the case where both are given, so no text is dropped here.
    in.details = args.details ? args.details : args.description;
    in.size = args.size;
    in.batch = args.batch;
    in.origin_evidence = checked.origin_evidence;
    in.tags = checked.tags;
    in.blocked_by = parse_blocker_list(args.blocked_by);
    in.blocks_everything = args.blocks_everything;
    in.source_session_id = prov.session_id;
    in.source_harness = prov.harness;
    in.source_model = session.model;
    in.source_effort = session.effort;
    in.source_parent_session = session.parent_session;
    in.source_team = session.team;
    in.source_cwd = prov.cwd;
    in.source_node_id = prov.source_node_id;
    in.source_plan_path = prov.plan_path;
    record = node_record(in);

    if (args.parent)
      if (auto refusal = birth_parent_refusal(rows, record, *args.parent)) return Err(refused(*refusal, 1));

    // The rows read are not needed again in this attempt: they become the working set.
    Rows working = std::move(rows);
    // Adds a copy. From here on, a change to the new node has to be made both in `record` and in
    // the last working row.
    working.push_back(record);
    link = autolink::resolve(record, working);
    // Kept until the write has landed, so an attempt that fails prints no receipt for a link that
    // was not stored.
    receipts = autolink::receipt_lines(link, new_id, working);
    if ((link.kind == "team" || link.kind == "linked") && link.target) {
      // The link's target replaces the parent. The working row is what gets written, while
      // `record` is what the birth hook and the plan projection look at later.
      record["parent"] = *link.target;
      working.back()["parent"] = *link.target;
    }
    // One reference that does not resolve refuses the whole filing, before anything is written.
    if (!args.related.empty()) {
      std::vector<std::string> peers;
      for (const auto& ref : update_cli::parse_list(args.related)) {
        auto peer = node_ref::resolve_asserted_id(ref, working, "--related", std::string_view(new_id));
        if (!peer) return Err(refused(peer.error(), 1));
        peers.push_back(*peer);
      }
      // Every peer resolved to a row, so the link cannot be refused for a missing one.
      (void)graph_keeper::set_related(working, new_id, peers);
    }
    // Comes after parent and relations are in place, and replaces the placeholder "idea" the
    // record was built with.
    graph_store::recompute_statuses_with_plan_rungs(working, nullptr);

    graph_store::MutateRequest req;
    // Leaves `working` spent, which is harmless because a retry reads the rows anew.
    req.rows = std::move(working);
    req.expected_version = std::move(*version);
    if (seams.before_write) seams.before_write(attempt);
    auto wrote = graph_store::locked_mutate_with_hook(graph, std::move(req), kLockDeadline, nullptr);
    if (wrote) break;
    // Only a version conflict is worth another try, as fresh rows may cure it. On the fifth
    // attempt, number 4 counting from zero, even a conflict is reported.
    if (wrote.error().kind == StoreError::Kind::VersionConflict && attempt < kAttempts - 1) {
      std::this_thread::sleep_for(seams.retry_wait);
      continue;
    }
    return Err(refused("graph write failed: " + wrote.error().message(), 1));
  }
  if (seams.after_write) seams.after_write(new_id);

  // Does its own read and write, so it has to wait until the node is in the store.
  if (args.evidence) append_creation_vote(graph, new_id, *args.evidence);
  // Notices go to standard error, which leaves standard output to the JSON receipt that `run`
  // prints.
  for (const auto& line : receipts) backlog::receipt::emit_line_to(std::cerr, line);
  if (prov.dropped_origin)
    std::fprintf(stderr, "origin: dropped '%s' (not in graph); filed with no origin\n", prov.dropped_origin->c_str());
  else if (prov.source_node_id)
    std::fprintf(stderr, "origin: %s\n", prov.source_node_id->c_str());
  if (auto rows = graph_store::read_rows(graph)) {
    // Statuses are derived for all rows before the comparison, since the warning shows them. They
    // change this copy only, and if the read fails the warning is simply left out.
    for (Json& r : *rows)
      if (r.is_object()) r["status"] = derive_status(r);
    for (const Json& r : *rows)
      if (const std::string* id = id_of(r); id && *id == new_id) {
        warn_similar_nodes(r, *rows, new_id);
        break;
      }
  }
  (void)birth::on_node_born(graph, record);
  // Looks at the parent after linking, so a parent that autolink chose counts too. The result is
  // ignored because the node is already stored.
  if (auto p = record.find("parent"); p != record.end() && p->is_string() && !p->get_ref<const std::string&>().empty())
    if (auto rows = graph_store::read_rows(graph))
      (void)plan_doc::project::project_graph_nodes(*rows, {new_id}, std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt);

  // Confirms the filing from the store itself. Archived rows are included, so a node that has
  // already been archived is not taken for a lost write.
  backlog::RowQuery q;
  q.include_archived = true;
  q.filter.id_in = std::vector<std::string>{new_id};
  auto back = backlog::read_entries_where_defaulted(graph, q, backlog::RowReadMode::Normal);
  // A failed read does not prove that the write was lost, so the message asks to verify first:
  // filing again at once could create a second node.
  if (!back)
    return Err(refused(fmt::format("Error: filed {} but the read-back could not confirm it (store read failed); "
                                   "verify before re-filing",
                                   new_id),
                       1));
  for (const Json& r : *back)
    if (const std::string* id = id_of(r); id && *id == new_id) return Born{new_id, std::nullopt};
  return Err(refused(
      fmt::format("Error: filed {} but it does not read back from the store; the write did not land", new_id), 1));
}

// Returns the process exit code. Help and the receipt go to standard output and refusals to
// standard error, so a script can read the output as JSON when a filing exits with 0.
int run(const std::vector<std::string>& words) {
  auto parsed = parse(words);
  if (std::holds_alternative<Help>(parsed)) {
    const std::string& help = add_help();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  if (auto* r = std::get_if<Refusal>(&parsed)) {
    std::fprintf(stderr, "%s\n", r->message.c_str());
    return r->code;
  }
  const AddArgs& args = std::get<AddArgs>(parsed);
  auto born = create_node(args);
  if (!born) {
    std::fprintf(stderr, "%s\n", born.error().message.c_str());
    return born.error().code;
  }
  // Holds the id and the title as typed; a caller that needs more has to look the node up.
  Json receipt = Json::object();
  receipt["id"] = born->id;
  receipt["title"] = args.title;
  std::string out = json_text::indented_dumps(receipt) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace jiv::backlog::create_cli
