/*
 * Counts recent failures per normalised key and turns the counts into node filings, encounters,
 * reopenings and questions. A tick loads the saved FoldState, brings its completion times up to
 * date from the graph, gathers rows from journals and banner snapshots, lets fold_pass choose the
 * actions, has execute_fold carry them out and then saves the state. The order matters: fold_pass
 * tells an open node from a done one by completed_at, so the refresh must come first. fold_pass
 * only computes from its arguments, while filing, mailing and graph writes happen in execute_fold
 * and what it calls. maybe_fold puts the hourly timer in front and supplies the owner lookup and
 * the wake call.
 */
#include "mail/notice_pass/fold.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "fleet/burn_watch/burn_watch.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "loops/runtime/dispatch.h"
#include "mail/notice_route/notice_route.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::notice_route::pass {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::int64_t kDay = 86400;
// Both the signature on the encounters written here and the mark record_encounter looks for, so
// changing it would let nodes that already carry one receive a second.
constexpr const char* kVoter = "system:notice-router";

// A key without a colon comes back whole, since substr accepts npos as a length.
std::string prefix_of(const std::string& key) { return key.substr(0, key.find(':')); }

std::string sha_hex(std::string_view text) { return digest::hex(digest::sha256(text)); }

// Folds "not an object", "no such member" and "not a string" into one empty result, so callers may
// pass a null `data` without checking it first.
std::optional<std::string> member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

/// The space journals in path order.
std::vector<fs::path> space_journals() {
  // Directory iteration has no defined order, so the sort keeps the row order stable between
  // folds; fold_pass relies on row order when it picks a group's first node. An entry is listed
  // whether or not it holds a journal, because each_journal_row skips what it cannot map.
  std::vector<fs::path> out;
  auto dir = spaces_dir();
  if (!dir) return out;
  std::error_code ec;
  std::vector<fs::path> spaces;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) spaces.push_back(it->path());
  std::sort(spaces.begin(), spaces.end());
  for (const auto& s : spaces) out.push_back(s / "events.jsonl");
  return out;
}

/// Each parsed row of each space journal, read through a read-only mapping so
/// a week of a long log is never copied into a buffer.
template <class F>
void each_journal_row(F&& on_row) {
  for (const auto& journal : space_journals()) {
    auto mapped = safe_read::map_regular(journal, safe_read::kStoreDocCap);
    if (!mapped) continue;
    // A view into the mapping, valid only while `mapped` lives; the parsed row handed to the
    // callback is a separate value.
    const std::string_view text = mapped->view();
    std::size_t at = 0;
    while (at < text.size()) {
      const auto nl = text.find('\n', at);
      std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      // A last line without a newline still counts: it runs to the end of the text, and `at` then
      // ends the loop. Lines that do not parse to an object are passed over, so one broken line
      // does not hide the rows after it.
      at = nl == std::string_view::npos ? text.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto row = json_text::parse(line); row && row->is_object()) on_row(*row);
    }
  }
}

std::optional<std::int64_t> ts_of(const Json& row) {
  auto ts = member_text(row, "ts");
  if (!ts) return std::nullopt;
  auto at = time_text::parse_rfc3339(*ts);
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
}

// Collects the foldable rows of the last seven days. Fold_pass compares a day's count with the
// whole group's size divided by seven, so the length of this window is part of that rule.
std::vector<FoldRow> scan_rows(std::int64_t now) {
  std::vector<FoldRow> out;
  each_journal_row([&](const Json& row) {
    const auto ts = ts_of(row);
    const auto type = member_text(row, "type");
    // Keeps ages from 0 up to, but not including, seven days. Rows dated after `now` are dropped,
    // as are rows without a readable time or type.
    if (!ts || !type || *ts > now || now - *ts >= 7 * kDay || !foldable(*type)) return;
    const Json data = row.contains("data") ? row["data"] : Json(nullptr);
    out.push_back(FoldRow{*type, member_text(data, "error").value_or(""), member_text(data, "node"), *ts});
  });
  return out;
}

// The ids of the producers flagged with a boolean true `warning` in the plugin's hook
// configuration. The environment variable wins; when it is unset or blank, the path recorded in
// the install directory is used. Any missing or malformed piece just yields fewer ids, or none.
std::set<std::string> warning_producers() {
  std::set<std::string> out;
  std::optional<std::string> root;
  if (auto v = env::var("CLAUDE_PLUGIN_ROOT"); v && !text::trim(*v).empty()) root = *v;
  if (!root) {
    auto dir = notice_route_dir();
    if (dir) {
      auto text = safe_read::read_regular(dir->parent_path() / "install" / "plugin-root", safe_read::kSmallRecordCap);
      if (text && !text::trim(*text).empty()) root = std::string(text::trim(*text));
    }
  }
  if (!root) return out;
  auto text = safe_read::read_regular(fs::path(*root) / "hooks" / "context-hooks.json", safe_read::kConfigCap);
  const auto doc = text ? json_text::parse(*text) : std::nullopt;
  if (!doc || !doc->is_object()) return out;
  auto groups = doc->find("groups");
  if (groups == doc->end() || !groups->is_object()) return out;
  for (const auto& [_, group] : groups->items()) {
    if (!group.is_object()) continue;
    auto producers = group.find("producers");
    if (producers == group.end() || !producers->is_array()) continue;
    for (const auto& p : *producers) {
      auto warning = p.is_object() ? p.find("warning") : p.end();
      if (p.is_object() && warning != p.end() && warning->is_boolean() && warning->get<bool>())
        if (auto id = member_text(p, "id")) out.insert(*id);
    }
  }
  return out;
}

// Turns banner snapshots of the last day into rows, one for each distinct session that was shown
// the same content of the same source. Showing a banner twice to session a and once to session b
// gives two rows, one short of the three that file a node.
std::vector<FoldRow> scan_banners(std::int64_t now) {
  std::vector<FoldRow> out;
  const auto producers = warning_producers();
  // Without warning producers no manifest entry could match, so the journals are not read at all.
  if (producers.empty()) return out;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> shown;
  each_journal_row([&](const Json& row) {
    if (member_text(row, "type") != "context_snapshot") return;
    const auto ts = ts_of(row);
    if (!ts || *ts > now || now - *ts >= kDay) return;
    const Json data = row.contains("data") ? row["data"] : Json(nullptr);
    const std::string session = member_text(data, "session_id").value_or("");
    auto manifest = data.is_object() ? data.find("source_manifest") : data.end();
    if (!data.is_object() || manifest == data.end() || !manifest->is_array()) return;
    for (const auto& e : *manifest) {
      const std::string source = member_text(e, "source_id").value_or("");
      if (!producers.count(source)) continue;
      // Sessions are collected per source and content hash, but the row built below carries only
      // the source. Counts of different contents therefore add up under one failure key: two
      // sessions on one hash and one on another make three rows.
      shown[{source, member_text(e, "content_hash").value_or("")}].push_back(session);
    }
  });
  for (const auto& [pair, sessions] : shown) {
    const std::set<std::string> distinct(sessions.begin(), sessions.end());
    // The rows are stamped `now` rather than with the snapshot's time, so they fall in fold_pass's
    // recent day and add nothing to the day before.
    for (std::size_t i = 0; i < distinct.size(); ++i) out.push_back(FoldRow{"banner", pair.first, std::nullopt, now});
  }
  return out;
}

/// The completion times of the state's nodes from the graph, when it can be read.
void refresh_completion(FoldState& state, std::int64_t now) {
  auto rows = graph_store::read_rows(backlog::settings::graph_path());
  // When the graph cannot be read, the completion times from the saved state stand as they are.
  if (!rows) return;
  for (auto& [_, entry] : state) {
    if (!entry.node) continue;
    const Json* row = nullptr;
    for (const auto& r : *rows)
      if (member_text(r, "id") == entry.node) {
        row = &r;
        break;
      }
    // A node that is absent from the graph keeps its entry unchanged.
    if (!row) continue;
    if (member_text(*row, "status") == "done") {
      // A completion time already held is kept, so fold_pass goes on comparing rows with the same
      // moment. Otherwise the graph's own time is taken, or `now` when that is missing or
      // unreadable, which means only rows later than this fold can count as a recurrence.
      if (entry.completed_at) continue;
      std::int64_t at = now;
      if (auto text = member_text(*row, "completed_at"))
        if (auto t = time_text::parse_rfc3339(*text))
          at = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
      entry.completed_at = at;
    } else {
      // A node that is no longer done counts as open again, whoever changed its status, and its
      // next rows lead to encounters rather than a reopening.
      entry.completed_at.reset();
    }
  }
}

// Gives the exit code and output of a `jiv` call. The code is 0 only on success; -1 stands for a
// call with no result or no exit code, so callers need only compare with 0.
std::pair<int, std::string> run_jiv(std::vector<std::string> args) {
  bounded_cmd::Command cmd = loop_dispatch::jiv_cmd("jiv");
  cmd.args = std::move(args);
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), 30);
  if (!ran) return {-1, ""};
  return {ran->success() ? 0 : ran->exit_code().value_or(-1), text::utf8_lossy(ran->out)};
}

}  // namespace

// Appends one encounter to the node and writes all rows back under the version read at the start.
// At most one encounter per node carries this voter key, so a later call for the same node returns
// an error instead of adding to the list.
Result<void, std::string> record_encounter(const std::string& node, const std::string& evidence,
                                           const std::function<void()>& before_write) {
  const fs::path graph = backlog::settings::graph_path();
  // The version must be read before the rows. A write that lands between the two reads then leaves
  // the expected version stale and the mutation is refused; in the opposite order, old rows would
  // pass under the new version and overwrite that write.
  auto version = backlog::version(graph);
  if (!version) return Err(version.error().message());
  auto rows = graph_store::read_rows(graph);
  if (!rows) return Err(rows.error().message());
  Json* row = nullptr;
  for (auto& r : *rows)
    if (member_text(r, "id") == node) {
      row = &r;
      break;
    }
  if (!row) return Err("no node resolves to '" + node + "'");
  if (!row->is_object()) return Err("node " + node + " is not an object");
  auto enc = row->find("encounters");
  if (enc != row->end() && enc->is_array())
    for (const auto& e : *enc)
      if (member_text(e, "voter_key") == kVoter)
        return Err(std::string("voter ") + kVoter + " already recorded an encounter on " + node);
  Json one = Json::object();
  one["created_at"] = time_text::isoformat(time_text::now());
  one["evidence"] = evidence;
  one["voter_key"] = kVoter;
  one["voter_kind"] = "agent";
  one["harness"] = "daemon";
  // An absent or non-array `encounters` is replaced by an empty list. The iterator `enc` must not
  // be used after this assignment, which may insert into the object.
  if (enc == row->end() || !enc->is_array()) (*row)["encounters"] = Json::array();
  (*row)["encounters"].push_back(std::move(one));
  graph_store::MutateRequest req;
  // The whole row set moves into the request, the changed row with it, so `row` is finished with
  // from here on.
  req.rows = std::move(*rows);
  req.expected_version = *version;
  if (before_write) before_write();
  auto written = graph_store::locked_mutate_with_hook(graph, std::move(req), std::chrono::seconds(10), nullptr);
  if (!written) return Err(written.error().message());
  return {};
}

namespace {

// Indexing creates a default entry for a key seen for the first time, which is how a filing enters
// the state.
KeyState& entry_of(FoldState& state, const std::string& key) { return state[key]; }

}  // namespace

// The suffixes include their underscore, so "push_failed" matches while plain "failed" and
// "push_failed_x" do not.
bool foldable(std::string_view type) {
  auto ends = [&](std::string_view suffix) {
    return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
  };
  return type == "banner" || type == "graph_status_drift" || type == "transition_rejected" || ends("_failed") ||
         ends("_dropped");
}

// Makes errors that differ only in numbers share a key. Banner rows skip this: their error field
// holds a source id, which is kept exactly apart from trimming.
std::string failure_key(const FoldRow& row) {
  const std::string_view error = text::trim(row.error);
  if (row.type == "banner") return "banner_repeated:" + std::string(error);
  std::string normal;
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < error.size();) {
    // A run must start with a decimal digit and then swallows hex digits of either case.
    // "3fa9c2e0" becomes "#", "30s" becomes "#s" and "0x1f" becomes "#x#", while "cafe" stays,
    // since letters alone never open a run.
    if (error[i] >= '0' && error[i] <= '9') {
      while (i < error.size() && hex(error[i])) ++i;
      normal += '#';
    } else {
      normal += error[i++];
    }
  }
  // The cap counts code points of the normalised error, so a long message cannot make an unbounded
  // key and no multi-byte character is split. The type and colon come on top of the 160.
  return row.type + ":" + std::string(text::first_code_points(normal, 160));
}

std::string fold_state_text(const FoldState& state) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json keys = Json::object();
  for (const auto& [key, e] : state) {
    Json o = Json::object();
    o["node"] = opt(e.node);
    o["created_at"] = opt(e.created_at);
    o["completed_at"] = opt(e.completed_at);
    o["last_encounter_ts"] = e.last_encounter_ts;
    o["last_question_ts"] = e.last_question_ts;
    keys[key] = std::move(o);
  }
  Json doc = Json::object();
  doc["keys"] = std::move(keys);
  return json_text::compact_dumps(doc, false);
}

// Accepts a document whole or not at all: one malformed entry rejects every key, and fold_tick
// then starts from an empty state. The node and its two times may be null or absent, but both
// `last_` times must be integers.
std::optional<FoldState> parse_fold_state(std::string_view text) {
  const auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_object()) return std::nullopt;
  FoldState out;
  for (const auto& [key, v] : keys->items()) {
    if (!v.is_object()) return std::nullopt;
    // Two layers of optional keep two cases apart: an empty outer value means the member has the
    // wrong type, an empty inner one means it is null or absent.
    auto integer = [&](const char* k) -> std::optional<std::optional<std::int64_t>> {
      auto it = v.find(k);
      if (it == v.end() || it->is_null()) return std::optional<std::int64_t>();
      if (!it->is_number_integer()) return std::nullopt;
      return std::optional<std::int64_t>(it->get<std::int64_t>());
    };
    KeyState s;
    if (auto n = v.find("node"); n != v.end() && !n->is_null()) {
      if (!n->is_string()) return std::nullopt;
      s.node = n->get<std::string>();
    }
    const auto created = integer("created_at"), completed = integer("completed_at");
    if (!created || !completed) return std::nullopt;
    s.created_at = *created;
    s.completed_at = *completed;
    for (auto [k, into] : {std::pair<const char*, std::int64_t*>{"last_encounter_ts", &s.last_encounter_ts},
                           std::pair<const char*, std::int64_t*>{"last_question_ts", &s.last_question_ts}}) {
      auto it = v.find(k);
      if (it == v.end() || !it->is_number_integer()) return std::nullopt;
      *into = it->get<std::int64_t>();
    }
    out[key] = std::move(s);
  }
  return out;
}

// Groups rows by failure key and weighs the last 24 hours against the day before. It changes
// neither the state nor the graph, so the same arguments give the same actions.
std::vector<FoldAction> fold_pass(const std::vector<FoldRow>& rows, const FoldState& state, std::int64_t now) {
  std::map<std::string, std::vector<const FoldRow*>> groups;
  // The groups point into `rows`, which must stay unchanged until the loop below is over.
  for (const auto& r : rows) groups[failure_key(r)].push_back(&r);
  std::vector<FoldAction> out;
  for (const auto& [key, group] : groups) {
    std::uint64_t recent = 0, prior = 0;
    std::int64_t first = 0, last = 0;
    std::optional<std::string> first_node;
    for (const FoldRow* r : group) {
      // Age 0 up to just under a day is recent, one day up to just under two is prior. Older rows
      // count only towards the group's size.
      const std::int64_t age = now - r->ts;
      if (age >= 0 && age < kDay) {
        first = recent == 0 ? r->ts : std::min(first, r->ts);
        last = recent == 0 ? r->ts : std::max(last, r->ts);
        // The first node met in row order, which need not belong to the oldest row.
        if (!first_node && r->node) first_node = r->node;
        ++recent;
      } else if (age >= kDay && age < 2 * kDay) {
        ++prior;
      }
    }
    if (recent == 0) continue;
    const std::string prefix = prefix_of(key);
    // Drifts and rejected transitions are everyday noise: they fold only on a spike.
    if ((prefix == "graph_status_drift" || prefix == "transition_rejected") && recent <= (group.size() / 7) * 3)
      continue;
    auto it = state.find(key);
    const KeyState* entry = it == state.end() ? nullptr : &it->second;
    // An entry without a node comes from a filing that returned no id. It is treated like a new
    // key, so the filing is tried again while three recent rows remain.
    if (!entry || !entry->node) {
      if (recent >= 3) out.push_back(FileAction{key, first_node, first, last, recent});
    } else if (!entry->completed_at) {
      // An open node takes two recent rows for an encounter, whereas a done one needs just a
      // single recent row later than its completion to be reopened.
      if (recent >= 2) out.push_back(EncounterAction{key, *entry->node, recent});
    } else if (last > *entry->completed_at) {
      out.push_back(ReopenAction{key, *entry->node, recent});
    }
    // Tested apart from the branches above, so one key can yield an encounter or a reopening and a
    // question in the same pass.
    if (entry && entry->node && recent >= 3) {
      // With 1 prior row, 3 recent ones qualify since 2 <= 3; with 2 prior rows it takes 4. No
      // prior rows at all is not a doubling, and only the age test can then lead to a question.
      const bool doubled = prior >= 1 && 2 * prior <= recent;
      const bool aging = entry->created_at && prior < recent && now - *entry->created_at >= 3 * kDay;
      // At most one question a day per key. A key never asked about holds 0 here, which lies far
      // enough back to pass.
      if ((doubled || aging) && now - entry->last_question_ts >= kDay) out.push_back(AskAction{key, *entry->node});
    }
  }
  return out;
}

bool mail_node_owner(const FoldWorld& world, const std::string& node, const std::string& text, std::int64_t now) {
  (void)now;
  const owner_ladder::Owner owner = world.resolve(node);
  // No session, or a blank one, means there is nobody to wake, and nothing is recorded.
  if (!owner.session || text::trim(*owner.session).empty()) return false;
  if (!world.wake(*owner.session, text)) return false;
  // Recorded only after a successful wake, under a hash of node and text, so the same words about
  // another node get a record of their own.
  record_sent_notice(sha_hex("fold:" + node + ":" + text), owner.scope.value_or(""));
  return true;
}

// Handles the actions one by one; a failed one leaves a note or nothing, and the rest still run.
// State fields change only as each step below allows, because they decide what the next fold does
// again.
std::uint64_t execute_fold(const std::vector<FoldAction>& actions, FoldState& state, const FoldWorld& world,
                           std::int64_t now, std::vector<std::string>& notes) {
  std::uint64_t delivered = 0;
  auto mail = [&](const std::string& node, const std::string& text) {
    const bool ok = mail_node_owner(world, node, text, now);
    delivered += ok ? 1 : 0;
    return ok;
  };
  for (const auto& action : actions) {
    if (const auto* f = std::get_if<FileAction>(&action)) {
      // Eight hex digits of the key's hash give the node a short tag that is the same at each
      // filing of that key.
      const std::string tag = "failure-key:" + sha_hex(f->key).substr(0, 8);
      const std::string prefix = prefix_of(f->key);
      const std::string details = "Folded by notice_route: " + std::to_string(f->recent) + " rows of " + f->key +
                                  " in 24h (first " + std::to_string(f->first) + ", last " + std::to_string(f->last) +
                                  "). Tag " + tag + ".";
      const auto [code, out] = run_jiv({"backlog", "idea", "Repeated failure: " + prefix, "--type", "bug",
                                        "--difficulty", "low", "--tag", tag, "--source-kind", "from_observation",
                                        "--origin-evidence", prefix, "--separate", "-J", "--details", details});
      std::optional<std::string> node;
      if (code == 0)
        if (auto doc = json_text::parse(out)) node = find_first_id(*doc);
      // The entry is written even when the filing failed or returned no id. Its node is then
      // empty, which makes the next pass file again.
      KeyState& e = entry_of(state, f->key);
      e.node = node;
      e.created_at = now;
      e.completed_at.reset();
      // Without a new node, the mail goes to the owner of the node named by the rows, if there is
      // one.
      const auto target = node ? node : f->first_node;
      if (!target) continue;
      if (!mail(*target, "Repeated failure filed: " + std::to_string(f->recent) + " rows of " + f->key +
                             " in 24h. Node carries tag " + tag + "."))
        notes.push_back("fold: undelivered mail for " + *target);
    } else if (const auto* e = std::get_if<EncounterAction>(&action)) {
      // A refusal, such as an encounter already present from this voter, leaves the entry
      // untouched and sends no mail.
      if (!record_encounter(e->node, "notice_route fold: " + std::to_string(e->recent) + " more rows of the key in 24h")) {
        notes.push_back("fold: encounter failed for " + e->node);
        continue;
      }
      entry_of(state, e->key).last_encounter_ts = now;
      (void)mail(e->node, "The repeated failure keeps recurring: " + std::to_string(e->recent) + " rows in 24h (node " +
                              e->node + ").");
    } else if (const auto* r = std::get_if<ReopenAction>(&action)) {
      if (run_jiv({"backlog", "update", r->node, "--status", "triage"}).first != 0) {
        notes.push_back("fold: reopen failed for " + r->node);
        continue;
      }
      // Cleared only after the update succeeded. A failed reopening keeps the completion time, so
      // later rows can call for it again at the next fold.
      entry_of(state, r->key).completed_at.reset();
      (void)mail(r->node, "A done node recurred: " + std::to_string(r->recent) +
                              " rows of its failure key in 24h; reopened to triage (" + r->node + ").");
    } else if (const auto* a = std::get_if<AskAction>(&action)) {
      // The day's wait starts only when the question was delivered; an undelivered one is due
      // again at the next fold.
      if (mail(a->node, "The failure rate doubled or the node is aging unclaimed: key " + a->key + ", node " + a->node +
                            ". What should change?"))
        entry_of(state, a->key).last_question_ts = now;
    }
  }
  return delivered;
}

std::pair<std::uint64_t, std::optional<std::string>> fold_tick(const FoldWorld& world) {
  const auto now = static_cast<std::int64_t>(time_text::now_epoch_secs());
  FoldState state;
  const auto dir = notice_route_dir();
  if (dir) {
    auto text = safe_read::read_regular(*dir / "fold.json", safe_read::kStateDocCap);
    if (text)
      if (auto parsed = parse_fold_state(*text)) state = std::move(*parsed);
  }
  refresh_completion(state, now);
  std::vector<FoldRow> rows = scan_rows(now);
  for (auto& b : scan_banners(now)) rows.push_back(std::move(b));
  const auto actions = fold_pass(rows, state, now);
  // Returns without saving. What the refresh changed is read from the graph again next time.
  if (actions.empty()) return {0, std::string("no_fold_actions")};
  std::vector<std::string> notes;
  const std::uint64_t count = execute_fold(actions, state, world, now, notes);
  // Saved after the actions so that the file holds their outcomes, such as new node ids and the
  // time of the last question.
  if (dir) (void)atomic_file::write_file_atomic(*dir / "fold.json", fold_state_text(state));
  if (notes.empty()) return {count, std::nullopt};
  std::string joined;
  // The notes become one line, cut to 160 code points.
  for (std::size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
  return {count, std::string(text::first_code_points(joined, 160))};
}

// An object's own id wins over nested ones, so {"ok":true,"node":{"id":"n-1"}} gives "n-1". Arrays
// are not entered, and the id is returned untrimmed.
std::optional<std::string> find_first_id(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto id = member_text(value, "id"); id && !text::trim(*id).empty()) return id;
  for (const auto& [_, member] : value.items())
    if (auto found = find_first_id(member)) return found;
  return std::nullopt;
}

std::optional<fs::path> spaces_dir() {
  auto dir = notice_route_dir();
  if (!dir) return std::nullopt;
  return dir->parent_path() / "spaces";
}

std::pair<std::uint64_t, std::optional<std::string>> maybe_fold(const FoldTimer& timer, const fs::path& agents_home,
                                                                const fs::path& workspace) {
  {
    // The lock covers only the timer, not the fold. A second caller during a long fold finds the
    // time already set and returns at once instead of waiting.
    std::lock_guard<std::mutex> lock(timer->first);
    const auto now = std::chrono::steady_clock::now();
    // The steady clock keeps the hour right when the wall clock is changed. An empty note tells
    // the caller that no fold ran.
    if (timer->second && now - *timer->second < std::chrono::seconds(3600)) return {0, std::nullopt};
    // Set before the work: a fold that fails also waits its hour.
    timer->second = now;
  }
  auto world = owner_ladder::world(paths::AgentsHome::at(agents_home), workspace);
  if (!world) return {0, std::string("world_unreadable")};
  FoldWorld w;
  // Captures `world` by reference, which holds because fold_tick finishes with the callbacks
  // before this function returns.
  w.resolve = [&](const std::string& node) {
    owner_ladder::Subject s;
    s.node = node;
    return owner_ladder::resolve(s, *world);
  };
  w.wake = [](const std::string& session, const std::string& text) {
    return burn_watch::wake_with_text(session, text, false, "jiv/notice-router", burn_watch::run_command).delivered;
  };
  return fold_tick(w);
}

}  // namespace jiv::notice_route::pass
