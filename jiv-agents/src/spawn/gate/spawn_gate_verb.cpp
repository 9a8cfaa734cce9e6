/*
 * Turns one JSON request into one compact JSON line on stdout, or hands the words over to the
 * reserve form before any input is read. The payload's mode picks either probe::answer or
 * gate_answer; the latter maps the payload onto a GateInput, runs the gate and renders the refusal
 * or the admitted claims. A refusal is still an answer: the process exits 0 and the caller finds
 * the gate's own code in exit_code. Claims that stay held leave the guard and belong to the pid
 * named in the payload, not to this short-lived process.
 */
#include "spawn/gate/spawn_gate_verb.h"

#include <unistd.h>

#include <cstdio>

#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/spawn_gate.h"
#include "store/store_conn/store_conn.h"

namespace jiv::spawn_gate_verb {

using json_text::Json;

namespace {

// A missing member, a member of another type and an empty string all give nullopt, so {"node": ""}
// reaches the gate exactly like a payload without node.
std::optional<std::string> opt_text(const Json& p, const char* k) {
  auto it = p.find(k);
  if (it == p.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true counts; 1 or "true" reads as false instead of throwing a type error.
bool is_true(const Json& p, const char* k) {
  auto it = p.find(k);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

// Both members are written even without a pair, as null, so an admitted answer has the same shape
// whether or not a claim is held.
void unwrap_key(Json& out, const char* key_name, const char* holder_name, std::optional<spawn_gate::ClaimPair> pair) {
  out[key_name] = pair ? Json(pair->key) : Json(nullptr);
  out[holder_name] = pair ? Json(pair->holder) : Json(nullptr);
}

std::string debug_quoted(const std::string& s) { return json_text::compact_dumps(Json(s), false); }

}  // namespace

Json gate_answer(const Json& payload) {
  // The holder pid owns the admitted keys once this process exits; a pid the
  // claim store cannot hold (outside 2 .. 2^31-1) would leave keys nobody releases.
  std::optional<std::uint32_t> holder;
  if (payload.is_object())
    if (auto it = payload.find("holder_pid"); it != payload.end() && it->is_number_unsigned()) {
      // The range is checked at 64 bits before the cast: 4294967298 would narrow to 2 and pass as
      // a valid pid if the order were reversed.
      auto v = it->get<std::uint64_t>();
      if (v >= 2 && v <= 0x7fffffffull) holder = static_cast<std::uint32_t>(v);
    }
  // This returns before the gate runs, so no claim is taken. Past this block the payload is known
  // to be an object, since holder is set only under the object check.
  if (!holder) {
    std::fputs(
        "spawn-gate: refused: a gate payload needs holder_pid, the pid that holds and releases the admitted keys\n",
        stderr);
    Json receipt = Json::object();
    receipt["status"] = "refused";
    receipt["reason"] = "holder_pid_required";
    receipt["remedy"] = "send holder_pid: the pid of the process that holds the admitted keys and releases them";
    Json a = Json::object();
    a["status"] = "refused";
    a["exit_code"] = 87;
    a["receipt"] = std::move(receipt);
    a["event"] = Json::object();
    return a;
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = ".";
  auto registry = paths::AgentsHome::from_env().registry_json();
  spawn_gate::GateInput in;
  in.holder_pid = holder;
  in.force = is_true(payload, "force");
  in.no_wait = is_true(payload, "no_wait");
  in.name = opt_text(payload, "name").value_or("");
  in.substrate = opt_text(payload, "substrate").value_or("");
  in.route_provider = opt_text(payload, "route_provider");
  in.node = opt_text(payload, "node");
  in.account = opt_text(payload, "account");
  in.caller_session = opt_text(payload, "caller_session");
  in.succession_scope = opt_text(payload, "succession_scope");
  in.seed = opt_text(payload, "seed");
  in.session_phase = opt_text(payload, "session_phase");
  auto d = spawn_gate::run_gate(cwd, registry, std::move(in));
  Json a = Json::object();
  if (auto* r = std::get_if<spawn_gate::Refusal>(&d)) {
    a["status"] = "refused";
    a["exit_code"] = r->exit_code;
    a["receipt"] = r->receipt ? *r->receipt : Json(nullptr);
    a["event"] = r->event;
    return a;
  }
  auto& guard = std::get<spawn_gate::GateGuard>(d);
  a["status"] = "admitted";
  // Only an explicit false releases at once; a missing hold or one of another type keeps the
  // claims.
  auto hold = payload.find("hold");
  if (hold != payload.end() && hold->is_boolean() && !hold->get<bool>()) {
    guard.release();
    unwrap_key(a, "gate_key", "gate_holder", std::nullopt);
    unwrap_key(a, "worker_key", "worker_holder", std::nullopt);
    return a;
  }
  auto gate = std::move(guard.gate_claim);
  auto worker = std::move(guard.worker_claim);
  // A moved-from optional still counts as holding a value, so both members are reset to leave the
  // guard without claims when it is destroyed at return.
  guard.gate_claim.reset();
  guard.worker_claim.reset();
  unwrap_key(a, "gate_key", "gate_holder", std::move(gate));
  unwrap_key(a, "worker_key", "worker_holder", std::move(worker));
  return a;
}

int run_spawn_gate(std::span<const std::string> words) {
  if (!words.empty() && words[0] == "reserve") return run_reserve(words.subspan(1));
  auto text = safe_read::read_request("");
  if (!text) {
    std::fprintf(stderr, "spawn-gate: could not read the request payload%s%s\n", text.error().empty() ? "" : ": ",
                 text.error().c_str());
    return 1;
  }
  std::string err;
  auto payload = json_text::parse(*text, &err);
  if (!payload) {
    std::fprintf(stderr, "spawn-gate: unparseable request payload: %s\n", err.c_str());
    return 1;
  }
  std::optional<std::string> mode;
  if (payload->is_object())
    if (auto it = payload->find("mode"); it != payload->end() && it->is_string()) mode = it->get<std::string>();
  // An absent mode equals neither literal and so ends in the unknown-mode branch, as does a
  // payload that is not an object.
  const bool probing = mode == std::optional<std::string>("probe");
  if (!probing && mode != std::optional<std::string>("gate")) {
    std::string shown = mode ? "Some(" + debug_quoted(*mode) + ")" : "None";
    std::fprintf(stderr, "spawn-gate: unknown mode %s; want \"gate\" or \"probe\"\n", shown.c_str());
    return 1;
  }
  // One answer reads or writes the claims store and the journal several times; each is opened once.
  store_conn::KeepOpen keep;
  auto answer = probing ? probe::answer(*payload) : gate_answer(*payload);
  std::printf("%s\n", json_text::compact_dumps(answer, false).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::spawn_gate_verb
