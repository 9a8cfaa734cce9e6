/*
 * Carries a retask to an agent's pane by running subcommands of the program's own binary, and
 * answers with one JSON receipt on stdout. run_payload reads the request from stdin, resolves the
 * worker to a registry row, builds a LiveSeams for it and hands its callbacks to execute_retask,
 * which decides what to call. Pane and PR commands go through one replaceable runner, while
 * registry and graph data are reached directly. The seams share state that changes as steps
 * succeed: current_session, cleared and registry_name. Later steps and the refusal receipt read
 * that state, so a failure halfway still reports how far the worker got.
 */
#include "loops/retask/transport.h"

#include <cstdio>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "cli/door/door.h"
#include "client/verbs/client_verbs.h"
#include "drivers/claude/claude_drive.h"
#include "evidence/scrape/scrape.h"
#include "graph/store/graph_path.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "harness/manifest/evaluate.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "registry/rename/rename.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::retask::transport {

namespace fs = std::filesystem;

namespace {

// The mux answers a send refused for the identity the pane shows with this status.
constexpr int kIdentityRefusedExit = 23;
// Enough of a transcript's end to hold its last permission-mode record.
constexpr std::size_t kTranscriptTail = 1u << 20;
// The pause is skipped after the last poll, so the longest wait is 39 pauses of 250 ms, or 9.75 s,
// plus the time the registry reads take.
constexpr int kRestampPolls = 40;
constexpr std::chrono::milliseconds kRestampPause{250};
constexpr std::uint64_t kPrStatusSecs = 60;

// Compiled once, on first use. The group name must stay "predecessor", because restamp asks for
// the capture by that name.
const regex::Regex& codex_receipt_pattern() {
  static const regex::Regex re = [] {
    auto r = regex::Regex::compile("To continue this session, run codex resume (?P<predecessor>\\S+)");
    if (!r) std::abort();  // static codex receipt regex
    return std::move(*r);
  }();
  return re;
}

// Picks the failure kind from the third argument, the verb of a pane command: {"mux", "pane",
// "send", ...} gives pane_send_timeout. Anything else, shorter argument lists included, falls back
// to pane_read_timeout.
std::string failure_kind(const std::vector<std::string>& args) {
  if (args.size() > 2 && args[2] == "wait") return "pane_wait_timeout";
  if (args.size() > 2 && args[2] == "send") return "pane_send_timeout";
  return "pane_read_timeout";
}

// The last line of a text that is not blank, trimmed.
std::optional<std::string> last_nonblank_line(std::string_view text) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  // The bound is inclusive so that text ending in a newline gets one last, empty pass and then
  // leaves through the break. "a\n\nb\n" yields "b", and text with only blank lines yields
  // nothing.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    auto line = text::trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos),
                           text::Blanks::Unicode);
    if (!line.empty()) last = std::string(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return last;
}

// A missing key reads as JSON null, so callers can compare the result or copy it into a receipt
// without testing for the key first.
Json or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Never fails outright: a runner failure or unreadable output becomes an object with only an
// "error" key. The caller then finds no PR state in it and refuses with that error. The command's
// exit code is not consulted; the JSON decides.
Json pr_status(LiveSeams& seams, std::int64_t pr, const Json& node) {
  std::optional<fs::path> cwd;
  if (auto c = node.find("cwd"); c != node.end() && c->is_string()) cwd = fs::path(c->get<std::string>());
  auto ran = seams.runner({"do", "pr", "status", std::to_string(pr)}, kPrStatusSecs, cwd);
  if (!ran) return Json{{"error", "pr status timed out"}};
  // Trimming comes before the search for the last newline. Otherwise output such as
  // "note\n{...}\n" would give an empty last line instead of the JSON object. Anything printed
  // before that line is ignored.
  const std::string out(text::trim(text::utf8_lossy(ran->out), text::Blanks::Unicode));
  const auto nl = out.rfind('\n');
  std::string_view last = nl == std::string::npos ? std::string_view(out) : std::string_view(out).substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  Json status = last.empty() ? Json() : Json::parse(last, nullptr, false);
  if (status.is_discarded() || !status.is_object()) return Json{{"error", "pr status output was not JSON"}};
  return status;
}

}  // namespace

// Separates a command that gave no answer from one that answered badly. Failing to run, running
// out of time and ending without an exit code are all TransportFailure, whereas a nonzero exit
// code is an ordinary CommandOutput that each caller judges for itself.
CommandRunner live_runner() {
  return [](const std::vector<std::string>& args, std::uint64_t timeout_secs,
            const std::optional<fs::path>& cwd) -> Result<CommandOutput, TransportFailure> {
    bounded_cmd::Command cmd;
    cmd.program = scrape::jiv_bin();
    cmd.args = args;
    cmd.cwd = cwd;
    const std::string kind = failure_kind(args);
    auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
    if (!ran) return Err(TransportFailure{kind, ran.error().message()});
    if (ran->timed_out) return Err(TransportFailure{kind, fmt::format("timed out after {}s", timeout_secs)});
    if (!ran->exit_code()) return Err(TransportFailure{kind, std::nullopt});
    return CommandOutput{*ran->exit_code(), std::move(ran->out), std::move(ran->err)};
  };
}

// Without a pane, mux_session and pane_id are not set here. The row's session id has to be copied
// into current_session before the row is moved into the struct.
LiveSeams LiveSeams::live(RetaskRow row, const std::optional<PaneRef>& pane, std::string node, fs::path registry,
                          fs::path graph) {
  LiveSeams s;
  if (pane) {
    s.mux_session = pane->session;
    s.pane_id = std::to_string(pane->pane_id);
  }
  s.node = std::move(node);
  s.registry = std::move(registry);
  s.graph = std::move(graph);
  s.current_session = row.harness_session_id;
  s.row = std::move(row);
  s.runner = live_runner();
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

// A nonzero exit gives an empty frame rather than a failure, so only a command that never answered
// ends the read with an error.
Result<std::string, TransportFailure> LiveSeams::read_frame() {
  auto ran = runner({"mux", "pane", "read", "--server", mux_session, pane_id, "--lines", "80"}, 10, std::nullopt);
  if (!ran) return Err(ran.error());
  if (ran->exit_code != 0) return std::string();
  return text::utf8_lossy(ran->out);
}

// Judges the frame together with the pane's title when one can be found. The title is optional: a
// failed listing, a pane that is not listed or a title that is not a string leaves it unset, and
// the frame is evaluated alone.
std::optional<Json> LiveSeams::ready_frame(const std::string& frame) {
  std::optional<std::string> title;
  auto listed = runner({"mux", "pane", "ls", "--server", mux_session, "--json"}, 10, std::nullopt);
  // The id is held as text but compared with a JSON number in the listing, so "7" has to become 7
  // before it can match.
  auto pane = text::parse_decimal<std::uint64_t>(pane_id, {.plus = false});
  if (listed && listed->exit_code == 0 && pane) {
    Json panes = Json::parse(listed->out, nullptr, false);
    if (panes.is_array())
      for (const auto& p : panes) {
        if (!p.is_object() || p.value("pane_id", Json()) != Json(*pane)) continue;
        if (auto t = p.find("title"); t != p.end() && t->is_string()) title = t->get<std::string>();
        break;
      }
  }
  auto verdict = manifest::evaluate_screen_json_with_osc(
      row.harness, frame, title ? std::optional<std::string_view>(*title) : std::nullopt, std::nullopt);
  if (!verdict) return std::nullopt;
  Json v = Json::parse(*verdict, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Has three outcomes: true when the mux accepted the text, false for an ordinary nonzero exit, and
// a TransportFailure when the command gave no answer or the mux refused the pane's identity.
Result<bool, TransportFailure> LiveSeams::send(const std::string& text, bool submit) {
  // The text rides as the mux's literal keystrokes: no shell ever reads it.
  std::vector<std::string> args{"mux", "pane", "send", "--server", mux_session, pane_id, "--text", text, "--raw"};
  if (submit) args.push_back("--submit");
  auto ran = runner(args, 15, std::nullopt);
  if (!ran) return Err(ran.error());
  if (ran->exit_code == kIdentityRefusedExit) {
    // The last non-blank stderr line becomes the failure detail and also picks the kind. With no
    // such line the kind is identity_refused and the detail is empty.
    auto line = last_nonblank_line(text::utf8_lossy(ran->err));
    const bool left = line && line->find("the viewer left that session") != std::string::npos;
    return Err(TransportFailure{left ? "view_left_worker" : "identity_refused", line});
  }
  if (ran->exit_code != 0) return false;
  // Recorded only after the mux accepted a submitted "/clear". The same text sent without submit
  // has not run, so it does not count.
  if (text == "/clear" && submit) cleared = true;
  return true;
}

// Only a command that gave no answer is an error. The exit code of the wait is ignored, so success
// here does not prove that the pane went quiet.
Result<void, TransportFailure> LiveSeams::settle() {
  auto ran = runner({"mux", "pane", "wait", "--server", mux_session, pane_id, "--quiet-ms", "400", "--timeout", "8"},
                    15, std::nullopt);
  if (!ran) return Err(ran.error());
  return {};
}

// Finds out what became of the worker's session after a clear. It takes the old session id from
// the pane's receipt line, if there is one, then polls the registry for a row that moved on. The
// result is a branch, a deferred verdict or a succession, or JSON null when no change showed up in
// the polling window.
Result<Json, TransportFailure> LiveSeams::restamp() {
  if (auto s = settle(); !s) return Err(s.error());
  auto frame = read_frame();
  if (!frame) return Err(frame.error());
  const std::string predecessor = row.harness_session_id.value_or("");
  bool confirmed = false;
  // No match and an error from the regex engine are treated alike: confirmed stays false and
  // polling goes on. A receipt naming a session other than the row's ends the check at once,
  // because the clear then belongs to some other conversation.
  if (auto m = codex_receipt_pattern().find(*frame); m && *m) {
    const std::string named((*m)->group(std::string_view("predecessor")).value_or(""));
    if (named != predecessor) {
      Json r = Json::object();
      r["classification"] = "deferred";
      r["reason"] = "clear_predecessor_mismatch";
      r["predecessor_session_id"] = named;
      return r;
    }
    confirmed = true;
  }
  auto deferred = [&](const char* reason, const std::string& current) {
    Json r = Json::object();
    r["classification"] = "deferred";
    r["reason"] = reason;
    r["predecessor_session_id"] = predecessor;
    r["current_session_id"] = current;
    return r;
  };
  for (int poll = 0; poll < kRestampPolls; ++poll) {
    auto doc = state::read_decoded(registry);
    if (!doc) return Err(TransportFailure{"pane_read_timeout", doc.error().message()});
    const auto& rows = doc->registry.agents;
    // Forks are looked for before successors, so a poll that shows both reports the branch. With
    // predecessor "A", a row of the same harness forked from "A" and now on session "B" is a
    // branch. An empty predecessor skips this test, as it identifies no session to fork from.
    for (const auto& r : rows) {
      if (predecessor.empty() || r.harness.value_or("") != row.harness) continue;
      if (r.forked_from_session_id != predecessor) continue;
      if (!r.harness_session_id || r.harness_session_id->empty() || *r.harness_session_id == predecessor) continue;
      Json b = Json::object();
      b["classification"] = "branch";
      b["reason"] = "session_transition_not_succession";
      b["predecessor_session_id"] = predecessor;
      b["current_session_id"] = *r.harness_session_id;
      return b;
    }
    // The row is matched by row.name, not registry_name, so this must run before a rename gives
    // the row another name. A row still on the old session, or with none, does not count yet.
    const state::RegistryEntry* successor = nullptr;
    for (const auto& r : rows)
      if (r.name == row.name && r.harness_session_id && !r.harness_session_id->empty() &&
          *r.harness_session_id != predecessor) {
        successor = &r;
        break;
      }
    if (successor) {
      const std::string next = *successor->harness_session_id;
      // Claude prints no receipt line: a new session with no word from the pane is not yet proof.
      if (!confirmed) return deferred("clear_predecessor_unconfirmed", next);
      // Set before the lineage check on purpose of state: even when lineage is unrecorded and the
      // verdict is deferred, later steps and the refusal receipt see the session the worker is now
      // on.
      current_session = next;
      const auto& preds = successor->predecessor_session_ids;
      if (std::find(preds.begin(), preds.end(), predecessor) == preds.end())
        return deferred("successor_lineage_unrecorded", next);
      // Counts the rows of this harness that hold the new session, so the receipt shows whether
      // more than one claims it.
      int count = 0;
      for (const auto& r : rows)
        if (r.harness.value_or("") == row.harness && r.harness_session_id == next) ++count;
      Json s = Json::object();
      s["classification"] = "succession";
      s["predecessor_session_id"] = predecessor;
      s["current_session_id"] = next;
      s["registry_rows"] = count;
      s["lineage_recorded"] = true;
      return s;
    }
    if (poll + 1 < kRestampPolls) sleep(kRestampPause);
  }
  return Json(nullptr);
}

// Nothing means the rename failed. On success the new name is kept in registry_name, where
// project_tier and the refusal receipt look for it.
std::optional<std::string> LiveSeams::rename(const std::string& new_name) {
  auto renamed = rename::rename_agent(registry, row.name, new_name, node);
  if (!renamed) return std::nullopt;
  registry_name = renamed->second;
  return registry_name;
}

// The result is an error message, so nothing means success, the reverse of rename.
std::optional<std::string> LiveSeams::project_tier(const std::string& model, const std::string& effort) {
  // Both values follow earlier steps: the name after a rename and the session after a restamp. The
  // row must match both, so a tier is never written to a row of the same name that sits on another
  // session.
  const std::string name = registry_name.value_or(row.name);
  const std::string session = current_session.value_or("");
  auto written = state::update_registry(registry, [&](state::Registry& reg) {
    for (auto& r : reg.agents) {
      if (r.name != name || r.harness_session_id != session) continue;
      r.model = model;
      r.model_basis = "verified";
      r.effort = effort;
      return true;
    }
    return false;
  });
  if (!written) return written.error().message();
  if (!*written) return fmt::format("registry row \"{}\" was not restamped to session {}", name, session);
  return std::nullopt;
}

Json LiveSeams::source_preflight() { return source_preflight_inner(*this); }

// Every callback captures this, so the LiveSeams must stay alive and must not be moved or copied
// away while the returned seams are in use.
RetaskSeams LiveSeams::seams() {
  RetaskSeams s;
  s.source_preflight = [this] { return std::optional<Json>(source_preflight()); };
  s.read_frame = [this] { return read_frame(); };
  s.ready_frame = [this](const std::string& f) { return ready_frame(f); };
  s.send = [this](const std::string& t, bool submit) { return send(t, submit); };
  s.settle = [this] { return settle(); };
  s.restamp = [this] { return restamp(); };
  s.rename = [this](const std::string& n) { return rename(n); };
  s.project_tier = [this](const std::string& m, const std::string& e) { return project_tier(m, e); };
  return s;
}

// The status is written last, so nothing merged in from extra can change it.
Json refused(std::string_view reason, const Json& extra) {
  Json r = override_receipt(refused_receipt(reason), extra);
  r["status"] = "refused";
  return r;
}

// Checks that the work the worker is leaving is settled. It finds the one graph node that lists
// the worker's session, then asks for the PR's status only if the node has a PR and is neither
// superseded nor done and merged. Zero matching nodes and several matching nodes are both refused,
// since either way the source is unknown.
Json source_preflight_inner(LiveSeams& seams) {
  const auto& session = seams.row.harness_session_id;
  if (!session || session->empty()) return refused("source_node_unresolved", Json::object());
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "sessions", "status", "pr_number", "merge_status", "cwd"};
  auto rows = graph_store::read_rows_where(seams.graph, q);
  if (!rows) return refused("source_node_unresolved", Json{{"error", rows.error().message()}});
  std::vector<const Json*> sources;
  for (const auto& node : *rows) {
    if (!node.is_object()) continue;
    auto s = node.find("sessions");
    if (s == node.end() || !s->is_array()) continue;
    // Harness and session id must match in the same entry. Stopping at the first match keeps a
    // node that lists the session twice from counting as two sources and looking ambiguous.
    for (const auto& e : *s)
      if (e.is_object() && e.value("harness", Json()) == Json(seams.row.harness) &&
          e.value("session_id", Json()) == Json(*session)) {
        sources.push_back(&node);
        break;
      }
  }
  if (sources.empty()) return refused("source_node_unresolved", Json::object());
  if (sources.size() > 1) return refused("source_node_ambiguous", Json::object());
  const Json& node = *sources.front();
  const Json id = or_null(node, "id");
  std::optional<std::int64_t> pr;
  if (auto p = node.find("pr_number"); p != node.end() && p->is_number_integer()) {
    // An unsigned value above INT64_MAX does not fit the signed type, so it is treated as no PR
    // number rather than wrapping to a negative one.
    if (p->is_number_unsigned() ? p->get<std::uint64_t>() <= INT64_MAX : true) pr = p->get<std::int64_t>();
  }
  const Json status = or_null(node, "status");
  const bool merged_done = status == "done" && or_null(node, "merge_status") == "merged";
  if (status == "superseded" || !pr || merged_done) return Json{{"status", "ready"}, {"source_node_id", id}};
  const Json st = pr_status(seams, *pr, node);
  // "pr_state" wins whenever the key exists, even if its value is null; "state" is used only when
  // the key is absent. A value that is not a string becomes empty text and ends as
  // source_pr_status_unknown.
  Json state_value = st.contains("pr_state") ? st["pr_state"] : or_null(st, "state");
  std::string state = state_value.is_string() ? state_value.get<std::string>() : "";
  for (char& c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Case was folded above, so "merged" passes as MERGED. An open PR passes only when green is the
  // JSON boolean true; a missing value or the string "true" does not count.
  if (state == "MERGED" || state == "CLOSED" || (state == "OPEN" && or_null(st, "green") == Json(true))) {
    Json ok = Json::object();
    ok["status"] = "ready";
    ok["source_node_id"] = id;
    ok["source_pr"] = *pr;
    ok["pr_state"] = state;
    return ok;
  }
  Json extra = Json::object();
  extra["source_node_id"] = id;
  extra["pr"] = *pr;
  if (state == "OPEN") {
    extra["head"] = st.contains("head_sha") ? st["head_sha"] : or_null(st, "head");
    extra["verdict"] = or_null(st, "verdict");
    extra["blockers"] = or_null(st, "checks");
    return refused("source_pr_not_green", extra);
  }
  extra["verdict"] = or_null(st, "verdict");
  extra["error"] = or_null(st, "error");
  return refused("source_pr_status_unknown", extra);
}

// Returns the last non-empty permission mode in the session's transcript. It yields nothing for
// other harnesses, for an entry without a session, or when the transcript cannot be found or read.
std::optional<std::string> live_permission_mode(const state::RegistryEntry& entry) {
  if (entry.harness != "claude" || !entry.harness_session_id) return std::nullopt;
  auto path = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), *entry.harness_session_id);
  if (!path) return std::nullopt;
  auto tail = safe_read::read_regular_tail(*path, kTranscriptTail);
  if (!tail) return std::nullopt;
  std::string text = text::utf8_lossy(*tail);
  // A line still being written is not a record yet.
  const auto end = text.rfind('\n');
  text.resize(end == std::string::npos ? 0 : end);
  std::optional<std::string> mode;
  std::size_t pos = 0;
  while (pos < text.size() || pos == 0) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The tail may begin in the middle of a record. Parsing without exceptions turns such a
    // fragment into a discarded value, which is not an object and is skipped. Later records
    // overwrite earlier ones, so the newest mode wins.
    Json v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.value("type", Json()) == "permission-mode") {
      if (auto m = v.find("permissionMode");
          m != v.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
        mode = m->get<std::string>();
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return mode;
}

RetaskRow retask_row_from_entry(const state::RegistryEntry& e) {
  RetaskRow r;
  r.name = e.name;
  r.harness = e.harness.value_or("");
  r.provider = e.provider;
  r.model = e.model;
  r.effort = e.effort;
  r.substrate = e.substrate;
  r.harness_session_id = e.harness_session_id;
  r.launch_account = e.launch_account;
  if (e.mux) r.mux = RetaskRow::Pane{e.mux->session, e.mux->pane_id};
  r.jiv_id = e.jiv_id;
  r.live = e.status == state::AgentStatus::Live;
  return r;
}

// Builds the receipt for a retask that stopped on a transport failure. It compares the untouched
// row with the state the seams gathered, so the reader can tell whether the worker was already
// changed.
Json refused_receipt_from_transport(const RetaskRow& row, const LiveSeams& seams, const TransportFailure& failure) {
  const bool restamped = seams.current_session != row.harness_session_id;
  Json r = refused_receipt(failure.kind);
  // A changed session counts as cleared even if no accepted "/clear" was recorded.
  r["cleared"] = seams.cleared || restamped;
  r["session_restamped"] = restamped;
  if (failure.detail) r["detail"] = *failure.detail;
  if (seams.registry_name && *seams.registry_name != row.name) r["registry_name"] = *seams.registry_name;
  return r;
}

// Returns 2 with a message on stderr when the request cannot be started, and 0 once execute_retask
// has run. A refused retask also returns 0, so callers must read the receipt rather than the exit
// code.
int run_payload() {
  auto refuse = [](const std::string& message) {
    std::fprintf(stderr, "retask: %s\n", message.c_str());
    return 2;
  };
  auto text = door::read_payload({});
  if (!text) return refuse("could not read the payload on stdin");
  Json payload;
  try {
    payload = Json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return refuse(std::string("bad payload: ") + e.what());
  }
  auto field = [&](const char* key) -> const Json* {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  // An empty string, a value of another type and a missing key are all treated as absent.
  auto nonempty = [&](const char* key) -> std::optional<std::string> {
    const Json* v = field(key);
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
  };
  const Json* op = field("op");
  if (!op || *op != "retask")
    return refuse(fmt::format("unsupported op {}; only \"retask\" rides the rename payload",
                              op && op->is_string() ? op->get<std::string>() : "(missing)"));
  auto worker = nonempty("worker");
  if (!worker) return refuse("payload needs worker");
  auto node = nonempty("node");
  if (!node) return refuse("payload needs node");
  const Json* target_value = field("target");
  if (!target_value) return refuse("payload needs target");
  auto target = RetaskTarget::from_payload(*target_value);
  if (!target) return refuse(target.error());
  auto command = nonempty("target_command");
  if (!command) return refuse("payload needs target_command");
  // A pane is accepted only with a non-empty session and a non-zero unsigned pane id. Anything
  // else, such as the id given as the string "7", leaves it unset without a message here; it
  // becomes an error below only for a row on the thread substrate.
  std::optional<PaneRef> pane;
  if (const Json* m = field("mux"); m && m->is_object()) {
    auto s = m->find("session");
    auto p = m->find("pane_id");
    if (s != m->end() && s->is_string() && !s->get_ref<const std::string&>().empty() && p != m->end() &&
        p->is_number_unsigned() && p->get<std::uint64_t>() != 0)
      pane = PaneRef{s->get<std::string>(), p->get<std::uint64_t>()};
  }
  const fs::path registry = nonempty("registry").value_or(paths::AgentsHome::from_env().registry_json().string());
  auto rows = client_verbs::load_registry_entries(registry);
  if (!rows) return refuse("registry read failed: " + rows.error().message());
  auto found = client_verbs::find_agent_entry(*rows, *worker);
  if (const auto* miss = std::get_if<client_verbs::NotFound>(&found))
    return refuse(
        fmt::format("cannot resolve worker \"{}\": {}", *worker,
                    client_verbs::ResolveError{client_verbs::ResolveError::Kind::NotFound, miss->token}.message()));
  if (const auto* many = std::get_if<client_verbs::Ambiguous>(&found))
    return refuse(fmt::format("cannot resolve worker \"{}\": {}", *worker, many->message));
  // std::get throws if the variant holds another alternative, so the not-found and ambiguous cases
  // have to return before this point.
  auto entry = state::decode_entry(std::get<Json>(found));
  if (!entry) return refuse(fmt::format("registry row \"{}\" does not decode: {}", *worker, entry.error().message()));
  const RetaskRow row = retask_row_from_entry(*entry);
  if (row.substrate == "thread" && !pane) return refuse("payload needs the opened thread viewport in mux");
  const fs::path graph = nonempty("graph").value_or(graph_store::default_graph_path().string());

  // Takes a copy of the row. The local one keeps the original session id and name, which the
  // refusal receipt compares with what live holds afterwards.
  LiveSeams live = LiveSeams::live(row, pane, *node, registry, graph);
  // Read before the retask runs, while the entry's session is still the one the worker is leaving.
  const auto mode = live_permission_mode(*entry);
  auto done = execute_retask(row, *target, *node, *command, live.seams(), mode);
  const Json receipt = done ? *done : refused_receipt_from_transport(row, live, done.error());
  std::string line = "{}";
  try {
    line = json_text::compact_dumps(receipt, false);
  } catch (const nlohmann::json::exception&) {
    line = "{}";  // a receipt with text that cannot be written still answers
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::retask::transport
