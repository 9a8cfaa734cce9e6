/*
 * Decides whether the asking harness session may drive the loop in this checkout. The registry is
 * read and decoded first. Rows that fit the manifest's node, or the directory when it names none,
 * are weighed before a lookup by session id, and the manifest's own owner fields come last, when
 * neither finds a row. The first source with an answer settles it, so the order of these steps is
 * part of the rule. A refusal is journaled as well as returned.
 */
#include "loopcheck/engine/session_binding.h"

#include <nlohmann/json.hpp>

#include "claims/store/holder_identity.h"
#include "home/paths/paths.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/engine/manifest.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::loopcheck::session_binding {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Takes lowercase letters, a dash, then four or more hex digits and nothing else: ab-12cd fits,
// while ab-12c is too short and ab-cd-1234 fails at its second dash.
bool node_shaped(std::string_view v) {
  auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (char c : v.substr(0, dash))
    if (c < 'a' || c > 'z') return false;
  auto rest = v.substr(dash + 1);
  if (rest.size() < 4) return false;
  for (char c : rest)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> manifest_node(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The node field is taken as it stands, but input only when it has the shape of a node id.
  if (auto n = settings::scan_manifest_field(*text, "node")) return n;
  if (auto in = settings::scan_manifest_field(*text, "input"); in && node_shaped(*in)) return in;
  return std::nullopt;
}

std::string row_harness(const state::RegistryEntry& r) {
  return r.harness && !r.harness->empty() ? *r.harness : r.legacy_provider;
}

}  // namespace

bool cwd_matches(const fs::path& a, const fs::path& b) {
  if (paths::components_equal(a, b)) return true;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  // canonical reports an error for a path that does not exist, which counts as no match.
  return !ea && !eb && ca == cb;
}

std::optional<std::pair<int, std::string>> gate_output(const args::LoopCheckArgs& a) {
  if (!a.harness || !a.harness_session) return std::nullopt;
  const std::string& harness = *a.harness;
  const std::string& asked = *a.harness_session;
  fs::path project = a.events ? *a.events : paths::events_path(a.cwd);
  fs::path global = a.global_events ? *a.global_events : project;
  // Journals the refusal and returns it with exit code 0, so the caller must read `decision` in
  // the JSON. An empty bound session is written as null.
  auto refuse = [&](const std::string& message, const std::optional<std::string>& bound) {
    Json ev = Json::object();
    ev["decision"] = "refuse";
    ev["harness"] = harness;
    ev["asked_session"] = asked;
    ev["bound_session"] = bound && !bound->empty() ? Json(*bound) : Json(nullptr);
    ev["reason"] = message;
    fire_history::emit_to_both(project, global, "loop_check", ev);
    Json out = Json::object();
    out["decision"] = "refuse";
    out["termination_reason"] = nullptr;
    out["message"] = message;
    out["asked_session"] = asked;
    out["bound_session"] = bound && !bound->empty() ? Json(*bound) : Json(nullptr);
    out["reason"] = message;
    // The replace handler keeps invalid UTF-8 in a path or session id from making dump throw.
    return std::optional(std::make_pair(0, out.dump(-1, ' ', false, Json::error_handler_t::replace)));
  };
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return refuse("registry home undeclared; cannot resolve the session row", asked);
  auto doc = registry_store::read(home->registry_json());
  if (!doc) return refuse("registry unreadable: " + doc.error().message(), asked);
  auto decoded = state::decode_registry_value(home->registry_json(), std::move(*doc));
  if (!decoded) return refuse("registry unreadable: " + decoded.error().message(), asked);
  const auto& rows = decoded->registry.agents;

  std::optional<std::string> text;
  if (auto t = safe_read::read_regular(a.state, std::size_t{16} << 20)) text = std::move(*t);
  auto node = manifest_node(text);

  for (const auto& row : rows) {
    if (row_harness(row) != harness) continue;
    // With a node in the manifest only a row of that node fits, whatever its directory; without
    // one, only a row that has no node either and claims this directory. The first fit ends the
    // search by refusal, lead decision or pass.
    bool fits = node ? row.node == node : (!row.node && cwd_matches(row.cwd, a.cwd));
    if (!fits) continue;
    std::string bound = row.harness_session_id.value_or("");
    if (bound != asked) return refuse("wrong session: target bound to " + bound + ", asked " + asked, bound);
    if (row.role_level && !row.node) return lead_decide(a);
    return std::nullopt;
  }
  // Reached when no row fitted above. The session's own row must then agree on the directory, and
  // on the node where both name one.
  if (const auto* row = decoded->registry.find_by_session(harness, asked)) {
    auto bound = row->harness_session_id;
    if (!cwd_matches(row->cwd, a.cwd))
      return refuse("cwd mismatch: row claims " + row->cwd + ", gate was asked " + a.cwd.string(), bound);
    if (row->node && node && *row->node != *node)
      return refuse("node mismatch: row claims " + *row->node + ", manifest binds " + *node, bound);
    if (!row->node && row->role_level) return lead_decide(a);
    return std::nullopt;
  }
  std::optional<std::string> m_harness, m_session;
  if (text) {
    m_harness = settings::scan_manifest_field(*text, "harness");
    m_session = settings::scan_manifest_field(*text, "harness_session_id");
  }
  std::string none_bound = "no registry row bound to " + harness + "/" + asked;
  // Both fields come from `text`, so past this point it is known to hold a value.
  if (!m_harness || !m_session) return refuse(none_bound, std::nullopt);
  fs::path owner;
  if (auto o = settings::scan_manifest_field(*text, "owner_cwd")) {
    owner = *o;
  } else {
    // Without owner_cwd, the directory that holds the state file stands for the owner.
    if (!a.state.has_parent_path() || a.state.parent_path().empty()) return refuse(none_bound, std::nullopt);
    owner = paths::display_lossy(a.state.parent_path());
  }
  if (*m_harness == harness && claims::same_session_id(*m_session, asked) && cwd_matches(owner, a.cwd)) {
    Json ev = Json::object();
    ev["decision"] = "owner";
    ev["source"] = "manifest";
    ev["harness"] = harness;
    ev["asked_session"] = asked;
    fire_history::emit_to_both(project, global, "loop_check", ev);
    return std::nullopt;
  }
  return refuse("wrong session: manifest bound to " + *m_harness + "/" + *m_session + ", asked " + harness + "/" + asked,
                m_session);
}

}  // namespace jiv::loopcheck::session_binding
