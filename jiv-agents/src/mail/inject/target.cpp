#include "mail/inject/target.h"

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/supervisor_roster.h"
#include "evidence/wait/wait.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "journal/event_store/coverage.h"
#include "registry/row/registry_doc.h"

namespace jiv::mail_inject {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStopHookWindowMs = 180000;
constexpr std::uint64_t kTailBytes = 0x40000;

std::optional<state::Registry> registry_at(const fs::path& registry_path) {
  auto reg = wait::read_registry(paths::AgentsHome::at(registry_path.parent_path()));
  if (!reg) return std::nullopt;
  return std::move(*reg);
}

const state::RegistryEntry* matching_row(const state::Registry& reg, const std::string& session) {
  for (const auto& row : reg.agents) {
    if (!row.harness_session_id) continue;
    const auto& id = *row.harness_session_id;
    if (id == session) return &row;
    if (session.size() == 8 && id.size() >= 8 && id.starts_with(session)) return &row;
  }
  return nullptr;
}

std::optional<std::int64_t> rfc3339_ms(std::string_view text) {
  auto t = time_text::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

}  // namespace

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time_text::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

TargetOrWord resolve_target(const std::string& session) {
  return resolve_target_in(session, claude_roster::daemon_dir_in(std::nullopt), claude_drive::claude_projects_dir());
}

TargetOrWord resolve_target_in(const std::string& session, const fs::path& daemon_dir, const fs::path& projects_dir) {
  auto roster = claude_roster::ClaudeRoster::load(daemon_dir / "roster.json");
  if (!roster) return std::string("not-injectable");
  const auto* worker = roster->find(session);
  if (!worker) return std::string("not-injectable");
  auto sock = worker->resolve_control_sock();
  if (!sock) return std::string("not-injectable");
  auto transcript = claude_drive::find_transcript_in(projects_dir, worker->session_id);
  if (!transcript) return std::string("no-transcript");
  return InjectTarget{*sock, worker->short_session_id(), worker->session_id, *transcript};
}

bool keeper_lane_harness(const std::string& name) {
  auto contract = harness_capabilities::packaged_cache().get();
  if (!contract) return false;
  auto row = contract->get().capabilities(name);
  if (!row) return false;
  const auto& forms = row->get().resume_strategy.forms;
  auto resume = forms.find("interactive_resume");
  if (resume == forms.end() || resume->second.kind == "unsupported") return false;
  auto attach = forms.find("interactive_attach");
  return attach == forms.end() || attach->second.kind == "unsupported";
}

std::optional<std::string> route_hint_for_session(const fs::path& agents_home, const std::string& session) {
  auto reg = registry_at(paths::AgentsHome::at(agents_home).registry_json());
  if (!reg) return std::nullopt;
  const auto* row = matching_row(*reg, session);
  if (!row || row->substrate.value_or("") != "thread") return std::nullopt;
  return "idle thread row: this control.sock paste cannot prove landing. The measured route:\n  jiv mux command " +
         row->name +
         " --text <payload> --proof screen \\\n  --expect '<regex the finished turn matches>' --empty-composer '<idle "
         "regex>'\n  (a dialog answer rides a bare Enter after: jiv mux pane send <session>:<pane-id> --raw --submit)";
}

std::optional<std::string> session_hold(const fs::path& registry_path, const fs::path& projects_dir,
                                        const std::string& session, std::int64_t now) {
  auto reg = registry_at(registry_path);
  if (!reg) return std::nullopt;
  const auto* row = matching_row(*reg, session);
  if (!row) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now / 1000));
  if (wait::effective_state(*row, secs).state == wait::WaitState::Blocked) {
    std::string why;
    if (row->inside_leg && row->inside_leg->reason)
      why = *row->inside_leg->reason;
    else if (row->screen_state)
      why = row->screen_state->state;
    return why.empty() ? std::string("session-asking") : "session-asking: " + why;
  }
  if (!row->inside_leg) return std::nullopt;
  const auto harness = row->harness && !row->harness->empty() ? *row->harness : row->legacy_provider;
  if (harness != "claude" || row->inside_leg->state != state::InsideLegState::Done) return std::nullopt;
  auto received = rfc3339_ms(row->inside_leg->received_at);
  if (!received || now - *received > kStopHookWindowMs || !row->harness_session_id) return std::nullopt;
  auto transcript = claude_drive::find_transcript_in(projects_dir, *row->harness_session_id);
  if (!transcript || turn_moved_since(*transcript, *received)) return std::nullopt;
  return std::string("stop-hooks");
}

bool turn_moved_since(const fs::path& transcript, std::int64_t since_ms) {
  std::ifstream in(transcript, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, in.tellg()));
  const auto from = size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(from));
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tail = text::utf8_lossy(tail);
  std::size_t start = 0;
  while (start < tail.size()) {
    auto nl = tail.find('\n', start);
    std::string_view line(tail.data() + start, (nl == std::string::npos ? tail.size() : nl) - start);
    start = nl == std::string::npos ? tail.size() : nl + 1;
    if (line.find("\"turn_duration\"") == std::string_view::npos && line.find("\"assistant\"") == std::string_view::npos)
      continue;
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object()) continue;
    std::int64_t threshold;
    if (v.value("type", nlohmann::json()) == "assistant")
      threshold = since_ms + 1000;
    else if (v.value("subtype", nlohmann::json()) == "turn_duration")
      threshold = since_ms;
    else
      continue;
    auto ts = v.find("timestamp");
    if (ts == v.end() || !ts->is_string()) continue;
    auto at = rfc3339_ms(ts->get<std::string>());
    if (at && *at > threshold) return true;
  }
  return false;
}

QuietServices QuietServices::standard() {
  QuietServices s;
  s.now_ms = [] { return mail_inject::now_ms(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.hold = session_hold;
  // The delivery journals its audit next, in the verb's KeepOpen scope: the
  // read opens the journal's store as that append's connection, so the store is
  // opened (and its log's index rebuilt) once for both.
  s.typing = [](const fs::path& events, const std::string& session, std::int64_t now) {
    return operator_witness::typing_state(events, session, now, event_store::ThenWrite::yes);
  };
  return s;
}

std::optional<std::string> wait_for_quiet_in(const fs::path& events_path, const fs::path& registry_path,
                                             const fs::path& projects_dir, const std::string& session,
                                             std::chrono::milliseconds deadline, std::chrono::milliseconds poll,
                                             const QuietServices& services) {
  const auto start = services.now_ms();
  while (true) {
    const auto now = services.now_ms();
    operator_witness::TypingState typing;
    if (services.typing) typing = services.typing(events_path, session, now);
    auto hold = services.hold(registry_path, projects_dir, session, now);
    if (!hold && !typing.typing_now && !typing.unsubmitted) return std::nullopt;
    std::string reason = hold ? *hold : std::string("user-typing");
    if (services.now_ms() >= start + deadline.count()) return reason;
    services.sleep(poll);
  }
}

}  // namespace jiv::mail_inject
