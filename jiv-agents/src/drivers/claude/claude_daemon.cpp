#include "drivers/claude/claude_daemon.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/claude_attach.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/supervisor_roster.h"
#include "os/process_proof/process_proof.h"

namespace jiv::claude_ask {

namespace fs = std::filesystem;
using harness_daemon::DaemonError;
using harness_daemon::DaemonState;
using json_text::Json;

namespace {

DaemonError fail(std::string text) { return DaemonError{std::move(text)}; }

std::optional<std::uint64_t> positive_integer(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<std::uint64_t>();
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<std::string> nonempty_string(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ClaudeDaemonAdapter ClaudeDaemonAdapter::make(const fs::path& roster) {
  fs::path dir = roster.has_parent_path() ? roster.parent_path() : fs::path(".");
  return ClaudeDaemonAdapter{roster, dir / "jiv-harness-daemon.json", dir / "jiv-harness-daemon.lock"};
}

Result<DaemonState, DaemonError> roster_state(const fs::path& roster_path) {
  auto roster = claude_roster::ClaudeRoster::load(roster_path);
  if (!roster) return Err(fail("Claude daemon roster unreadable: " + roster.error().message()));
  if (!roster->supervisor_pid || *roster->supervisor_pid == 0) return Err(fail("Claude roster has no supervisorPid"));
  const claude_roster::RosterWorker* chosen = nullptr;
  std::optional<fs::path> socket;
  for (const claude_roster::RosterWorker& w : roster->workers_deduped()) {
    if ((socket = w.resolve_control_sock())) {
      chosen = &w;
      break;
    }
  }
  if (!chosen) return Err(fail("Claude roster has no worker control socket"));
  const std::uint32_t pid = *roster->supervisor_pid;
  auto start = process_proof::process_start_time(pid);
  if (!start) return Err(fail("Claude supervisor start time is unreadable"));
  const std::string endpoint = text::utf8_lossy(socket->string());
  Json doc = Json::object();
  doc["supervisorPid"] = pid;
  doc["processStartTime"] = *start;
  doc["controlSocket"] = endpoint;
  doc["shortId"] = chosen->short_session_id();
  doc["updatedAt"] = roster->updated_at ? Json(*roster->updated_at) : Json(nullptr);
  return DaemonState::with_optional_process_identity(pid, *start, endpoint,
                                                     std::to_string(pid) + ":" + std::to_string(*start), doc);
}

Result<DaemonState, DaemonError> ClaudeDaemonAdapter::parse_state(std::string_view text) const {
  std::string error;
  auto doc = json_text::parse(text, &error);
  if (!doc) return Err(fail(error));
  if (!doc->is_object()) return Err(fail("missing Claude supervisorPid"));
  auto pid = positive_integer(*doc, "supervisorPid");
  if (!pid || *pid > UINT32_MAX) return Err(fail("missing Claude supervisorPid"));
  auto start = positive_integer(*doc, "processStartTime");
  if (!start) return Err(fail("missing Claude supervisor process start time"));
  auto socket = nonempty_string(*doc, "controlSocket");
  if (!socket) return Err(fail("missing Claude control socket"));
  auto short_id = nonempty_string(*doc, "shortId");
  if (!short_id) return Err(fail("missing Claude worker identity"));
  std::string incarnation = std::to_string(*pid) + ":" + std::to_string(*start) + ":" + *short_id;
  return DaemonState::with_optional_process_identity(static_cast<std::uint32_t>(*pid), *start, *socket,
                                                     std::move(incarnation), *doc);
}

std::optional<DaemonState> ClaudeDaemonAdapter::healthy_state(const DaemonState&) const {
  auto fresh = roster_state(roster_path);
  if (!fresh || !is_healthy(*fresh)) return std::nullopt;
  return std::move(*fresh);
}

bool ClaudeDaemonAdapter::is_healthy(const DaemonState& state) const {
  std::string short_id;
  if (auto it = state.document.find("shortId"); it != state.document.end() && it->is_string())
    short_id = it->get<std::string>();
  auto transport = claude_attach::UnixControlTransport::connect(state.endpoint);
  if (!transport) return false;
  auto key = claude_roster::read_control_key_in(claude_roster::daemon_dir_in(std::nullopt));
  claude_attach::AttachRequest req{short_id, key, 80, 24};
  return claude_attach::perform_attach(*transport, req).has_value();
}

Result<DaemonState, DaemonError> ClaudeDaemonAdapter::boot() const {
  auto state = roster_state(roster_path);
  if (!state) return Err(fail(state.error().message() + "; start `claude --bg` once, then retry"));
  return state;
}

Result<std::string, DaemonError> ClaudeDaemonAdapter::serialize_state(const DaemonState& state) const {
  return json_text::compact_dumps(state.document, false);
}

Result<harness_daemon::DaemonReceipt, DaemonError> ensure_claude_daemon(const ClaudeHome& home) {
  auto r = harness_daemon::ensure_harness_daemon(ClaudeDaemonAdapter::make(home.daemon_roster_path()));
  if (!r) return Err(r.error());
  return r->receipt;
}

std::variant<harness_daemon::DaemonReceipt, std::monostate, std::string> preflight_claude_daemon(
    const ClaudeHome& home) {
  const fs::path roster_path = home.daemon_roster_path();
  auto r = harness_daemon::ensure_harness_daemon(ClaudeDaemonAdapter::make(roster_path));
  if (r) return r->receipt;
  auto roster = claude_roster::ClaudeRoster::load(roster_path);
  if (!roster) {
    if (roster.error().not_found()) return std::monostate{};
    return "Claude daemon roster unreadable: " + roster.error().message();
  }
  // A roster that shows a reachable supervisor which failed the framework is a
  // refusal; one without a reachable supervisor lets the launch start one.
  if (!roster->supervisor_pid) return std::monostate{};
  for (const claude_roster::RosterWorker& w : roster->workers_deduped())
    if (w.resolve_control_sock()) return r.error().message();
  return std::monostate{};
}

bool roster_live(const ClaudeHome& home, std::string_view worker_id) {
  auto roster = claude_roster::ClaudeRoster::load(home.daemon_roster_path());
  return roster && roster->find(worker_id) != nullptr;
}

}  // namespace jiv::claude_ask
