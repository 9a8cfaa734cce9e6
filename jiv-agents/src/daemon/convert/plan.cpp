/*
 * Decides whether a registry row's session can move to the thread lane, and by what steps.
 * classify weighs the row, the harness's conversion record, the panes read and the keepers
 * sighted, and returns either a plan or a refusal with its reason. The row's pid is the link: it
 * is compared with the child pid of panes and keepers alike. The JSON helpers build the sightings
 * that classify takes in, and receipt prints the plan it gives out. The steps are text for the
 * reader; nothing is stopped or moved here.
 */
#include "daemon/convert/plan.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "harness/capabilities/records.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "registry/row/registry_entry.h"
#include "registry/state/validate.h"

namespace jiv::convert {

namespace {

// A value of the wrong type counts as missing, so a numeric "lane" gives the fallback instead of
// an exception.
std::string string_or(const json_text::Json& obj, const char* key, std::string fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Refused refuse(std::string sentence) { return Refused{std::move(sentence)}; }

// Returns the first match, as a pointer into the caller's vector that is good only while that
// vector is unchanged. A sighting with a stale reason is passed over even when its child pid
// matches. With thread_only set, only a keeper already on the thread lane counts.
const KeeperSighting* live_keeper_of(const std::vector<KeeperSighting>& sightings, uint32_t pid, bool thread_only) {
  for (const auto& s : sightings)
    if (s.child_pid == pid && !s.stale && (!thread_only || s.lane == "thread")) return &s;
  return nullptr;
}

std::string host_text(const ConvertHost& host) {
  if (const auto* s = std::get_if<ServerPane>(&host))
    return fmt::format("server-hosted pane {}:{} (child {})", s->pane_session, s->pane_id, s->child_pid);
  if (const auto* k = std::get_if<KeeperPane>(&host))
    return fmt::format("keeper-hosted pane {}:{} (keeper {} at {}, child {})", k->pane_session, k->pane_id,
                       k->keeper_pid, k->keeper_socket, k->child_pid);
  // The other two kinds of host have been ruled out by now. A further alternative in ConvertHost
  // would need its own branch above, or this get would throw.
  const auto& h = std::get<HandedOffKeeper>(host);
  return fmt::format("handed-off keeper {} at {} (child {}); no pane", h.keeper_pid, h.keeper_socket, h.child_pid);
}

}  // namespace

// A pid is a non-negative integer below 2^32; a float, a negative or a wider
// number names no process this machine can have.
std::optional<uint32_t> u32_member(const json_text::Json& obj, const char* key) {
  // The range is checked on the wide signed value, before the cast. Casting first would turn -1
  // into 4294967295 and 4294967296 into 0, both of which look like ordinary 32-bit numbers.
  auto v = json_text::i64_member(obj, key);
  if (!v || *v < 0 || *v > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Items that are not strings are skipped and the rest close up in order, so ["agy", 5,
// "--session-id", "x"] gives three items. A missing key or a value that is not an array gives an
// empty list.
std::vector<std::string> string_items(const json_text::Json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  if (auto it = obj.find(key); it != obj.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The socket and both pids are required, and an entry lacking one is dropped whole. The other
// members are optional: an empty cwd later skips the directory comparison in classify, and an
// empty argv means no session id can be proven.
std::optional<KeeperSighting> KeeperSighting::from_json(const json_text::Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto socket = value.find("socket");
  if (socket == value.end() || !socket->is_string()) return std::nullopt;
  auto keeper_pid = u32_member(value, "keeper_pid");
  auto child_pid = u32_member(value, "child_pid");
  if (!keeper_pid || !child_pid) return std::nullopt;
  KeeperSighting s;
  s.socket = socket->get<std::string>();
  s.keeper_pid = *keeper_pid;
  s.child_pid = *child_pid;
  s.cwd = string_or(value, "cwd", "");
  s.argv = string_items(value, "argv");
  if (auto stale = value.find("stale"); stale != value.end() && stale->is_string()) s.stale = stale->get<std::string>();
  // A keeper that reports no lane is taken to be on a pane, so it cannot pass for one whose
  // hand-off is complete.
  s.lane = string_or(value, "lane", "pane");
  return s;
}

uint32_t host_child_pid(const ConvertHost& host) {
  // This compiles only while every kind of host has a child_pid, so a new alternative must carry
  // one.
  return std::visit([](const auto& h) { return h.child_pid; }, host);
}

std::string ConvertPlan::receipt() const {
  std::string out = fmt::format("convert {} ({})\n", name, harness);
  out += fmt::format("  strategy:     {}\n", strategy);
  out += fmt::format("  host:         {}\n", host_text(host));
  out += fmt::format("  session id:   {}\n", session_id);
  out += fmt::format("  preserves id: {}\n", preserves_id ? "yes" : "no");
  for (size_t i = 0; i < steps.size(); ++i) out += fmt::format("  step {}: {}\n", i + 1, steps[i]);
  return out;
}

// The order of the checks decides which reason is given. Identity comes first, so even a thread
// row without a session id is refused instead of being reported as converted. The pane lookup
// comes after the pid check because it has nothing else to match on.
std::variant<ConvertPlan, ConvertRefusal> classify(const state::RegistryEntry& row,
                                                   const harness_capabilities::ConversionRow& conversion,
                                                   const std::vector<PaneRead>& panes,
                                                   const std::vector<KeeperSighting>& sightings) {
  const std::string& name = row.name;
  if (!row.harness_session_id || row.harness_session_id->empty())
    return refuse(fmt::format(
        "{} records no harness session id; there is no identity to carry onto the thread lane. Re-spawn the worker.",
        name));
  const std::string& sid = *row.harness_session_id;
  // Tested before the strategy, so a row already on the thread lane gets this answer even when its
  // harness supports no conversion.
  if (row.substrate == "thread" && !row.mux) return AlreadyThread{name, sid};
  const std::string harness = state::effective_harness(row);
  if (conversion.strategy == "unsupported")
    return refuse(fmt::format("{} runs on {}, which declares no pane-to-thread conversion: {}", name, harness,
                              conversion.refusal));
  if (row.substrate != "pane")
    return refuse(fmt::format(
        "{} is not a pane row (substrate {}); conversion moves a live pane onto the thread lane and has nothing to "
        "move here",
        name, row.substrate.value_or("unrecorded")));
  if (!row.pid)
    return refuse(fmt::format(
        "{} carries no verified pid, so no live pane can be matched to it; run `jiv agents reconcile` and retry",
        name));
  const uint32_t pid = *row.pid;
  const PaneRead* pane = nullptr;
  for (const auto& p : panes)
    if (p.child_pid == pid) {
      pane = &p;
      break;
    }
  const bool rebind = conversion.strategy == "keeper-rebind";
  // The empty ServerPane is a placeholder; each path that returns the plan sets the host and steps
  // first.
  ConvertPlan plan{name, harness, conversion.strategy, sid, {}, ServerPane{}, conversion.preserves_id};
  // A missing pane is not always a dead session. If an earlier hand-off landed but the row was not
  // flipped, the row still says pid 4242 while a keeper on the thread lane holds child 4242, and
  // only the flip remains. The session is not compared here, since verify_moved does that against
  // the keeper's fresh answer. Other strategies have no such halfway state to resume and are
  // refused.
  if (!pane) {
    if (rebind)
      if (const auto* k = live_keeper_of(sightings, pid, true)) {
        plan.host = HandedOffKeeper{k->socket, k->keeper_pid, pid};
        plan.steps = {fmt::format("the keeper for child {} is already on the thread lane at {}; the hand-off landed "
                                  "and only the row was left behind",
                                  pid, k->socket),
                      "re-read the keeper and flip the row to the thread shape"};
        return plan;
      }
    return refuse(fmt::format(
        "no live pane hosts {}'s child pid {}, and no keeper holds it on the thread lane; there is no running "
        "session to convert. Resume it first: jiv agents resume {}",
        name, pid, name));
  }
  const KeeperSighting* keeper = live_keeper_of(sightings, pid, false);
  // These strategies stop the child and start the session again, so a keeper is optional and only
  // changes how the host is described. Its session and directory are not compared.
  if (!rebind) {
    if (keeper)
      plan.host = KeeperPane{pane->session, keeper->socket, pane->pane_id, keeper->keeper_pid, pid};
    else
      plan.host = ServerPane{pane->session, pane->pane_id, pid};
    plan.steps = {"re-pin every claim this writer holds to the daemon, so none goes stale mid-move",
                  fmt::format("stop pane child {} and confirm it is gone", pid),
                  conversion.strategy == "server-resume"
                      ? fmt::format("resume session {} through the shared app-server and host it on the thread lane", sid)
                      : fmt::format("relaunch session {} detached and read the resumed id back before accepting it", sid),
                  "re-pin the claims to the new writer"};
    return plan;
  }
  // From here on the strategy is keeper-rebind, which moves the keeper itself, so a pane without
  // one offers nothing to hand off.
  if (!keeper)
    return refuse(fmt::format(
        "{} runs the {} strategy, which moves the keeper that holds the pane, but no live keeper holds child pid {}. "
        "Relaunch it keeper-hosted first: jiv agents stop {}, then jiv agents resume {}, then convert.",
        name, conversion.strategy, pid, name, name));
  // verify_moved repeats this check after the move. Making it here as well means a mismatch is
  // refused while the pane and socket are still in place.
  auto keeper_sid = pane_keeper::session_id_from_argv(keeper->argv);
  if (!keeper_sid)
    return refuse(fmt::format(
        "the keeper holding {} answers no session id (its child argv names none), so the rebound row could not be "
        "proven to carry session {}",
        name, sid));
  if (*keeper_sid != sid)
    return refuse(fmt::format(
        "the keeper holding {}'s child pid {} answers session {}, but the row records {}; refusing rather than "
        "rebinding the row onto another session",
        name, pid, *keeper_sid, sid));
  // The comparison is exact, so "/w" and "/w/" count as different directories.
  if (!keeper->cwd.empty() && keeper->cwd != row.cwd)
    return refuse(fmt::format(
        "the keeper holding {} answers cwd {}, but the row records {}; refusing rather than rebinding a row onto a "
        "session in another directory",
        name, keeper->cwd, row.cwd));
  // The pid here is at once the row's pid, the pane's child and the keeper's child. It is the
  // value that verify_moved later demands from the moved keeper.
  plan.host = KeeperPane{pane->session, keeper->socket, pane->pane_id, keeper->keeper_pid, pid};
  plan.steps = {fmt::format("hand the keeper socket off to the thread dir, leaving child {} running", pid),
                "probe the moved socket and assert the same session id and child pid",
                fmt::format("flip {} to substrate=thread with the keeper as its host", name)};
  return plan;
}

}  // namespace jiv::convert
