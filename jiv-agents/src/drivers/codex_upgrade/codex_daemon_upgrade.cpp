/*
 * Replaces a stale Codex app-server daemon by running the CLI's own restart, and compares what was
 * read before with what is read after. The transaction takes the daemon lock, reads readiness,
 * lists the loaded threads over the control socket and reads config.toml; after the restart it
 * repeats those readings under the same lock. Held and Refused mean that the restart was not run,
 * while Failed can come from either side of it. The helpers pass their errors up as text, which
 * becomes the reason of the outcome, and to_json turns that outcome into one line for the caller.
 */
#include "drivers/codex_upgrade/codex_daemon_upgrade.h"

#include <toml++/toml.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text/text.h"
#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_readiness.h"
#include "drivers/harness_daemon/harness_daemon.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"

namespace jiv::codex_daemon_upgrade {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
namespace readiness = codex_daemon_readiness;

namespace {

// The listing is paged by the server; a server that keeps naming a next page
// must not keep the transaction (and the daemon lock) forever.
constexpr int kMaxPages = 64;
// The restart is Codex's own; a hung one would hold the daemon lock, which
// every Codex spawn waits on.
constexpr std::uint64_t kRestartLimitSecs = 120;
// A configuration is a small hand-written file.
constexpr std::size_t kConfigCap = 4u * 1024 * 1024;

// A default Json is null, so an unset value keeps its key in the object and prints as null.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json thread_json(const SnapshotThread& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["cwd"] = t.cwd;
  j["status"] = opt_text(t.status);
  j["jiv_row"] = opt_text(t.jiv_row);
  return j;
}

// Starting from array() makes an empty list print as [] and not as null.
Json threads_json(const std::vector<SnapshotThread>& threads) {
  Json a = Json::array();
  for (const auto& t : threads) a.push_back(thread_json(t));
  return a;
}

// One request on the snapshot's connection and its reply.
Result<std::string, std::string> exchange(codex_inject::AppServerConn& conn, const std::string& request,
                                          std::uint64_t id) {
  // The prefix tells in the final reason which half of the exchange broke, since both errors end
  // up in the same kind of outcome.
  if (auto sent = conn.send_text(request); !sent) return Err("send: " + sent.error().message());
  auto reply = codex_inject::read_until_id(conn, Json(id));
  if (!reply) return Err("read: " + reply.error().message());
  return std::move(*reply);
}

// "None", or Some("text") as the reason strings show an optional window.
std::string debug_window(const std::optional<std::string>& w) {
  // The value is dumped as a JSON string, so 200000 shows as Some("200000"), and a window that was
  // a TOML string, already carrying its quotes, shows them escaped.
  if (!w) return "None";
  return "Some(" + Json(*w).dump() + ")";
}

// The missing ids stay empty unless both snapshots were compared; a failure before that point has
// nothing to list.
UpgradeOutcome failed(std::string reason, std::vector<SnapshotThread> threads, std::vector<std::string> missing = {}) {
  UpgradeOutcome o;
  o.action = UpgradeOutcome::Action::Failed;
  o.reason = std::move(reason);
  o.threads = std::move(threads);
  o.missing_ids = std::move(missing);
  return o;
}

UpgradeOutcome refused(std::string reason, std::vector<SnapshotThread> threads) {
  UpgradeOutcome o;
  o.action = UpgradeOutcome::Action::Refused;
  o.reason = std::move(reason);
  o.threads = std::move(threads);
  return o;
}

// `r` is null when the lock was busy, because readiness is not read without the lock. The versions
// and the pid then stay unset and print as null.
UpgradeOutcome held(HoldKind kind, std::string reason, const readiness::CodexDaemonReadiness* r) {
  UpgradeOutcome o;
  o.action = UpgradeOutcome::Action::Held;
  o.kind = kind;
  o.reason = std::move(reason);
  if (r) {
    o.installed = r->installed;
    o.live = r->live;
    if (r->pid) o.pid = *r->pid;
  }
  return o;
}

// Names each thread after the first registry row whose harness session is it.
// The names only label the outcome, so an unreadable registry leaves them unset.
void name_threads(std::vector<SnapshotThread>& threads) {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return;
  auto reg = state::load_registry(home->registry_json());
  if (!reg) return;
  for (auto& t : threads) {
    for (const auto& row : reg->agents) {
      if (row.harness_session_id && *row.harness_session_id == t.id) {
        t.jiv_row = row.name;
        break;
      }
    }
  }
}

}  // namespace

// The switch names each action and has no default label; the return after it serves only a value
// outside the enumeration.
std::string_view action_word(UpgradeOutcome::Action a) {
  switch (a) {
    case UpgradeOutcome::Action::Absent:
      return "absent";
    case UpgradeOutcome::Action::ReusedCurrent:
      return "reused_current";
    case UpgradeOutcome::Action::Held:
      return "held";
    case UpgradeOutcome::Action::Refused:
      return "refused";
    case UpgradeOutcome::Action::Failed:
      return "failed";
    case UpgradeOutcome::Action::Upgraded:
      return "upgraded";
  }
  return "absent";
}

std::string_view hold_word(HoldKind k) { return k == HoldKind::LockBusy ? "lock_busy" : "not_stale"; }

// The keys come out in the order they are assigned here, because Json is the ordered variant.
// Moving an assignment changes the output text, which the tests compare literally.
std::string UpgradeOutcome::to_json() const {
  Json j = Json::object();
  j["action"] = std::string(action_word(action));
  switch (action) {
    case Action::Absent:
      break;
    case Action::ReusedCurrent:
      j["installed"] = opt_text(installed);
      j["live"] = opt_text(live);
      break;
    case Action::Held:
      j["kind"] = std::string(hold_word(kind));
      j["reason"] = reason;
      j["installed"] = opt_text(installed);
      j["live"] = opt_text(live);
      j["pid"] = pid ? Json(*pid) : Json();
      break;
    case Action::Refused:
      j["reason"] = reason;
      j["threads"] = threads_json(threads);
      break;
    case Action::Failed: {
      j["reason"] = reason;
      j["threads"] = threads_json(threads);
      Json m = Json::array();
      for (const auto& id : missing_ids) m.push_back(id);
      j["missing_ids"] = std::move(m);
      break;
    }
    case Action::Upgraded:
      // The reports are held as text and parsed again so that they nest as objects instead of
      // quoted strings. Empty text is replaced by null first, since parsing an empty string
      // throws.
      j["before"] = Json::parse(before_json.empty() ? "null" : before_json);
      j["after"] = Json::parse(after_json.empty() ? "null" : after_json);
      j["threads"] = threads_json(threads);
      j["config_unchanged"] = config_unchanged;
      j["model_context_window_before"] = opt_text(window_before);
      j["model_context_window_after"] = opt_text(window_after);
      break;
  }
  return j.dump();
}

// One connection serves both phases: the ids are collected page by page, then each thread is read
// for its directory and status. An error at any point drops the whole snapshot, so the caller does
// not decide on a partial list.
Result<std::vector<SnapshotThread>, std::string> snapshot_threads(const fs::path& socket) {
  auto conn = codex_inject::connect_app_server(socket);
  if (!conn) return Err("connect: " + conn.error().message());
  // The id goes up by one per request across both loops: with two pages the listing uses 2 and 3,
  // and the first thread read uses 4.
  std::uint64_t id = 2;
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    JIV_ASSIGN_OR_RETURN(auto reply, exchange(*conn, codex_inject::loaded_list_request_json(id, cursor), id));
    auto parsed = codex_inject::parse_loaded_list_response(reply);
    if (!parsed) return Err("loaded list: " + Json(parsed.error()).dump());
    ids.insert(ids.end(), parsed->ids.begin(), parsed->ids.end());
    // Raised before the break below, so the first thread read does not reuse the id of the last
    // page.
    ++id;
    if (!parsed->next_cursor) break;
    cursor = parsed->next_cursor;
  }
  std::vector<SnapshotThread> threads;
  threads.reserve(ids.size());
  for (const auto& tid : ids) {
    JIV_ASSIGN_OR_RETURN(auto reply, exchange(*conn, codex_inject::thread_read_request_json(id, tid), id));
    SnapshotThread t;
    t.id = tid;
    // A missing directory becomes an empty string, which still matches another empty one after the
    // restart. A missing status is kept as unset, because that alone is a ground for refusal.
    t.cwd = codex_inject::parse_thread_read_cwd(reply).value_or("");
    t.status = codex_inject::parse_thread_read_status(reply);
    threads.push_back(std::move(t));
    ++id;
  }
  return threads;
}

// The status is not compared, so a thread that was idle and comes back as notLoaded counts as
// back. Threads found only in `after` are ignored, and an id listed twice in `before` is reported
// twice when it is gone.
std::vector<std::string> missing_ids(const std::vector<SnapshotThread>& before,
                                     const std::vector<SnapshotThread>& after) {
  std::vector<std::string> out;
  for (const auto& b : before) {
    bool back = false;
    for (const auto& a : after) {
      if (a.id == b.id && a.cwd == b.cwd) {
        back = true;
        break;
      }
    }
    if (!back) out.push_back(b.id);
  }
  return out;
}

std::optional<std::string> snapshot_refusal(const std::vector<SnapshotThread>& snapshot) {
  for (const auto& t : snapshot) {
    // This test comes first because the next two dereference the status. A status other than
    // "active" and "systemError", such as "idle" or "notLoaded", lets the thread pass.
    if (!t.status) return "thread " + t.id + " reads no readable status; refusing before mutation";
    if (*t.status == "active") return "thread " + t.id + " has an active turn; refusing before mutation";
    if (*t.status == "systemError") return "thread " + t.id + " reads systemError; refusing before mutation";
  }
  return std::nullopt;
}

// Derived from the lock path, so the configuration and the restart belong to the same home as the
// lock. A lock at /h/d/x.lock gives /h; a relative d/x.lock has only one level above it and gives
// an empty path.
fs::path codex_home() {
  auto adapter = codex_daemon::CodexDaemonAdapter::from_environment();
  fs::path lock = adapter.lock_file();
  if (!lock.has_parent_path() || !lock.parent_path().has_parent_path()) return {};
  return lock.parent_path().parent_path();
}

std::optional<std::string> read_config_bytes() {
  fs::path home = codex_home();
  if (home.empty()) return std::nullopt;
  auto text = safe_read::read_regular(home / "config.toml", kConfigCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Having no such key is a success with an empty value, distinct from the error for bytes that
// cannot be read as TOML. Only the top level is searched, so the same key inside a [profile] table
// does not count.
Result<std::optional<std::string>, std::string> read_context_window(std::string_view bytes) {
  if (!text::valid_utf8(bytes)) return Err(std::string("invalid utf-8 sequence"));
  toml::table t;
  try {
    t = toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    return Err(std::string(e.description()));
  }
  const toml::node* v = t.get("model_context_window");
  if (!v) return std::optional<std::string>{};
  // The parsed number is printed, not the source text: 200_000 and 200000 both read as "200000",
  // so respelling the number is no change.
  if (auto i = v->as_integer()) return std::optional<std::string>{std::to_string(i->get())};
  // Strings in their basic, double-quoted form, whatever quotes the file used.
  std::ostringstream out;
  out << toml::toml_formatter{*v, toml::format_flags::none};
  return std::optional<std::string>{out.str()};
}

Result<fs::path, std::string> codex_bin() {
  if (auto p = readiness::codex_cli_path()) return *p;
  return Err(std::string("codex CLI not found on PATH (set JIV_CODEX_BIN to override)"));
}

Result<void, std::string> vendor_restart(const fs::path& program) {
  bounded_cmd::Command cmd(program.string(), {"app-server", "daemon", "restart"});
  // The child gets the home that the lock and config.toml were taken from, whatever the caller's
  // own environment holds.
  cmd.env["CODEX_HOME"] = codex_home().string();
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kRestartLimitSecs);
  // This branch means that the command gave no result to inspect. The system error text is
  // preferred when there is an error number; zero falls back to the runner's own message.
  if (!run) {
    int err = run.error().os_error;
    return Err("run codex: " + (err ? std::string(std::strerror(err)) : run.error().message()));
  }
  if (run->success()) return {};
  // SIGKILL is reported as the limit having run out, and is tested ahead of the exit code. Below,
  // rc=-1 means that the child left no exit code.
  if (run->signal() && *run->signal() == SIGKILL)
    return Err("codex app-server daemon restart timed out after " + std::to_string(kRestartLimitSecs) + "s");
  int code = run->exit_code().value_or(-1);
  return Err("codex app-server daemon restart failed (rc=" + std::to_string(code) + ")");
}

UpgradeOutcome codex_daemon_upgrade_transaction() {
  // Checked ahead of the lock, so a system without the CLI gets the default Absent outcome and no
  // lock is taken.
  if (!readiness::codex_cli_path()) return UpgradeOutcome{};
  auto adapter = codex_daemon::CodexDaemonAdapter::from_environment();
  // The attempt does not wait. The lock stays in this local until the function returns, so the
  // restart and the checks after it are covered too; readiness is read only once it is held, or
  // another caller could restart in between.
  auto lock = harness_daemon::try_acquire_lock(adapter.lock_file());
  if (!lock) return held(HoldKind::LockBusy, "provider-daemon lock busy; another caller is mid-transaction", nullptr);

  auto before = readiness::codex_daemon_readiness();
  if (before.verdict == readiness::VersionVerdict::Current) {
    UpgradeOutcome o;
    o.action = UpgradeOutcome::Action::ReusedCurrent;
    o.installed = before.installed;
    o.live = before.live;
    return o;
  }
  // Verdicts other than Current and Stale stop here, for example a live daemon newer than the
  // installed CLI.
  if (before.verdict != readiness::VersionVerdict::Stale)
    return held(HoldKind::NotStale, "readiness is not readable enough to upgrade on", &before);

  // Snapshot and swap.
  auto snap = snapshot_threads(adapter.control_socket());
  if (!snap) return refused(snap.error(), {});
  std::vector<SnapshotThread> threads = std::move(*snap);
  // Named before the refusal check, so that a refused outcome carries the registry names as well.
  name_threads(threads);
  if (auto why = snapshot_refusal(threads)) return refused(*why, threads);

  std::optional<std::string> window_before;
  // A configuration that cannot be read does not stop the upgrade and leaves the window unset,
  // just like a file without the key. One that reads but does not parse does stop it, because
  // there would be no window to compare later.
  auto bytes_before = read_config_bytes();
  if (bytes_before) {
    auto w = read_context_window(*bytes_before);
    if (!w) return refused("config.toml does not parse before the restart: " + w.error(), threads);
    window_before = *w;
  }
  // The program is looked up a second time; if it has gone since the first check, the outcome is
  // Failed although no restart ran.
  auto program = codex_bin();
  if (!program) return failed(program.error(), threads);
  if (auto r = vendor_restart(*program); !r) return failed(r.error(), threads);

  // Verify after the restart.
  auto after = readiness::codex_daemon_readiness();
  auto bytes_after = read_config_bytes();
  // Both absent, or both present with equal bytes; the first comparison makes the dereference of
  // bytes_after valid. The result is only reported: an edit that leaves the window alone still
  // ends as Upgraded, with this flag false.
  bool config_unchanged =
      bytes_before.has_value() == bytes_after.has_value() && (!bytes_before || *bytes_before == *bytes_after);
  std::optional<std::string> window_after;
  if (bytes_after) {
    auto w = read_context_window(*bytes_after);
    if (!w) return failed("config.toml does not parse after the restart: " + w.error(), threads);
    window_after = *w;
  }
  if (window_before != window_after)
    return failed("model_context_window changed across the transaction (writer=unknown, before " +
                      debug_window(window_before) + ", after " + debug_window(window_after) + ")",
                  threads);
  // A new process may get the old pid, so the start token is compared too; a difference in either
  // one is enough to count as a new daemon.
  if (after.pid == before.pid && after.start_token == before.start_token)
    return failed("the daemon state still names the pre-restart incarnation", threads);
  // Asked before the second snapshot, so a silent daemon is reported as such and not as a
  // connection error.
  if (!after.answering) return failed("the daemon does not answer initialize after the restart", threads);
  auto again = snapshot_threads(adapter.control_socket());
  if (!again) return failed(again.error(), threads);
  // Computed before the version check, so that a failure on the version also lists the threads
  // that did not come back.
  auto missing = missing_ids(threads, *again);
  if (after.verdict != readiness::VersionVerdict::Current)
    return failed("the restarted daemon does not read as the installed version", threads, std::move(missing));
  if (!missing.empty()) return failed("threads missing after the restart", threads, std::move(missing));

  UpgradeOutcome o;
  o.action = UpgradeOutcome::Action::Upgraded;
  o.before_json = readiness::readiness_json(before).dump();
  o.after_json = readiness::readiness_json(after).dump();
  o.threads = std::move(threads);
  o.config_unchanged = config_unchanged;
  o.window_before = std::move(window_before);
  o.window_after = std::move(window_after);
  return o;
}

}  // namespace jiv::codex_daemon_upgrade
