/*
 * Restarts the daemon, then works through the parts around it in a fixed order: threads are
 * compared, stale store keepers cycled, the codex app-server upgraded, the PR watcher refreshed
 * and mux servers cleared, with a second keeper cycle if a mux session was killed. A failed daemon
 * restart ends the run, while a failed later leg lets the others go on and is gathered into one
 * JSON receipt. A last drift check and those failures together decide the exit code. Keeper and
 * codex legs arrive as functions, so a caller can supply its own.
 */
#include "client/restart/restart_run.h"
#include "pr_watch/refresh/refresh.h"

#include <cstdio>

#include "base/text/text.h"
#include "base/version/version.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/state/decode.h"

namespace jiv::restart_run {

using Json = json_text::Json;
namespace components = census::components;
using codex_daemon_upgrade::UpgradeOutcome;

namespace {

// A mux server that does not let go within this long is killed with its group.
constexpr uint64_t kMuxLegSecs = 30;

// The text is JSON-quoted, so abc gives Some("abc"), while the number overload gives Some(7) for
// 7. Both give None when empty.
std::string some_or_none(const std::optional<std::string>& v) {
  return v ? "Some(" + json_text::compact_dumps(Json(*v), false) + ")" : "None";
}

std::string some_or_none(const std::optional<uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

Json keeper_json(const std::vector<components::CycledKeeper>& ks) {
  Json out = Json::array();
  for (const auto& k : ks) out.push_back(components::cycled_json(k));
  return out;
}

// An empty list counts as success: no keeper had to be shut down.
bool all_cycled(const std::vector<components::CycledKeeper>& ks) {
  for (const auto& k : ks)
    if (k.result != "cycled") return false;
  return true;
}

// A final newline adds no empty line, but inner blank lines are kept: "a\n\nb\n" gives "a", "" and
// "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The flush keeps lines in order when standard output and standard error end up in the same place.
void line_to(FILE* f, const std::string& s) {
  std::fputs((s + "\n").c_str(), f);
  std::fflush(f);
}

// The two fields are independent: a command can print usable JSON and still fail, and output that
// does not parse leaves json empty without setting failed.
struct MuxLeg {
  std::optional<Json> json;
  bool failed = false;
};

MuxLeg run_mux_leg(bool all) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"mux", "kill-server", all ? "--all" : "--stale-idle", "--json"});
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), kMuxLegSecs);
  MuxLeg leg;
  if (!out) {
    line_to(stderr, "jiv agents restart: mux kill-server could not be started: " + out.error().message());
    leg.failed = true;
    return leg;
  }
  // The command's own messages are passed on, trimmed and without blank lines, so that its refusal
  // stands above the summary line run_restart prints.
  for (const auto& l : lines_of(out->err)) {
    auto t = text::trim(l);
    if (!t.empty()) line_to(stderr, std::string(t));
  }
  if (out->timed_out)
    line_to(stderr, "jiv agents restart: mux kill-server did not end within " + std::to_string(kMuxLegSecs) +
                        "s; it was killed");
  // Parsed whatever the exit status, so sessions killed before a failure still reach the receipt
  // and can still trigger the second keeper cycle.
  leg.json = json_text::parse(out->out);
  leg.failed = !out->success();
  return leg;
}

// Picks the last line that is not blank, so "a\nb\n\n" gives "b". The whole note has already been
// printed by then, and the final failure line needs just one cause.
std::string last_cause(const std::optional<std::string>& note) {
  std::string cause = "no cause captured";
  if (!note) return cause;
  for (const auto& l : lines_of(*note)) {
    auto t = text::trim(l);
    if (!t.empty()) cause = std::string(t);
  }
  return cause;
}

}  // namespace

// An unreadable registry gives an empty list instead of an error, so the thread report may be
// empty but the restart goes on.
std::vector<ThreadRow> read_thread_rows(const paths::AgentsHome& home) {
  std::vector<ThreadRow> out;
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return out;
  for (const auto& r : reg->agents) {
    using S = state::AgentStatus;
    if (r.status != S::Spawning && r.status != S::Ready && r.status != S::Idle && r.status != S::Live) continue;
    // Leaves out rows that have neither a session to compare nor a recorded keeper child.
    if (!r.harness_session_id && !r.keeper_child_pid) continue;
    out.push_back({r.name, r.harness, r.harness_session_id, r.keeper_child_pid.has_value()});
  }
  return out;
}

// Threads are matched by session id, not by name. With s1 and s2 before and only s1 after, s1 is
// announced as preserved and s2 as LOST, and the returned array holds s1. That array is built from
// the rows after the restart, so it can also hold a session that was not there before.
Json report_threads(const std::vector<ThreadRow>& before, const std::vector<ThreadRow>& after,
                    const std::function<void(const std::string&)>& say) {
  Json preserved = Json::array();
  for (const auto& a : after)
    if (a.harness_session_id)
      preserved.push_back(Json{{"kind", "thread"}, {"name", a.name}, {"session_id", *a.harness_session_id}});
  for (const auto& b : before) {
    bool kept = false;
    // Two empty optionals compare equal, so without this test a row with no session would match
    // any other such row. Such a row is reported as lost with session None.
    if (b.harness_session_id)
      for (const auto& a : after) kept = kept || a.harness_session_id == b.harness_session_id;
    const std::string harness = b.harness ? *b.harness : "unknown";
    if (kept)
      say("jiv agents restart: thread " + b.name + " (" + harness + ") preserved with session " +
          *b.harness_session_id + ".");
    else
      say("jiv agents restart: thread " + b.name + " (" + harness + ") LOST across the restart (session " +
          some_or_none(b.harness_session_id) + ").");
  }
  return preserved;
}

// On failure only note and failure are set; run_restart stops on failure and takes its cause from
// note.
RenderedRestart render_restart(const Result<client::RestartOutcome, client::RestartError>& r) {
  RenderedRestart out;
  if (!r) {
    out.note = "jiv-agents: " + r.error().message();
    out.failure = 1;
    return out;
  }
  const std::string to = std::to_string(r->new_pid);
  const std::string from = r->old_pid ? std::to_string(*r->old_pid) : "?";
  // The order of the tests matters: a missing old pid is handled first, so "?" is never printed. A
  // killed daemon counts as escalated when a note came with it and as forced otherwise: old pid 10
  // and new pid 20, killed without a note, gives "forced: killed pid 10 -> 20".
  if (!r->old_pid)
    out.progress = "daemon was not running; started fresh (pid " + to + ")";
  else if (!r->killed)
    out.progress = "restarted: pid " + from + " -> " + to;
  else if (r->note)
    out.progress = "restarted (escalated): pid " + from + " -> " + to;
  else
    out.progress = "forced: killed pid " + from + " -> " + to;
  if (r->note) out.note = *r->note;
  return out;
}

// Splits the outcome into progress lines (out) and complaints (err). Refused, Held and Absent are
// complaints that leave failed unset, so they do not make the restart fail.
RenderedUpgrade render_upgrade(const UpgradeOutcome& o) {
  using A = UpgradeOutcome::Action;
  auto ver = [](const std::optional<std::string>& v) { return v ? *v : std::string("unreadable"); };
  RenderedUpgrade out;
  switch (o.action) {
    case A::ReusedCurrent:
      out.out.push_back("jiv agents restart: codex app-server reused (installed " + ver(o.installed) + ", live " +
                        ver(o.live) + ").");
      break;
    case A::Upgraded: {
      // The state before and after comes as JSON text; text that does not parse, or has no string
      // under "live", shows as "?" instead of stopping the report.
      auto live_of = [](const std::string& text) {
        auto j = json_text::parse(text);
        if (j && j->is_object() && j->contains("live") && (*j)["live"].is_string())
          return (*j)["live"].get<std::string>();
        return std::string("?");
      };
      out.out.push_back("jiv agents restart: codex app-server upgraded (" + live_of(o.before_json) + " -> " +
                        live_of(o.after_json) + ", " + std::to_string(o.threads.size()) + " thread(s) re-read; config " +
                        (o.config_unchanged ? "unchanged" : "CHANGED") + "; model_context_window " +
                        some_or_none(o.window_before) + " -> " + some_or_none(o.window_after) + ").");
      break;
    }
    case A::Refused:
      out.err.push_back("jiv agents restart: codex upgrade refused before mutation (" + o.reason + "); " +
                        std::to_string(o.threads.size()) + " thread(s) hold the daemon as-is.");
      break;
    case A::Failed: {
      std::string ids;
      // Joins with a comma between items only: a and b give "a, b".
      for (const auto& id : o.missing_ids) ids += (ids.empty() ? "" : ", ") + id;
      out.err.push_back("jiv agents restart: codex upgrade FAILED (" + o.reason + "); snapshot " +
                        std::to_string(o.threads.size()) + " thread(s), missing after restart: [" + ids +
                        "]. NO success is claimed.");
      // The one action that counts against the exit code, through fleet_failed.
      out.failed = true;
      break;
    }
    case A::Held:
      out.err.push_back("jiv agents restart: codex app-server held (" + o.reason + "; installed " + ver(o.installed) +
                        ", live " + ver(o.live) + ", pid " + (o.pid ? std::to_string(*o.pid) : std::string("?")) +
                        ").");
      break;
    case A::Absent:
      out.err.push_back("jiv agents restart: no codex CLI on this machine; the shared-daemon upgrade leg is skipped.");
      break;
  }
  return out;
}

// A keeper that was not cycled is reported on standard error whatever say does. The caller turns
// pane_line off for the second cycle, so the count of older pane keepers is not announced twice.
void say_keeper_cycle(const components::KeeperCycle& c, const std::function<void(const std::string&)>& say,
                      bool pane_line) {
  for (const auto& k : c.cycled) {
    std::string graph = k.graph ? *k.graph : "unknown graph";
    if (k.result == "cycled")
      say("jiv agents restart: store keeper " + graph + " pid " + some_or_none(k.old_pid) +
          " shut down (stale build; respawns on next read).");
    else
      line_to(stderr, "jiv agents restart: store keeper " + graph + " " + k.result + "; it was NOT refreshed.");
  }
  if (pane_line && c.stale_kept > 0)
    say("jiv agents restart: " + std::to_string(c.stale_kept) +
        " pane keeper(s) run an older build; kept with their panes, current when each pane ends.");
}

// True as soon as one session has killed set to true. JSON of any other shape counts as no kill,
// which skips the second keeper cycle. The key and its type are tested before the read, because a
// const lookup of an absent key is undefined and get<bool> throws on another type.
bool post_mux_kill(const std::optional<Json>& mux) {
  if (!mux || !mux->is_object()) return false;
  auto it = mux->find("sessions");
  if (it == mux->end() || !it->is_array()) return false;
  for (const auto& s : *it)
    if (s.is_object() && s.contains("killed") && s["killed"].is_boolean() && s["killed"].get<bool>()) return true;
  return false;
}

std::string build_rev() { return std::string(version::git_rev().substr(0, 12)); }

Legs live_legs() {
  return {[] { return components::cycle_stale_store_keepers(); },
          [] { return codex_daemon_upgrade::codex_daemon_upgrade_transaction(); }};
}

// Leaves the daemon alone and runs a single leg, whose result is the exit code. The summary uses
// the same key names as the full receipt, so one reader can handle both.
int run_keepers_only(bool json, const Legs& legs) {
  // With json set, progress moves to standard error and leaves standard output to the summary
  // line. That line still starts with a text prefix, which a reader must strip before parsing.
  auto say = [json](const std::string& s) { line_to(json ? stderr : stdout, s); };
  auto cycle = legs.keeper_cycle();
  say_keeper_cycle(cycle, say);
  bool ok = all_cycled(cycle.cycled);
  Json summary = Json::object();
  summary["store_keepers"] = keeper_json(cycle.cycled);
  summary["pane_keepers_stale"] = cycle.stale_kept;
  summary["ok"] = ok;
  summary["verdict"] = ok ? "ok" : "FAILED";
  line_to(stdout, "jiv agents restart: keepers " + json_text::compact_dumps(summary));
  return ok ? 0 : 1;
}

int run_restart(const cli_args::RestartArgs& args, const Legs& legs) {
  // Tested first, so keepers_only takes effect even when if_drifted is also set.
  if (args.keepers_only) return run_keepers_only(args.json.json, legs);
  const bool json = args.json.json;
  auto say = [json](const std::string& s) { line_to(json ? stderr : stdout, s); };
  auto home = paths::AgentsHome::from_env();
  // Only a confirmed drift goes on. A fresh, down or unknown daemon returns 0 here without a word.
  if (args.if_drifted && client::check_daemon_drift(home) != drift::DriftState::drifted) return 0;

  const auto bin = client::resolve_daemon_bin();
  // Must be read before the restart, since it is the only record of which threads existed to
  // compare with afterwards.
  const auto before = read_thread_rows(home);
  auto restarted = client::restart_daemon(home, bin, args.force);
  auto rendered = render_restart(restarted);
  if (rendered.progress) say(*rendered.progress);
  if (rendered.note) line_to(stderr, *rendered.note);
  // The return also protects the code below, which reads pids from restarted; it holds a value
  // only when the restart succeeded.
  if (rendered.failure) {
    line_to(stderr, "jiv agents restart: FAILED: the daemon is not running build " + build_rev() + ": " +
                        last_cause(rendered.note));
    return 1;
  }

  Json preserved = report_threads(before, read_thread_rows(home), say);

  // This first result feeds the receipt's store_keepers and pane_keepers_stale; the cycle after
  // the mux leg is kept apart in post.
  auto first = legs.keeper_cycle();
  say_keeper_cycle(first, say);

  auto upgrade = legs.codex_upgrade();
  auto up = render_upgrade(upgrade);
  for (const auto& l : up.out) say(l);
  for (const auto& l : up.err) line_to(stderr, l);

  // A failed refresh of the PR watcher is reported, never counted against the restart.
  auto refreshed = pr_watch::refresh::leaf_output({});
  if (refreshed.code != 0) {
    line_to(stderr, "jiv agents restart: pr-watch refresh failed (rc=" + std::to_string(refreshed.code) +
                        "); run `jiv do pr watch refresh` by hand.");
  } else if (auto said = text::trim(refreshed.text); said.empty()) {
    say("jiv agents restart: pr-watch refreshed.");
  } else {
    say("jiv agents restart: " + std::string(said));
  }

  auto mux = run_mux_leg(args.mux);
  if (mux.failed) line_to(stderr, "jiv agents restart: the mux leg failed; its refusal is above.");

  components::KeeperCycle post;
  // Stays "skipped" when no mux session was killed, and otherwise becomes "proved" or "unproven".
  // Only "unproven" counts as a failure.
  std::string refresh = "skipped";
  if (post_mux_kill(mux.json)) {
    post = legs.keeper_cycle();
    say_keeper_cycle(post, say, false);
    refresh = all_cycled(post.cycled) ? "proved" : "unproven";
  }

  Json comps = Json::array();
  Json d = Json::object();
  d["kind"] = "daemon";
  d["name"] = "agents-daemon";
  // Null when no daemon was running before, matching the "started fresh" progress line.
  d["old_pid"] = restarted->old_pid ? Json(*restarted->old_pid) : Json(nullptr);
  d["new_pid"] = restarted->new_pid;
  comps.push_back(std::move(d));
  Json codex = Json::object();
  codex["kind"] = "codex-app-server";
  // An outcome that does not parse becomes null, so the receipt keeps its codex entry either way.
  codex["outcome"] = json_text::parse(upgrade.to_json()).value_or(Json(nullptr));
  comps.push_back(std::move(codex));
  // The shape of the mux output is checked at every level: without a sessions array nothing is
  // added, and an entry that is not an object is skipped.
  if (mux.json && mux.json->is_object() && mux.json->contains("sessions") && (*mux.json)["sessions"].is_array()) {
    for (const auto& s : (*mux.json)["sessions"]) {
      if (!s.is_object()) continue;
      if (s.contains("killed") && s["killed"].is_boolean() && s["killed"].get<bool>()) {
        Json m = Json::object();
        m["kind"] = "mux-server";
        m["name"] = s.contains("session") && s["session"].is_string() ? s["session"] : Json("?");
        m["old_pid"] = nullptr;
        m["new_pid"] = "unchanged";
        comps.push_back(std::move(m));
      }
      // Read for every session, killed or not, and appended to the threads from report_threads, so
      // the receipt has one list of all that survived.
      if (s.contains("preserved") && s["preserved"].is_array())
        for (const auto& p : s["preserved"]) preserved.push_back(p);
    }
  }

  // Gathers the failures of the legs. The PR watcher has no part in it, and neither does the drift
  // check below.
  const bool fleet_failed = !all_cycled(first.cycled) || refresh == "unproven" || mux.failed || up.failed;
  Json receipt = Json::object();
  receipt["daemon"] = "restarted";
  receipt["components"] = std::move(comps);
  receipt["preserved"] = std::move(preserved);
  receipt["store_keepers"] = keeper_json(first.cycled);
  receipt["pane_keepers_stale"] = first.stale_kept;
  receipt["mux"] = mux.json ? *mux.json : Json(nullptr);
  receipt["post_mux_store_keepers"] = keeper_json(post.cycled);
  receipt["post_mux_keeper_refresh"] = refresh;
  receipt["ok"] = !fleet_failed;
  receipt["verdict"] = fleet_failed ? "FAILED" : "ok";
  // Printed before the drift check, so "ok" speaks for the legs alone: the exit code can still be
  // 1 after a receipt that says ok.
  line_to(stdout, "jiv agents restart: keepers " + json_text::compact_dumps(receipt));

  std::optional<std::string> reason;
  std::string summary;
  // Asks again which build is running instead of relying on the restart's own result. Only fresh
  // leaves reason empty, so a state that cannot be confirmed fails as well.
  switch (client::check_daemon_drift(home)) {
    case drift::DriftState::fresh: {
      auto pid = client::read_daemon_pid(home);
      summary = "daemon pid " + (pid ? std::to_string(*pid) : std::string("?")) + " runs the new build " + build_rev();
      break;
    }
    case drift::DriftState::drifted:
      reason = "the daemon still runs an older build";
      break;
    case drift::DriftState::down:
      reason = "no daemon is running after the restart";
      break;
    case drift::DriftState::unknown:
      reason = "could not confirm which build the daemon runs";
      break;
  }
  // Takes precedence over a failed leg: when both apply, only the daemon's reason is given in the
  // final line.
  if (reason) {
    line_to(stderr, "jiv agents restart: FAILED: " + *reason + "; build on disk " + build_rev() + ".");
    return 1;
  }
  if (fleet_failed) {
    line_to(stderr, "jiv agents restart: FAILED: a fleet leg did not heal (see above); " + summary + ".");
    return 1;
  }
  say("jiv agents restart: done; " + summary + ".");
  return 0;
}

// Words that do not parse return 2, which sets a usage error apart from the 1 of a failed restart.
int run_restart_verb(std::span<const std::string> words) {
  auto args = cli_args::RestartArgs::try_parse_from(words);
  if (!args) {
    line_to(stderr, cli_args::refusal_line(args.error(), "jiv-agents restart"));
    return 2;
  }
  return run_restart(*args, live_legs());
}

}  // namespace jiv::restart_run
