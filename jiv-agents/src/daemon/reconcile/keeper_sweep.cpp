/*
 * Matches keeper sockets to registry rows in two stages. The scan probes the sorted socket files
 * against one loaded copy of the registry and only queues row changes; a single update then
 * applies the queue, checking each row again because the registry may have moved on meanwhile.
 * Socket files are removed during the scan itself, so a removal stands even when the later write
 * fails. Events are also sent during the scan, so a row announced as dead or rebound can still
 * turn up among the superseded names.
 */
#include "daemon/reconcile/keeper_sweep.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/context/registry_access.h"
#include "daemon/probes/host_probes.h"
#include "daemon/reconcile/persist.h"
#include "daemon/reconcile/socket_probe.h"
#include "registry/state/update.h"

namespace jiv::reconcile {

namespace {

using Json = json_text::Json;
using state::AgentStatus;

// The text of kWedged spells out this limit, so the two must change together.
constexpr std::chrono::milliseconds kAnswerLimit{750};
constexpr std::chrono::seconds kBudget{10};
constexpr const char* kNoListener = "keeper socket has no listener behind it";
constexpr const char* kWedged = "keeper accepted but did not answer Identify within 750ms";

std::string dq(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string some_or_none(const std::optional<std::string>& s) { return s ? "Some(" + dq(*s) + ")" : "None"; }

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

KeeperAnswer probe_keeper_identify(const std::filesystem::path& sock, std::chrono::milliseconds limit) {
  // Only a refused connection or a missing socket mean nobody listens; the
  // frame probe's own failures cannot tell that from a keeper that is slow.
  if (connect_unix(sock, limit) == Connect::NoListener) return {KeeperAnswer::Kind::NoListener, {}};
  // This second step gets the whole limit again, so one socket may take about twice the limit. Any
  // result other than an answer becomes Silent, and this probe never returns Unverified.
  auto probe = daemon::probe_keeper_socket(sock, limit);
  if (probe.kind == daemon::KeeperProbe::Kind::answer) return {KeeperAnswer::Kind::Answered, std::move(probe.info)};
  return {KeeperAnswer::Kind::Silent, {}};
}

std::vector<std::string> apply_keeper_sweep_changes(state::Registry& reg, const std::vector<KeeperSweepChange>& changes,
                                                    const std::string& now) {
  std::vector<std::string> skipped;
  for (const auto& ch : changes) {
    auto* row = reg.find_mut(ch.name);
    // The comparisons are between optionals, so an empty guard is a condition too: it demands that
    // the row still has no socket path or session id. A row that has since gained one is skipped,
    // as is a row that is gone.
    if (!row || row->messaging_socket_path != ch.messaging_socket_path ||
        row->harness_session_id != ch.harness_session_id) {
      skipped.push_back(ch.name);
      continue;
    }
    apply_reconcile_change(*row, ch.status, std::nullopt, now);
    // A change without a child pid does not clear the recorded one here.
    if (ch.keeper_child_pid) row->keeper_child_pid = ch.keeper_child_pid;
  }
  return skipped;
}

Result<KeeperSweepReport, std::string> keeper_registry_sweep(const paths::AgentsHome& home, const daemon::Emitter& em,
                                                             const KeeperSweepSeams& seams) {
  KeeperSweepReport report;
  // A home of /x/agents gives /x/mux/threads. A bare relative name such as agents has no parent,
  // so the directory is looked for beneath it.
  auto base = home.path().has_parent_path() ? home.path().parent_path() : home.path();
  auto dir = base / "mux" / "threads";
  std::vector<std::filesystem::path> sockets;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that cannot be opened, such as one not created yet, means an empty report and not
  // an error.
  if (ec) return report;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (text::utf8_lossy(it->path().filename().native()).ends_with(".sock")) sockets.push_back(it->path());
  }
  // Directory iteration has no set order; sorting fixes which sockets are reached before the
  // budget runs out.
  std::sort(sockets.begin(), sockets.end());
  report.sockets = sockets.size();
  // Leaving here means an unreadable registry is no error when there are no sockets.
  if (sockets.empty()) return report;

  auto loaded = daemon::load_registry_asserted(home.registry_json());
  if (!loaded) return Err("registry read failed: " + loaded.error().message());
  const auto& rows = loaded->agents;
  auto start = seams.now();
  std::vector<KeeperSweepChange> changes;

  for (size_t i = 0; i < sockets.size(); ++i) {
    // The cast drops fractions, so 9.9 seconds still lets another probe start. The check falls
    // between sockets, so a probe under way can overrun the budget. Stopping at index 3 of 5
    // reports 2 remaining, and the changes queued so far are still written.
    if (std::chrono::duration_cast<std::chrono::seconds>(seams.now() - start) >= kBudget) {
      em.emit("keeper_sweep_budget_exhausted", Json{{"remaining", sockets.size() - i}});
      break;
    }
    std::string path = text::utf8_lossy(sockets[i].native());
    const state::RegistryEntry* row = nullptr;
    for (const auto& r : rows)
      if (r.messaging_socket_path && *r.messaging_socket_path == path) {
        row = &r;
        break;
      }
    // Taken before the session id lookup below can set the row, since the guard depends on which
    // way the row was found.
    bool by_socket = row != nullptr;
    auto answer = seams.probe(sockets[i], kAnswerLimit);
    switch (answer.kind) {
      case KeeperAnswer::Kind::NoListener: {
        std::error_code rm;
        std::filesystem::remove(sockets[i], rm);
        report.unlinked.push_back(path);
        em.emit("keeper_socket_unlinked", Json{{"path", path}});
        if (row) {
          em.emit("keeper_row_dead", Json{{"name", row->name}, {"reason", kNoListener}});
          changes.push_back({row->name, path, row->harness_session_id, std::nullopt, AgentStatus::Exited});
          report.dead.emplace_back(row->name, "no listener");
        }
        continue;
      }
      // No change is queued for a silent keeper: it may just be slow, so its row keeps its status
      // and its socket file stays.
      case KeeperAnswer::Kind::Silent:
        if (row) {
          em.emit("keeper_row_wedged", Json{{"name", row->name}, {"reason", kWedged}});
          report.wedged.emplace_back(row->name, kWedged);
        } else {
          em.emit("keeper_socket_silent_no_row", Json{{"path", path}});
        }
        continue;
      case KeeperAnswer::Kind::Unverified:
        continue;
      case KeeperAnswer::Kind::Answered:
        break;
    }
    const Json& id = answer.identity;
    std::optional<std::string> sid, cwd;
    std::optional<uint32_t> child;
    // Fields of the wrong type are treated as absent, as are an empty cwd and a child pid outside
    // 32 bits, such as -1 or 4294967296. An identity that is no object leaves all three empty.
    if (id.is_object()) {
      if (auto s = id.find("session_id"); s != id.end() && s->is_string()) sid = s->get<std::string>();
      if (auto c = id.find("child_pid"); c != id.end() && c->is_number_integer() && *c >= 0 && *c <= UINT32_MAX)
        child = c->get<uint32_t>();
      if (auto d = id.find("cwd"); d != id.end() && d->is_string() && !d->get<std::string>().empty())
        cwd = d->get<std::string>();
    }
    // The fallback takes only rows that store no socket path, so a row tied to another socket is
    // not claimed through its session id.
    if (!row && sid && !rows.empty()) {
      for (const auto& r : rows)
        if (!r.messaging_socket_path && r.harness_session_id == sid) {
          row = &r;
          break;
        }
    }
    if (!row) {
      em.emit("keeper_socket_orphan", Json{{"path", path}, {"session_id", opt_json(sid)}});
      continue;
    }
    // A row found by session id had no socket path, so its guard stays empty.
    std::optional<std::string> guard_path = by_socket ? std::optional<std::string>(path) : std::nullopt;
    std::optional<std::string> mismatch;
    // The first difference found gives the reason. Session ids are compared even when absent: a
    // keeper that gives none mismatches a row that stores one. The child pid counts only when both
    // sides have it, and the cwd only when the keeper gave one.
    if (row->harness_session_id != sid)
      mismatch =
          "keeper answers session id " + some_or_none(sid) + ", row stores " + some_or_none(row->harness_session_id);
    else if (child && row->keeper_child_pid && *child != *row->keeper_child_pid)
      mismatch = "child pid changed: row records " + std::to_string(*row->keeper_child_pid) + ", keeper answers " +
                 std::to_string(*child);
    else if (cwd && *cwd != row->cwd)
      mismatch = "keeper cwd " + dq(*cwd) + " differs from row cwd " + dq(row->cwd);
    if (mismatch) {
      em.emit("keeper_row_dead", Json{{"name", row->name}, {"reason", *mismatch}});
      changes.push_back({row->name, guard_path, row->harness_session_id, std::nullopt, AgentStatus::Exited});
      report.dead.emplace_back(row->name, *mismatch);
      continue;
    }
    // A finished row is not revived by a keeper that still answers for it. The identity check
    // comes first, so a terminal row with a mismatch takes the dead path instead.
    if (state::is_terminal(row->status)) {
      em.emit("keeper_row_terminal_socket_live",
              Json{{"name", row->name}, {"status", std::string(state::status_word(row->status))}});
      continue;
    }
    em.emit(
        "keeper_row_rebound",
        Json{{"name", row->name}, {"child_pid", child ? Json(*child) : Json(nullptr)}, {"session_id", opt_json(sid)}});
    changes.push_back({row->name, guard_path, row->harness_session_id, child, AgentStatus::Live});
    report.rebound.push_back(row->name);
  }

  if (!changes.empty()) {
    std::string now = time_text::now_rfc3339_like();
    auto w = state::update_registry(
        home.registry_json(), [&](state::Registry& reg) { return apply_keeper_sweep_changes(reg, changes, now); });
    if (!w) return Err("keeper sweep registry write failed: " + w.error().message());
    // The superseded names are not taken out of the dead and rebound lists, which tell what the
    // scan decided and not what was written.
    if (!w->empty()) {
      em.emit("keeper_row_superseded", Json{{"names", *w}});
      report.superseded = std::move(*w);
    }
  }
  return report;
}

}  // namespace jiv::reconcile
