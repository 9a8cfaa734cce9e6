// A Codex agent lives as a thread of the shared app-server daemon, so waking it
// never starts a Codex process: the message becomes a new turn of the thread.
// A pane row whose pane died while its thread stayed loaded also gets a window
// onto the thread again (the viewport), or moves to the thread lane.
#include <iostream>
#include <thread>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "daemon/probes/host_probes.h"
#include "drivers/codex/codex_daemon.h"
#include "drivers/codex/codex_inject.h"
#include "drivers/codex/codex_loaded.h"
#include "evidence/scrape/scrape.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "journal/agents_event/agents_event.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"
#include "resume/routes/pane_relaunch.h"
#include "resume/routes/resume_wake.h"

namespace jiv::resume_wake {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::string_view kCodexPrefix = "jiv agents resume: ";
constexpr std::uint64_t kLaunchLimitSecs = 30;
constexpr std::uint64_t kScreenLimitSecs = 5;
constexpr int kScreenReads = 10;
constexpr std::chrono::milliseconds kScreenGap{500};
constexpr std::string_view kLockedByAnotherApp = "open in another app";

std::optional<std::string> codex_row_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The row's mux pane when it names a session and a non-negative pane id.
std::optional<lane_heal::PaneRef> recorded_pane(const Json& row) {
  auto mux = row.find("mux");
  if (mux == row.end() || !mux->is_object()) return std::nullopt;
  auto session = codex_row_text(*mux, "session");
  auto pane = mux->find("pane_id");
  if (!session || pane == mux->end()) return std::nullopt;
  if (pane->is_number_unsigned()) return lane_heal::PaneRef{*session, pane->get<std::uint64_t>()};
  if (pane->is_number_integer() && pane->get<std::int64_t>() >= 0)
    return lane_heal::PaneRef{*session, static_cast<std::uint64_t>(pane->get<std::int64_t>())};
  return std::nullopt;
}

void journal_codex_resumed(const fs::path& agents_home, const std::string& handle, const std::string& thread_id,
                           const std::string& cwd) {
  agents_event::append_agents_event(events_journal(agents_home), "agent_resumed",
                                    {{"name", handle}, {"provider", "codex"}, {"session_id", thread_id}, {"cwd", cwd}});
}

bool production_daemon_check() {
  const fs::path socket = codex_inject::codex_app_server_socket_path();
  if (codex_inject::probe_codex_app_server(socket)) return true;
  if (!codex_daemon::ensure_codex_daemon()) return false;
  return codex_inject::probe_codex_app_server(socket);
}

lane_heal::LoadedThreads production_loaded_threads() {
  auto found = codex_inject::discover_loaded_threads();
  if (!found) return found.error();
  std::vector<std::string> ids;
  ids.reserve(found->size());
  for (auto& t : *found) ids.push_back(std::move(t.session_id));
  return ids;
}

lane_heal::PaneLiveness production_pane_probe(const std::string& session, std::uint64_t pane_id) {
  switch (daemon::run_mux_pane_probe(session, pane_id)) {
    case daemon::PaneProbe::present:
      return lane_heal::PaneLiveness::live;
    case daemon::PaneProbe::absent:
      return lane_heal::PaneLiveness::dead;
    case daemon::PaneProbe::unknown:
      break;
  }
  return lane_heal::PaneLiveness::unknown;
}

std::string out_then_err(const bounded_cmd::Output& out) {
  return text::utf8_lossy(out.out) + text::utf8_lossy(out.err);
}

// The new pane's number: an optional "+" and digits only, within 64 bits.
std::optional<std::uint64_t> pane_number(std::string_view printed) {
  return text::parse_decimal<std::uint64_t>(printed, text::DecimalForm{.plus = true});
}

// Points the row at the viewport pane when it still names the pane recorded
// before the wake; false when no such row (or the update failed).
bool rebind_to_viewport(const fs::path& agents_home, const std::string& name, const std::string& thread_id,
                        const lane_heal::PaneRef& recorded, std::uint64_t new_pane) {
  const state::MuxRef was{recorded.session, recorded.pane_id};
  auto done = state::update_registry(paths::AgentsHome::at(agents_home).registry_json(), [&](state::Registry& r) {
    for (auto& entry : r.agents) {
      if (entry.name != name || entry.harness_session_id != std::optional<std::string>(thread_id)) continue;
      if (entry.mux != std::optional<state::MuxRef>(was)) return false;
      entry.mux->pane_id = new_pane;
      entry.pid.reset();
      entry.pid_start_time.reset();
      return true;
    }
    return false;
  });
  return done && *done;
}

}  // namespace

Result<std::string, std::string> ShellViewportIo::launch(const std::vector<std::string>& words) {
  auto ran = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(scrape::jiv_bin(), words), kLaunchLimitSecs);
  if (!ran) return Err(ran.error().message());
  if (ran->timed_out) return Err("pane run did not finish within " + std::to_string(kLaunchLimitSecs) + "s");
  if (!ran->success()) {
    std::string status = ran->exit_code() ? "exit status: " + std::to_string(*ran->exit_code())
                                          : "signal: " + std::to_string(ran->signal().value_or(0));
    return Err("pane run exited " + status);
  }
  return std::string(text::trim(text::utf8_lossy(ran->out), text::Blanks::Unicode));
}

std::string ShellViewportIo::screen(const std::string& session, const std::string& pane) {
  auto ran = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command(scrape::jiv_bin(), {"mux", "pane", "read", "--server", session, "--lines", "40", pane}),
      kScreenLimitSecs);
  if (!ran) return {};
  return text::unicode_lower(out_then_err(*ran));
}

CodexSeams CodexSeams::production() {
  CodexSeams s;
  s.daemon_check = production_daemon_check;
  s.pane_probe = production_pane_probe;
  s.loaded_threads = production_loaded_threads;
  s.deliver = run_codex_thread_delivery;
  s.viewport = std::make_shared<ShellViewportIo>();
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

int run_codex_thread_delivery(const std::string& handle, const std::string& thread_id,
                              const std::optional<std::string>& message, const std::string& cwd,
                              const fs::path& agents_home) {
  const std::string text = message ? *message : "continue";
  // The delivery holds its own connection and I/O loop for this one call.
  auto delivered = codex_inject::deliver_via_codex_daemon(thread_id, text);
  if (!delivered) {
    std::cerr << kCodexPrefix << "not delivered: " << delivered.error().message() << "\n";
    return 16;
  }
  journal_codex_resumed(agents_home, handle, thread_id, cwd);
  std::cerr << "delivered to " << handle << " over the codex daemon\n";
  return 0;
}

RouteOutcome codex_resume_wake_route(const CodexInputs& in) {
  return codex_resume_wake_route_with(in, CodexSeams::production());
}

RouteOutcome codex_resume_wake_route_with(const CodexInputs& in, const CodexSeams& seams) {
  if (codex_row_text(in.row, "harness") != "codex") return RouteOutcome::declined();
  if (codex_row_text(in.row, "substrate") == "thread") {
    const int first = seams.deliver(in.handle, in.thread_id, in.message, in.cwd, in.agents_home);
    if (first == 0) return RouteOutcome::exit(0);
    if (!seams.daemon_check()) return RouteOutcome::exit(first);
    return RouteOutcome::exit(seams.deliver(in.handle, in.thread_id, in.message, in.cwd, in.agents_home));
  }
  const auto pane = recorded_pane(in.row);
  if (!pane) return RouteOutcome::declined();
  auto verdict = lane_heal::heal_dead_pane_binding(paths::AgentsHome::at(in.agents_home), in.thread_id, false,
                                                   seams.pane_probe, seams.loaded_threads);
  if (verdict.verdict == "dead-pane-loaded") return RouteOutcome::exit(wake_loaded_thread_with(in, *pane, seams));
  if (verdict.verdict == "dead-pane" && seams.daemon_check())
    return RouteOutcome::exit(wake_loaded_thread_with(in, *pane, seams));
  return RouteOutcome::declined();
}

int wake_loaded_thread(const CodexInputs& in, const lane_heal::PaneRef& recorded) {
  return wake_loaded_thread_with(in, recorded, CodexSeams::production());
}

int wake_loaded_thread_with(const CodexInputs& in, const lane_heal::PaneRef& recorded, const CodexSeams& seams) {
  if (int code = seams.deliver(in.handle, in.thread_id, in.message, in.cwd, in.agents_home); code != 0) return code;
  auto finish = [&] {
    finish_on_the_thread_lane_with(in.agents_home, in.thread_id, seams);
    return 0;
  };
  auto attach =
      harness_capabilities::render_session_argv_with_ids("codex", "interactive_attach", in.thread_id, std::nullopt);
  if (!attach) {
    std::cerr << kCodexPrefix << in.handle
              << ": delivered over the codex daemon, but the viewport attach form is unavailable ("
              << attach.error().message() << "); the row stays bound to the thread lane\n";
    return finish();
  }
  const auto words = pane_relaunch::mux_pane_run_argv(recorded.session, in.cwd, *attach, in.identity, in.agent_name);
  auto launched = seams.viewport->launch(words);
  if (!launched) {
    std::cerr << kCodexPrefix << in.handle << ": delivered over the codex daemon, but the viewport pane launch failed ("
              << launched.error() << "); the row rebinds to the thread lane so sends still land\n";
    return finish();
  }
  const auto new_pane = pane_number(*launched);
  if (!new_pane) {
    std::cerr << kCodexPrefix << in.handle << ": delivered over the codex daemon, but the viewport launch printed "
              << text::debug_quoted(*launched)
              << ", not a pane id; the row rebinds to the thread lane so sends still land\n";
    return finish();
  }
  const std::string pane_text = std::to_string(*new_pane);
  for (int i = 0; i < kScreenReads; ++i) {
    seams.sleep(kScreenGap);
    if (seams.viewport->screen(recorded.session, pane_text).find(kLockedByAnotherApp) != std::string::npos) {
      std::cout << kCodexPrefix << in.handle
                << ": the message was delivered, but codex says the viewport is locked by another app (pane "
                << pane_text << "); the row rebinds to the thread lane so sends still land\n";
      return finish();
    }
  }
  if (!rebind_to_viewport(in.agents_home, in.agent_name, in.thread_id, recorded, *new_pane)) {
    std::cerr << kCodexPrefix << in.handle
              << ": delivered over the codex daemon, but the row changed under this resume; it rebinds to the thread "
                 "lane\n";
    return finish();
  }
  journal_codex_resumed(in.agents_home, in.handle, in.thread_id, in.cwd);
  std::cout << kCodexPrefix << in.handle << " delivered over the codex daemon; viewport pane " << pane_text
            << " attached with --remote unix://\n";
  return 0;
}

void finish_on_the_thread_lane(const fs::path& agents_home, const std::string& thread_id) {
  finish_on_the_thread_lane_with(agents_home, thread_id, CodexSeams::production());
}

void finish_on_the_thread_lane_with(const fs::path& agents_home, const std::string& thread_id,
                                    const CodexSeams& seams) {
  auto verdict = lane_heal::heal_dead_pane_binding(paths::AgentsHome::at(agents_home), thread_id, true,
                                                   seams.pane_probe, seams.loaded_threads);
  if (verdict.verdict == "rebound-thread") return;
  std::cerr << kCodexPrefix << "thread-lane rebind read " << verdict.verdict << " (" << verdict.reason.value_or("None")
            << "); the row is left as it stands\n";
}

}  // namespace jiv::resume_wake
