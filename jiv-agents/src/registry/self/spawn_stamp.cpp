/*
 * Decides which origin and owner are written into a spawn's parameters. An exported carrier is
 * checked against what the process ancestry proves; without a carried origin, the caller's own
 * proven session becomes the parent, and the owner comes from the exported owner, a role covering
 * the node, or that session. Stamping refusals are journaled before they are returned. A separate
 * check stops a spawn whose Claude tier name the environment maps to another vendor's model.
 */
#include "registry/self/spawn_stamp.h"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "mail/dispatch_credit/dispatch_credit.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::spawn_context {

namespace {

constexpr std::string_view kTiers[] = {"opus", "sonnet", "haiku", "fable"};

// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through and the
// locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// A value of the wrong type is treated like a missing key: a numeric "provider" falls back to
// "claude".
std::string string_or(const Json& params, const char* key, std::string_view fallback) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

bool is_tier(std::string_view s) { return std::find(std::begin(kTiers), std::end(kTiers), s) != std::end(kTiers); }

// A carrier variable counts as exported only with a UTF-8 value, empty or not.
std::optional<std::string> exported(const char* name) {
  auto v = env::var(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

// The result of the emit is dropped, so a journal that cannot be written does not alter the
// refusal the caller gets.
void journal_refusal(const std::string& text) {
  auto home = paths::AgentsHome::from_env();
  Json data = Json::object();
  data["reason"] = "spawn_carrier_refused";
  data["refusal"] = text;
  data["pid"] = static_cast<std::int64_t>(::getpid());
  (void)events::EventEmitter(home.events_jsonl(), "cli").emit("agent_spawn_refused", data);
}

Result<void, StampRefusal> refuse(std::string text) {
  journal_refusal(text);
  return Err(StampRefusal{std::move(text)});
}

spawn_contract::SpawnOrigin derived_origin(const spawn_contract::SessionRef& parent) {
  return {spawn_contract::SpawnOrigin::Session{parent, std::nullopt}};
}

}  // namespace

// Returns the message to show when the spawn must stop, or nullopt when it may go on. With model "
// Opus " and ANTHROPIC_DEFAULT_OPUS_MODEL=vendor-x1, the tier folds to "opus", the value is
// neither a tier nor a "claude-" id, and the message names all three.
std::optional<std::string> refuse_inherited_tier_remap(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  std::string harness = ascii_lower(text::trim(string_or(params, "provider", "claude"), text::Blanks::Unicode));
  if (harness != "claude") return std::nullopt;
  // The mere presence of either key is enough, whatever its value, since the caller has then named
  // a route or account.
  if (params.contains("route") || params.contains("account")) return std::nullopt;
  std::string tier = ascii_lower(text::trim(string_or(params, "model", ""), text::Blanks::Unicode));
  if (!is_tier(tier)) return std::nullopt;
  std::string variable = "ANTHROPIC_DEFAULT_" + ascii_upper(tier) + "_MODEL";
  auto raw = env::var(variable.c_str());
  std::string value =
      raw && text::valid_utf8(*raw) ? std::string(text::trim(*raw, text::Blanks::Unicode)) : std::string();
  // Unset, not UTF-8 and blank all end up empty here and count as no remap.
  if (value.empty()) return std::nullopt;
  std::string folded = ascii_lower(value);
  // A value such as "sonnet" or "Claude-x" still names an Anthropic model. Folding serves only
  // this comparison; the message shows the value with its own case.
  if (is_tier(folded) || folded.rfind("claude-", 0) == 0) return std::nullopt;
  return fmt::format(
      "--model {0} is ambiguous here. This session exports {1}={2}, so '{0}' resolves to that vendor's model id, "
      "while the worker's endpoint and credential are resolved separately and would not match it. The spawn would "
      "report \"live\" and then fail on its first turn. No worker launched.\n"
      "Name the route instead, so endpoint, auth, and model are chosen as one unit:\n"
      "--account <id> --model {0}      # Anthropic's {0} (ids from `jiv config accounts list`)\n"
      "-P <vendor> --model {2}   # stay on the routed vendor (vendors from `jiv config route ls`)\n"
      "Or unset {1} for this command.",
      tier, variable, value);
}

// Gathers two independent facts: the session the caller provably runs in, and whether the process
// holding the supervisor lock is among its ancestors. Either can be missing without affecting the
// other.
spawn_contract::CarrierProof carrier_proof(const paths::AgentsHome& home) {
  spawn_contract::CarrierProof proof;
  // Only a settled session proves a parent: a working-directory guess may not vouch against a carrier.
  auto id = resolve_self_evidence(process_env_lookup());
  if (is_proven(id.basis) && id.harness && id.session_id)
    proof.parent = spawn_contract::SessionRef{*id.harness, *id.session_id, ambient_cwd()};
  auto holder = paths::supervisor_lock_holder(home);
  // With no holder, a zero pid or a failed process check, the walk is skipped and only the parent,
  // if any, is reported.
  if (!holder || holder->pid == 0 || !process_proof::pid_is_ours(holder->pid, holder->start_time)) return proof;
  std::uint32_t cur = static_cast<std::uint32_t>(::getppid());
  auto table = ancestry_of(cur);
  // The walk starts at the parent and looks at no more than 25 processes. If the parent is 300 and
  // its parent 200 holds the lock, the second round matches. Pid 0, a pid absent from the table or
  // a process that is its own parent ends it.
  for (int depth = 0; depth < 25 && cur != 0; ++depth) {
    if (cur == holder->pid) {
      proof.daemon_launched = true;
      break;
    }
    auto it = table.find(cur);
    if (it == table.end() || it->second.ppid == cur) break;
    cur = it->second.ppid;
  }
  return proof;
}

// Every refusal returns before the first write, so refused params are unchanged. Success does not
// promise a stamp: without a carried origin or a proven parent, params also stay as they were.
Result<void, StampRefusal> stamp_spawn_lineage(Json& params) {
  auto origin_text = exported("JIV_SPAWN_ORIGIN");
  auto owner_text = exported("JIV_SPAWN_OWNER");
  // The rule is one-sided: an owner may come alone, and an empty origin still needs one. Past this
  // line, a present origin guarantees that owner_text can be dereferenced.
  if (origin_text && !owner_text) return refuse("JIV_SPAWN_ORIGIN and JIV_SPAWN_OWNER must be exported together");
  if (origin_text && !origin_text->empty()) {
    // The carrier's texts are believed only as far as the ancestry backs them, and
    // what is stamped is the record read back, never the carrier's own JSON.
    auto carried =
        spawn_contract::carried_provenance(*origin_text, *owner_text, carrier_proof(paths::AgentsHome::from_env()));
    if (!carried) return refuse(carried.error().text);
    params["origin"] = std::move(carried->origin);
    params["owner"] = std::move(carried->owner);
    return {};
  }
  // The stamp makes the caller the new agent's parent and, failing a covering role,
  // its owner: the live row of a directory an operator merely stands in grants neither.
  auto proof = proven_parent_proof();
  // This has to come before the owner is read: outside a proven session even a malformed owner is
  // ignored, not refused.
  if (!proof) return {};
  auto origin = derived_origin(*proof);
  if (owner_text) {
    auto owner = spawn_contract::read_owner_text(*owner_text);
    if (!owner)
      return refuse(
          fmt::format("JIV_SPAWN_OWNER is malformed ({}); the producer carrier must speak the door's vocabulary",
                      owner.error().text));
    // This request only feeds the validator. Its work and how are fillers, so that the derived
    // origin and the carried owner are checked as a pair before either is stamped.
    spawn_contract::SpawnRequest probe{spawn_contract::SpawnWork::make("carrier", "", "."),
                                       spawn_contract::SpawnHow::make("claude", "headless"), origin, *owner};
    if (auto checked = spawn_contract::validate(probe); !checked)
      return refuse(fmt::format("JIV_SPAWN_OWNER refused by the door: {}", checked.error().message()));
    params["origin"] = spawn_contract::to_json(origin);
    params["owner"] = spawn_contract::to_json(*owner);
    return {};
  }
  params["origin"] = spawn_contract::to_json(origin);
  // A missing, non-string or blank node skips the role lookup and leaves the session as owner. The
  // trimmed id goes only into the question; params keeps the node as given.
  if (auto node = params.find("node"); node != params.end() && node->is_string()) {
    std::string id(text::trim(node->get<std::string>(), text::Blanks::Unicode));
    if (!id.empty()) {
      Json ask = Json::object();
      ask["node"] = id;
      Json answer = dispatch_credit::covering_role(ask);
      // A missing or null owner in the answer means that no role takes the agent, and control
      // falls through to the session below.
      if (auto o = answer.find("owner"); o != answer.end() && !o->is_null()) {
        params["owner"] = *o;
        return {};
      }
    }
  }
  params["owner"] = spawn_contract::to_json(spawn_contract::SpawnOwner{spawn_contract::SpawnOwner::Session{*proof}});
  return {};
}

}  // namespace jiv::spawn_context
