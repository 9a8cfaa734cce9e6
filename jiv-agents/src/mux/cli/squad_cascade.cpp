/*
 * Gathers evidence on whether squad members are alive, dead or ready to retire, and folds it into
 * a MemberEvidence. One function reads receipt files beside the registry and records dead pairs
 * and names; the other asks the agents binary, in a single run, about members whose verdict is
 * still Unknown. Receipts folded in beforehand can therefore shorten that question. Both work on a
 * best-effort basis: input that cannot be read or parsed adds nothing and raises no error.
 */
#include "mux/cli/squad_cascade.h"

#include <chrono>
#include <set>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_cli::squad_cascade {

namespace fs = std::filesystem;
using squad_store::MemberVerdict;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(2);

// The pointer refers into j, so it is valid only while that document lives unchanged.
const std::string* nonempty_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

void fold_receipt_leg(squad_store::MemberEvidence& evidence, const fs::path& registry_path) {
  // A registry path without a parent gives an empty directory path, which fails to open below and
  // so adds nothing.
  const fs::path dir = registry_path.has_parent_path() ? registry_path.parent_path() / "reap-receipts" : fs::path();
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Only regular files up to the cap are read; other entries are skipped and the scan goes on.
    auto bytes = safe_read::read_regular(it->path(), safe_read::kStateDocCap);
    if (!bytes) continue;
    // Parsing with exceptions off gives a discarded value on bad JSON, which the object check then
    // rejects.
    auto receipt = nlohmann::json::parse(text::utf8_lossy(*bytes), nullptr, false);
    if (!receipt.is_object()) continue;
    const auto* harness = nonempty_text(receipt, "harness");
    const auto* session = nonempty_text(receipt, "harness_session_id");
    if (!harness || !session) continue;
    evidence.add_dead_pair(*harness, *session);
    // The row name is optional, and it is looked at only once the receipt has proved to hold a
    // full pair.
    if (auto name = receipt.find("row_name"); name != receipt.end() && name->is_string())
      evidence.dead_ids.insert(name->get<std::string>());
  }
}

// Takes the evidence by value and returns it extended; each early return hands it back as it came.
squad_store::MemberEvidence fold_cascade_verdicts(squad_store::MemberEvidence evidence,
                                                  const std::vector<squad_store::StoredSquad>& squads,
                                                  const std::string& agents_bin) {
  std::vector<std::string> names;
  std::set<std::string> named;
  std::vector<std::tuple<std::string, std::string, std::string>> pairs;  // harness, session, worker
  std::set<std::pair<std::string, std::string>> paired;
  for (const auto& squad : squads)
    for (const auto& m : squad.members) {
      if (m.tombstone || evidence.verdict(m) != MemberVerdict::Unknown) continue;
      // A member is asked about by name only when it has no session id; the set keeps a shared
      // worker name from being listed twice.
      if (!m.harness_session_id && has_text(m.worker) && named.insert(*m.worker).second) names.push_back(*m.worker);
      if (has_text(m.harness) && has_text(m.harness_session_id) &&
          paired.insert({*m.harness, *m.harness_session_id}).second)
        pairs.emplace_back(*m.harness, *m.harness_session_id, m.worker.value_or(""));
    }
  // With nothing left to ask, no process is started.
  if (names.empty() && pairs.empty()) return evidence;

  bounded_cmd::Command cmd(agents_bin, {"node-route", "--json"});
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
    cmd.args.insert(cmd.args.end(), {"--names", joined});
  }
  if (!pairs.empty()) {
    std::string joined;
    // Pairs are sent as harness:session joined by commas, so ("h", "s1") and ("h", "s2") become
    // "h:s1,h:s2". The same harness:session text is the key looked up in the answer.
    for (const auto& [h, s, w] : pairs) joined += (joined.empty() ? "" : ",") + h + ":" + s;
    cmd.args.insert(cmd.args.end(), {"--pairs", joined});
  }
  auto ran = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + kAnswerWait);
  // A failed, late or unsuccessful run leaves the members Unknown rather than guessing a state for
  // them.
  if (!ran || ran->timed_out || !ran->success()) return evidence;
  auto answer = nlohmann::json::parse(ran->out, nullptr, false);
  if (!answer.is_object()) return evidence;
  // A missing key, a non-object entry or a state that is not a string gives "", which matches
  // neither state tested below.
  auto state_of = [&](const std::string& key) -> std::string {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_object()) return "";
    auto state = it->find("state");
    return state != it->end() && state->is_string() ? state->get<std::string>() : "";
  };
  // Takes keys as the answer gives them, so a name and a harness:session key can both land in this
  // set.
  for (const auto& [key, value] : answer.items())
    if (state_of(key) == "retire-eligible") evidence.retire_eligible.insert(key);
  // Only pairs can be marked live; a "live" answer to a bare name adds nothing. The worker kept
  // with the pair is marked live along with it.
  for (const auto& [h, s, w] : pairs)
    if (state_of(h + ":" + s) == "live") {
      evidence.live_pairs.insert({h, s});
      if (!w.empty()) evidence.live_ids.insert(w);
    }
  return evidence;
}

}  // namespace jiv::mux_cli::squad_cascade
