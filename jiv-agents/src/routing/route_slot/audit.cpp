/*
 * Decides whether the sessions launched for a node really ran under the current routing policy,
 * and lists a reason for each thing that is not proven. run_route_slot_audit either reads a
 * snapshot file or builds one with audit_load_snapshot from configuration facts, the event
 * journal, the decision graph and the agent registry. Both ways end in verify_text, which parses
 * the snapshot and passes it to audit_verify, where judge looks at one session at a time. The
 * verdict holds only when at least one session is verified and no boundary was recorded.
 */
#include "routing/route_slot/audit.h"

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evidence/scrape/scrape.h"
#include "graph/api/decision_rows.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"

namespace jiv::route_slot {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// A snapshot is one node's sessions; anything near this size is not one.
constexpr std::size_t kSnapshotCap = std::size_t{16} << 20;
// The facts command answers from configuration alone; a front door that hangs
// must not hold the audit for ever.
constexpr std::uint64_t kFactsSecs = 120;
constexpr std::string_view kViewPrefix = "routing-view:";

// Missing keys, other types and values that are no object all read as an empty string. The checks
// below rely on this to treat absent and empty evidence alike.
std::string str(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Tells a present but empty string from an absent one, which str cannot do.
bool has_str(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_string();
}

std::string q(std::string_view s) { return text::debug_quoted(s); }

Json boundary(std::string kind, std::string detail) {
  Json b = Json::object();
  b["boundary"] = std::move(kind);
  b["detail"] = std::move(detail);
  return b;
}

// Only these two harnesses have a native view, so a session on any other harness ends as a
// mismatch in judge.
std::optional<std::string> native_view(const std::string& harness) {
  if (harness == "claude") return "claude-native";
  if (harness == "codex") return "codex-native";
  return std::nullopt;
}

// The one record a session contributes: its boundary, or none when verified.
std::optional<Json> judge(const Json& s, const std::string& fingerprint) {
  // A session that is not an object also stops at the next line, because its session_id reads as
  // empty. Everything after that may treat it as an object. The checks run in a fixed order and
  // the first to fail is the only one reported.
  const std::string sid = str(s, "session_id");
  if (sid.empty()) return boundary("missing-session-id", has_str(s, "name") ? str(s, "name") : "?");
  const std::string account = str(s, "account");
  if (account.empty()) return boundary("missing-account-identity", "session " + sid + " names no account record");
  const std::string receipt = str(s, "receipt_fingerprint");
  if (receipt.empty())
    return boundary("no-receipt", "session " + sid + " has no spawn decision receipt in the journal");
  // The receipt is not empty at this point, so a snapshot without a fingerprint cannot match it.
  if (receipt != fingerprint)
    return boundary("stale-receipt",
                    "session " + sid + " launched on fingerprint " + receipt + ", config is now " + fingerprint);
  const std::string model = str(s, "model"), basis = str(s, "model_basis"), requested = str(s, "requested_model");
  // Both are required: a model name whose basis is anything but "verified" does not count, and
  // neither does a verified basis with no model.
  if (basis != "verified" || model.empty())
    return boundary("unobserved-requested-model", "session " + sid + " model " + q(model) + " carries basis " +
                                                      q(basis) + "; a requested label is not an observation");
  // A session that recorded no requested model passes, as there is nothing to compare.
  if (!requested.empty() && requested != model)
    return boundary("misrouted-model",
                    "session " + sid + " requested model " + q(requested) + " but was observed on " + q(model));
  // The subject carries the session id, so a confirmation of one session cannot serve another.
  const std::string subject = std::string(kViewPrefix) + sid;
  // The first record with this subject is the one judged; later ones are not looked at, even if
  // the first one fails.
  const Json* view = nullptr;
  if (auto vr = s.find("view_records"); vr != s.end() && vr->is_array())
    for (const auto& r : *vr)
      if (r.is_object() && str(r, "subject") == subject) {
        view = &r;
        break;
      }
  if (!view)
    return boundary("missing-operator-view", "no decision record under " + subject +
                                                 "; the operator must confirm that exact session in the named view");
  const std::string lifecycle = str(*view, "lifecycle");
  if (lifecycle != "live")
    return boundary("view-record-not-live",
                    subject + " is " + q(lifecycle) + "; a retracted or superseded confirmation verifies nothing");
  // The decision is a string that itself holds JSON, with the keys view, fingerprint and
  // session_id. JSON that is not an object gets past this check but then fails on its empty view.
  auto evidence = json_text::parse(str(*view, "decision"));
  if (!evidence) return boundary("view-record-unparseable", subject + " decision text is not the JSON evidence shape");
  const std::string seen = str(*evidence, "view");
  if (seen != "claude-native" && seen != "codex-native")
    return boundary("view-record-bad-view",
                    subject + " names view " + q(seen) + "; expected claude-native or codex-native");
  const std::string harness = str(s, "harness");
  const auto native = native_view(harness);
  // A claude session needs claude-native and a codex session codex-native. A confirmation from the
  // other view is refused even when the rest matches.
  if (!native || *native != seen)
    return boundary("view-harness-mismatch", subject + " names view " + q(seen) + " but the session's harness " +
                                                 q(harness) + " is only observable from " +
                                                 q(native ? *native : "no known native view"));
  if (!has_str(*evidence, "fingerprint") || str(*evidence, "fingerprint") != fingerprint)
    return boundary("view-fingerprint-mismatch",
                    subject + " was confirmed under a different configuration fingerprint than the current one");
  // The id inside the evidence must agree as well as the one in the subject.
  const std::string named = str(*evidence, "session_id");
  if (named != sid)
    return boundary("view-session-mismatch", "routing-view record names session " + q(named) + ", not " + q(sid));
  return std::nullopt;
}

// Text that is not an RFC 3339 time, or a value that is no string, gives no instant, and callers
// treat that as outside the window.
std::optional<time_text::Clock::time_point> instant(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return time_text::parse_rfc3339(v.get<std::string>());
}

// Puts nothing on standard output. Status 1 is shared with an unproven verdict; a wrong argument
// passes 2.
Output failed(std::string text, int status = 1) { return Output{"", status, "route-slot audit: " + text + "\n"}; }

// The bare first line appears only on success, so its presence can be tested without reading the
// verdict line. Missing names print as a dash, while model and basis are quoted so that an empty
// value stays visible.
std::string render_text(const Json& answer, int status) {
  std::string out;
  if (status == 0) out += "ROUTING_POLICY_VERIFIED\n";
  out += "verdict: " + (has_str(answer, "verdict") ? str(answer, "verdict") : std::string("UNKNOWN")) + "\n";
  auto dash = [](const Json& o, const char* k) { return has_str(o, k) ? str(o, k) : std::string("-"); };
  if (auto s = answer.find("sessions"); s != answer.end() && s->is_array())
    for (const auto& r : *s)
      out += "  session " + dash(r, "session_id") + " " + dash(r, "harness") + " account=" + dash(r, "account") +
             " model=" + q(str(r, "model")) + " basis=" + q(str(r, "model_basis")) + "\n";
  if (auto b = answer.find("boundaries"); b != answer.end() && b->is_array())
    for (const auto& r : *b) out += "  boundary " + dash(r, "boundary") + ": " + str(r, "detail") + "\n";
  return out;
}

// The common end of both routes. The exit status comes from audit_verify and is the same for JSON
// and plain text.
Output verify_text(const std::string& text, bool json) {
  std::string error;
  auto snapshot = json_text::parse(text, &error);
  // A snapshot that does not read proves nothing: the audit fails, it never passes.
  if (!snapshot) return failed("bad snapshot: " + error);
  auto [answer, status] = audit_verify(*snapshot);
  return Output{json ? json_text::compact_dumps(answer, false) + "\n" : render_text(answer, status), status, ""};
}

}  // namespace

std::pair<Json, int> audit_verify(const Json& snapshot) {
  std::vector<Json> boundaries, verified;
  const Json* policy = snapshot.is_object() && snapshot.contains("policy") ? &snapshot["policy"] : nullptr;
  // Only a JSON true arms the policy; a missing policy, the string "true" or a number does not.
  const bool armed = policy && policy->is_object() && policy->contains("enforce_inventory") &&
                     (*policy)["enforce_inventory"].is_boolean() && (*policy)["enforce_inventory"].get<bool>();
  // Recorded without returning, so the sessions are still judged and the answer lists their
  // boundaries too.
  if (!armed)
    boundaries.push_back(
        boundary("routing-not-enforced", "config routing.enforce_inventory is off; no armed policy to verify"));
  const std::string fingerprint = str(snapshot, "fingerprint");
  // A missing list, a value of another type and an empty list are treated alike: no launch.
  const Json* sessions = snapshot.is_object() && snapshot.contains("sessions") && snapshot["sessions"].is_array() &&
                                 !snapshot["sessions"].empty()
                             ? &snapshot["sessions"]
                             : nullptr;
  if (!sessions)
    boundaries.push_back(
        boundary("no-launch", "no session for this node inside the window; a preview alone verifies nothing"));
  else
    for (const auto& s : *sessions) {
      // Each session adds exactly one entry, either a boundary or a verified row.
      if (auto b = judge(s, fingerprint)) {
        boundaries.push_back(std::move(*b));
        continue;
      }
      Json r = Json::object();
      r["session_id"] = str(s, "session_id");
      r["harness"] = str(s, "harness");
      r["account"] = str(s, "account");
      r["model"] = str(s, "model");
      r["model_basis"] = str(s, "model_basis");
      verified.push_back(std::move(r));
    }
  // One failing session is enough to deny the verdict. With two verified sessions and one stale
  // receipt the answer is incomplete and the status is 1.
  const bool proven = !verified.empty() && boundaries.empty();
  Json answer = Json::object();
  answer["verdict"] = proven ? "ROUTING_POLICY_VERIFIED" : "ROUTING_POLICY_INCOMPLETE";
  // Verified sessions are shown even when the verdict is incomplete, next to the boundaries that
  // prevented it.
  if (!verified.empty()) answer["sessions"] = verified;
  if (!proven) answer["boundaries"] = boundaries;
  return {answer, proven ? 0 : 1};
}

// Reads a whole number with an optional unit and returns seconds: 30m is 1800, 2h is 7200, 7d is
// 604800, and a bare 90 is 90 seconds. Anything else gives nothing.
std::optional<std::int64_t> parse_window(std::string_view raw) {
  const std::string_view t = text::trim(raw, text::Blanks::Unicode);
  auto integer = [](std::string_view s) -> std::optional<std::int64_t> {
    if (s.empty()) return std::nullopt;
    bool neg = s[0] == '-';
    // Takes off one sign, and the parser is told to accept no plus of its own, so "++5" is not a
    // number.
    if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
    auto n = text::parse_decimal<std::uint64_t>(s, {.plus = false});
    // Holding the magnitude to INT64_MAX keeps the negation below within range.
    if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return neg ? -static_cast<std::int64_t>(*n) : static_cast<std::int64_t>(*n);
  };
  // Past this no cutoff is a time a clock can hold.
  constexpr std::int64_t kMaxSecs = 9'223'372'036'854'775;
  // Compares with the limit divided by the unit before multiplying, so the product cannot
  // overflow. For days the greatest accepted count is 106751991167.
  auto bounded = [&](std::optional<std::int64_t> n, std::int64_t unit) -> std::optional<std::int64_t> {
    if (!n || *n > kMaxSecs / unit || *n < -kMaxSecs / unit) return std::nullopt;
    return *n * unit;
  };
  // A lone "m" is too short to be a number with a unit, so it falls through to the plain parse and
  // is refused there.
  for (auto [suffix, unit] : {std::pair{'d', 86'400}, {'h', 3'600}, {'m', 60}, {'s', 1}})
    if (t.size() > 1 && t.back() == suffix)
      if (auto n = integer(t.substr(0, t.size() - 1))) return bounded(n, unit);
  return bounded(integer(t), 1);
}

// Collects what audit_verify needs for one node. An unreadable graph or registry is an error,
// whereas an unreadable journal only leaves the sessions without receipts.
Result<Json, std::string> audit_load_snapshot(const Json& facts, const fs::path& state_dir, const fs::path& registry,
                                              const std::string& project, const std::string& node,
                                              std::int64_t window_secs) {
  const std::string fingerprint = str(facts, "fingerprint");
  const Json policy = facts.is_object() && facts.contains("policy") ? facts["policy"] : Json::object();
  // One cutoff for both receipts and sessions, taken once so that they are measured against the
  // same moment.
  const auto cutoff = time_text::now() - std::chrono::seconds(window_secs);
  auto inside = [&](const Json& v) {
    auto at = instant(v);
    return at && *at >= cutoff;
  };

  // Fingerprints keyed by agent name. If the journal cannot be read or is not UTF-8, this stays
  // empty and each session that has an id and an account ends as "no-receipt".
  std::map<std::string, std::string> receipts;
  if (auto journal = safe_read::read_regular(state_dir / "events.jsonl", std::size_t{256} << 20);
      journal && text::valid_utf8(*journal)) {
    std::string_view rest = *journal;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      // On a last line without a newline, nl is npos and substr takes all that remains.
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto row = json_text::parse(line);
      // A blank or damaged line is skipped, so it does not cost the receipts on the other lines.
      if (!row || !row->is_object() || str(*row, "kind") != "spawn_defaults_applied") continue;
      if (!row->contains("ts") || !inside((*row)["ts"])) continue;
      const std::string name = str(*row, "name"), fp = str(*row, "fingerprint");
      // Later lines overwrite earlier ones, so the last matching receipt in the file counts for a
      // name.
      if (!name.empty() && !fp.empty()) receipts[name] = fp;
    }
  }

  auto rows = backlog::api::decisions(state_dir / "graph.json");
  if (!rows) return Err(rows.error());
  struct Candidate {
    std::string subject, decision, ts, id;
  };
  // Ids of decisions that were retracted or superseded. The whole list must be filled before any
  // candidate is chosen, because a retraction can come after the decision it cancels; hence two
  // passes.
  std::set<std::string> dead;
  std::vector<Candidate> candidates;
  for (const auto& r : *rows) {
    if (str(r, "_event_type") == "decision_retracted") {
      // Retractions are taken for any decision, since only the target's id is at hand and not its
      // subject.
      if (auto t = str(r, "target_decision_id"); !t.empty()) dead.insert(t);
      continue;
    }
    const std::string subject = str(r, "subject");
    if (!subject.starts_with(kViewPrefix)) continue;
    if (auto sup = str(r, "supersedes"); !sup.empty()) dead.insert(sup);
    candidates.push_back({subject, str(r, "decision"), str(r, "ts"), str(r, "decision_id")});
  }
  std::map<std::string, Candidate> current;
  // Among the decisions still standing, the last one for a subject wins.
  for (auto& c : candidates)
    if (!dead.count(c.id)) current[c.subject] = c;

  // An empty object has neither policy nor sessions, so audit_verify reports both
  // "routing-not-enforced" and "no-launch". The graph has been read by now, so a failure there is
  // still reported first.
  if (node.empty()) return Json::object();
  auto reg = state::load_registry(registry);
  if (!reg) return Err("registry unreadable: " + reg.error().message());
  Json sessions = Json::array();
  for (const auto& row : reg->agents) {
    if (!row.node || *row.node != node) continue;
    if (!project.empty()) {
      // Agents that recorded no project root are matched by their working directory.
      const std::string& root = row.project_root.empty() ? row.cwd : row.project_root;
      if (!root.starts_with(project)) continue;
    }
    // Wrapped as Json to share the window test with the journal; a creation time that does not
    // parse puts the agent outside.
    if (!inside(Json(row.created_at))) continue;
    Json s = Json::object();
    // Falls back to the jiv_id when the harness gave no session id. With neither, the empty string
    // leads to "missing-session-id".
    s["session_id"] = row.harness_session_id ? *row.harness_session_id : row.jiv_id.value_or("");
    s["name"] = row.name;
    s["harness"] = row.harness ? Json(*row.harness) : Json(nullptr);
    s["model"] = row.model.value_or("");
    s["model_basis"] = row.model_basis.value_or("");
    s["requested_model"] = row.requested_model.value_or("");
    s["account"] = row.account_record_id.value_or("");
    s["created_at"] = row.created_at;
    auto receipt = receipts.find(row.name);
    // Left empty when no receipt was found, which judge reports as "no-receipt".
    s["receipt_fingerprint"] = receipt == receipts.end() ? std::string() : receipt->second;
    Json views = Json::array();
    if (auto c = current.find(std::string(kViewPrefix) + s["session_id"].get<std::string>()); c != current.end()) {
      Json v = Json::object();
      v["subject"] = c->second.subject;
      v["decision"] = c->second.decision;
      v["ts"] = c->second.ts;
      v["decision_id"] = c->second.id;
      // Dead records were filtered out above, so this holds for any view found here. The lifecycle
      // check in judge therefore matters for snapshots read from a file.
      v["lifecycle"] = "live";
      views.push_back(std::move(v));
    }
    s["view_records"] = std::move(views);
    sessions.push_back(std::move(s));
  }
  Json snap = Json::object();
  snap["project"] = project;
  snap["node"] = node;
  snap["fingerprint"] = fingerprint;
  snap["policy"] = policy;
  snap["sessions"] = std::move(sessions);
  return snap;
}

// Options may come in any order, and a repeated one takes its last value.
Output run_route_slot_audit(std::span<const std::string> args) {
  bool json = false;
  std::string node, since = "30m", project;
  std::optional<std::string> snapshot;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option at the very end, with no value after it, falls back to its default instead of
    // failing. A trailing --snapshot thus leads to the live audit. Otherwise the next argument is
    // taken as the value, even if it begins with dashes.
    const bool last = i + 1 >= args.size();
    if (a == "--json" || a == "-J")
      json = true;
    else if (a == "--node")
      node = last ? std::string() : args[++i];
    else if (a == "--since")
      since = last ? std::string("30m") : args[++i];
    else if (a == "--project")
      project = last ? std::string() : args[++i];
    else if (a == "--snapshot")
      snapshot = last ? std::nullopt : std::optional<std::string>(args[++i]);
    else
      return failed("unknown argument " + q(a), 2);
  }
  // A given snapshot skips everything below, so node, window and project then have no effect.
  if (snapshot) {
    auto text = safe_read::read_regular(*snapshot, kSnapshotCap);
    if (!text) return failed("cannot read snapshot " + *snapshot + ": " + text.error().reason);
    return verify_text(*text, json);
  }
  // Asks the jiv program itself for the current policy and fingerprint, so the audit compares with
  // what the configuration yields now.
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"config", "route", "inventory", "--json"});
  // Run from the project directory when one is given, since the project's own configuration
  // affects the facts.
  if (!text::trim(project, text::Blanks::Unicode).empty()) cmd.cwd = fs::path(project);
  auto ran = bounded_cmd::output_with_timeout_result(cmd, kFactsSecs);
  if (!ran) return failed("no jiv front door for config facts: " + ran.error().message());
  if (!ran->success()) return failed("inventory read failed for config facts");
  std::string error;
  auto facts = json_text::parse(ran->out, &error);
  if (!facts) return failed("bad inventory json: " + error);
  auto window = parse_window(since);
  if (!window) return failed("--since must look like 30m, 2h or 7d: " + q(text::trim(since, text::Blanks::Unicode)));
  const paths::AgentsHome home = paths::AgentsHome::from_env();
  // The journal and the graph are looked for beside the agents home, in its parent directory.
  const fs::path state_dir = home.path().has_parent_path() ? home.path().parent_path() : home.path();
  auto snap = audit_load_snapshot(*facts, state_dir, home.registry_json(), project, node, *window);
  if (!snap) return failed(snap.error());
  // The collected snapshot goes out as text and is parsed again, so it takes exactly the path of
  // one read from a file.
  return verify_text(json_text::compact_dumps(*snap, false), json);
}

}  // namespace jiv::route_slot
