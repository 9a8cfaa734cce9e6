/*
 * Turns a tool call into an effect request and lets it through only when its effect class allows
 * it or the approvals store holds a standing approval. There are two ways in: run_hook reads a
 * payload from stdin and acts on what judge returns, while run_op serves named operations and
 * answers in JSON. Both map the call to an effect, classify it, locate the store with store_of and
 * look the decision up by request digest. The hook road files the request before it asks for the
 * verdict; the door splits these into separate operations, so its verdict files nothing. State
 * shared between calls lives in the approvals store.
 */
#include "gates/effect/effect_gate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/agents_config/agents_config.h"
#include "gates/effect/effect_requests.h"
#include "gates/effect/effect_store.h"
#include "gates/effect_map/effect_map.h"
#include "home/state_layout/state_layout.h"
#include "hooks/core/outputs.h"
#include "hooks/core/payload.h"

namespace jiv::effect_gate {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// An empty string counts as missing, like a wrong type or an absent key, so a principal or effect
// id taken through here is the fallback rather than blank.
std::string text_or(const Json& payload, const char* key, std::string fallback) {
  if (!payload.is_object()) return fallback;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  return it->get<std::string>();
}

// Both paths are made canonical first, so ".." parts and symlinks that exist on disk are resolved
// before the comparison. An error on either path answers false, which makes store_of reject the
// db.
bool inside(const fs::path& dir, const fs::path& path) {
  std::error_code ec;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto [end, at] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  // The comparison goes by whole path components: with dir /s/db, the path /s/db/a.db is inside,
  // /s/db2/a.db is not, and /s/db itself is not because nothing is left after the match.
  return end == d.end() && at != p.end();
}

}  // namespace

Result<fs::path, std::string> store_of(const Json& payload, const fs::path& cwd) {
  auto it = payload.is_object() ? payload.find("db") : payload.end();
  if (!payload.is_object() || it == payload.end() || !it->is_string()) return default_db_path(cwd);
  const fs::path db = it->get<std::string>();
  auto root = agents_config::state_dir(cwd);
  // The directory is derived from where approvals.db itself is placed, so a named db must sit
  // beside or below the default layout's file. A state root that cannot be found gives this same
  // error.
  if (!root || !inside(state_layout::place(*root, "approvals.db").parent_path(), db))
    return Err("db " + db.string() + " is outside the state root");
  return db;
}

std::optional<std::string> judge(const Json& payload, const fs::path& cwd, time_text::Clock::time_point now) {
  if (!payload.is_object()) return std::nullopt;
  auto name = payload.find("tool_name");
  if (name == payload.end() || !name->is_string()) return std::nullopt;
  const std::string tool = name->get<std::string>();
  auto input = payload.find("tool_input");
  const auto effect = effect_map::map_tool_call(tool, input == payload.end() ? Json(nullptr) : *input);
  if (!effect) return std::nullopt;
  // The allow and deny cases return inside the switch, so those calls neither open the store nor
  // file a request.
  switch (effect_map::classify(effect->effect_class)) {
    case effect_map::EffectDisposition::allow: return std::nullopt;
    case effect_map::EffectDisposition::deny:
      return fmt::format("effect-guard: {} is denied by core policy (effect class {}); this call cannot be approved",
                         tool, effect->effect_class);
    case effect_map::EffectDisposition::require_approval: break;
  }
  const std::string principal = text_or(payload, "session_id", "unknown-session");
  // Without a tool_use_id, the effect id is built from the first 16 characters of the action
  // digest, so the same action gets the same id on a retry.
  const std::string effect_id = text_or(payload, "tool_use_id", "tool-" + effect->action_digest.substr(0, 16));
  EffectRequest request = hook_request(principal, effect_id, *effect, now);
  request.request_id = "hook-" + request.request_digest().substr(0, 16);

  // Shared by the two failures that come before filing, a rejected path and a store that will not
  // open. Both return text, which run_hook treats as a block.
  const auto unreadable = [&](const std::string& why) {
    return fmt::format("effect-guard: the approvals store is unreadable ({}); refusing {} to {}", why, tool,
                       effect->destination);
  };
  auto path = store_of(payload, cwd);
  if (!path) return unreadable(path.error());
  auto conn = open_db(*path);
  if (!conn) return unreadable(conn.error());
  // Filing comes before the verdict because the digest submit returns is the key for the lookup
  // below and the one printed in the approve command.
  auto digest = submit(*conn, *path, hook::guard_journal(cwd), request);
  if (!digest)
    return fmt::format("effect-guard: the request could not be recorded ({}); refusing {} to {}", digest.error(), tool,
                       effect->destination);
  // The instant that stamped the request also judges the approval, so one call is never measured
  // against two clocks.
  auto approved = verdict(*conn, cwd, *digest, now);
  if (approved && *approved) return std::nullopt;
  // A failed lookup still refuses; its error is appended so the reader can tell it from a request
  // that merely awaits a decision.
  const std::string suffix = approved ? std::string() : " (verdict unread: " + approved.error() + ")";
  return fmt::format(
      "effect-guard: {} to {} needs approval (effect class {}, request {}).\nApprove: jiv inbox approvals decide {} "
      "--as <principal> --approve\nRetry the same call unchanged once approved; an edited call files a new request.{}",
      tool, effect->destination, effect->effect_class, *digest, *digest, suffix);
}

std::optional<std::string> judge(const Json& payload, const fs::path& cwd) { return judge(payload, cwd, time_text::now()); }

int run_hook() {
  auto in = hook::read_stdin_payload();
  Json payload = hook::tool_payload(in);
  fs::path cwd = hook::payload_cwd(payload);
  auto r = judge(payload, cwd);
  // The decision is journaled before the block or allow answer goes out, for both outcomes.
  hook::emit_guard_decision(cwd, "effect-guard", hook::str_field(payload, "tool_name"), r.has_value());
  // A read fault does not change the outcome. The message only reports which way judge went on the
  // payload that could be had.
  if (!in.fault.empty()) hook::say_unreadable("effect-guard", in.fault, r ? "refusing" : "allowing");
  if (r) return hook::emit_block(*r);
  return hook::emit_allow();
}

namespace {

// The JSON type keeps insertion order, so members appear in the output in the order the caller
// lists them.
Json answer(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

fs::path door_cwd(const Json& payload) {
  auto it = payload.find("cwd");
  return it != payload.end() && it->is_string() ? fs::path(it->get<std::string>()) : fs::path(".");
}

// The store is opened before the call is mapped, so an unusable store refuses even a call that has
// no effect; judge opens it only once approval is needed.
Json door_verdict(const Json& payload) {
  const fs::path cwd = door_cwd(payload);
  auto path = store_of(payload, cwd);
  if (!path) return answer({{"verdict", "refuse"}, {"reason", path.error()}});
  auto conn = open_db(*path);
  if (!conn) return answer({{"verdict", "refuse"}, {"reason", "approvals db unreadable"}});
  auto name = payload.find("tool_name");
  auto input = payload.find("tool_input");
  std::optional<effect_map::MappedEffect> effect;
  if (name != payload.end() && name->is_string() && input != payload.end())
    effect = effect_map::map_tool_call(name->get<std::string>(), *input);
  if (!effect) return answer({{"verdict", "allow"}, {"reason", "no effect"}});
  if (effect_map::classify(effect->effect_class) == effect_map::EffectDisposition::deny)
    return answer({{"verdict", "deny"}, {"effect_class", effect->effect_class}});
  auto session = payload.find("session");
  const std::string principal =
      session != payload.end() && session->is_string() ? session->get<std::string>() : "unknown-session";
  // The digest is computed for the lookup alone, with the fixed effect id "door" where judge
  // passes the tool_use_id.
  const std::string digest = hook_request(principal, "door", *effect, time_text::now()).request_digest();
  auto approved = verdict(*conn, cwd, digest, time_text::now());
  if (!approved) return answer({{"verdict", "refuse"}, {"reason", approved.error()}});
  if (*approved) return answer({{"verdict", "allow"}});
  return answer({{"verdict", "refuse"},
                 {"request_digest", digest},
                 {"decide_command", "jiv inbox approvals decide " + digest + " --as <principal> --approve"}});
}

// A request carries its approval until its expiry: one that would keep it
// longer than a day and an hour, or whose times cannot be read, is not filed.
std::optional<std::string> expiry_problem(const EffectRequest& r) {
  const auto created = time_text::parse_rfc3339(r.created_at);
  if (!created) return "created_at " + r.created_at + " is not an RFC 3339 time";
  const auto expires = time_text::parse_rfc3339(r.expires_at);
  if (!expires) return "expires_at " + r.expires_at + " is not an RFC 3339 time";
  // The limit itself is accepted: created at 09:00:00 on one day, a request may expire at 10:00:00
  // the next, but not at 10:00:01.
  if (*expires - *created > std::chrono::seconds(kRequestLifeSecs))
    return "expires_at " + r.expires_at + " is more than 25 hours after created_at " + r.created_at;
  return std::nullopt;
}

// The fields and expiry are checked before the store is opened, so a malformed request never
// touches it.
Json door_submit(const Json& payload) {
  auto req = payload.find("request");
  if (req == payload.end()) return answer({{"error", "payload needs request"}});
  EffectRequest r;
  std::string* fields[] = {&r.request_id,   &r.principal_id, &r.work_order_id, &r.attempt_id,   &r.effect_id,
                           &r.effect_class, &r.destination,  &r.action_digest, &r.created_at,   &r.expires_at};
  // This list runs parallel to the pointers above: entry i names the JSON key copied into field i.
  // Add or reorder entries in both together, or values land in the wrong field.
  const char* names[] = {"request_id",   "principal_id", "work_order_id", "attempt_id", "effect_id",
                         "effect_class", "destination",  "action_digest", "created_at", "expires_at"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto f = req->is_object() ? req->find(names[i]) : req->end();
    if (!req->is_object() || f == req->end() || !f->is_string())
      return answer({{"error", "request needs every bound field as a string"}});
    *fields[i] = f->get<std::string>();
  }
  if (auto problem = expiry_problem(r))
    return answer({{"result", "refused"}, {"reason", "request_invalid"}, {"detail", *problem}});
  const fs::path cwd = door_cwd(payload);
  auto path = store_of(payload, cwd);
  if (!path) return answer({{"result", "refused"}, {"reason", "store_unavailable"}, {"detail", path.error()}});
  auto conn = open_db(*path);
  if (!conn)
    return answer({{"result", "refused"}, {"reason", "store_unavailable"}, {"detail", "approvals db unreadable"}});
  // Stays empty unless the caller names an events_path; no default journal is chosen here, whereas
  // judge passes the guard's own.
  std::optional<fs::path> journal;
  if (auto ev = payload.find("events_path"); ev != payload.end() && ev->is_string()) journal = ev->get<std::string>();
  auto digest = submit(*conn, *path, journal, r);
  if (digest) return answer({{"result", "submitted"}, {"request_digest", *digest}});
  const std::string& e = digest.error();
  // The reason is the error text up to its first colon, so "a: b" gives "a"; without a colon the
  // whole text serves. The detail keeps it all.
  return answer({{"result", "refused"}, {"reason", e.substr(0, e.find(':'))}, {"detail", e}});
}

}  // namespace

std::string run_op(std::string_view op, const nlohmann::ordered_json& payload) {
  // Anything but an object becomes an empty one, so the handlers can search for keys freely and
  // report what is missing in their own answers.
  const Json p = payload.is_object() ? payload : Json::object();
  Json out;
  if (op == "effect-classify") {
    auto cls = p.find("effect_class");
    out = cls != p.end() && cls->is_string()
              ? answer({{"disposition", std::string(effect_map::disposition_word(effect_map::classify(cls->get<std::string>())))}})
              : answer({{"error", "payload needs effect_class"}});
  } else if (op == "effect-verdict") {
    out = door_verdict(p);
  } else if (op == "effect-submit") {
    out = door_submit(p);
  } else {
    out = answer({{"error", "unknown op " + std::string(op)}});
  }
  return out.dump();
}

}  // namespace jiv::effect_gate
