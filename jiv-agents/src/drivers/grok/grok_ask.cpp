/*
 * Runs one headless grok turn and turns whatever happens into an AskOutcome. dispatch_grok_once
 * checks the names, the registry and the passthrough arguments, has build_argv compose the command
 * line, runs it framed under a timeout, and maps each failure to an exit code and message. One
 * freshly minted id goes into the command line, the stamped environment, the event and the closing
 * stderr line, so all of them name the same session. The checks come before the run, so refused
 * input starts no process.
 */
#include "drivers/grok/grok_ask.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/agy/agy_ask.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/codex/codex_posture.h"
#include "drivers/run_frame/framed_run.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/identity/identity.h"
#include "registry/state/decode.h"

namespace fs = std::filesystem;

namespace jiv::grok_ask {

namespace {

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool one_of(std::string_view key, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (key == w) return true;
  return false;
}

// Matches a short flag with its value attached: "-mgrok" matches "-m", but a bare "-m" is too
// short, so callers test the exact word as well. The prefix must be two characters long.
bool longer_flag(std::string_view arg, std::string_view prefix) { return arg.size() > 2 && arg.substr(0, 2) == prefix; }

// Keeps stderr whole; a stream that is not UTF-8 gives no text at all.
void drain_stderr(int fd, std::string& err) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may break off a read before any data arrives, so that read is repeated; end of file
    // or another error ends the loop and keeps what was gathered.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Tested only on the whole text, because an 8192-byte read can split a multi-byte character.
  if (!text::valid_utf8(err)) err.clear();
}

}  // namespace

std::optional<std::string> refused_passthrough(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    // Cuts "--model=grok-4" down to "--model"; without an equals sign find gives npos and the
    // whole argument is the key.
    const std::string key = arg.substr(0, arg.find('='));
    const std::string shown = text::debug_quoted(arg);
    // "-sabc" is caught by its prefix, while "--sandbox" is not, since its second character is a
    // dash. "-c" has no prefix test, so "-cx" passes.
    if (one_of(key, {"-s", "-r", "-c", "--resume", "--continue", "--session-id", "--fork-session", "--restore-code"}) ||
        longer_flag(arg, "-s") || longer_flag(arg, "-r"))
      return fmt::format("grok headless owns session identity; remove {} from harness arguments", shown);
    if (one_of(key, {"-m", "--model", "--effort", "--reasoning-effort"}) || longer_flag(arg, "-m"))
      return fmt::format("grok headless owns model and effort; remove {} from harness arguments", shown);
    if (one_of(key, {"--always-approve", "--permission-mode"}))
      return fmt::format("grok headless owns permission posture; remove {} from harness arguments", shown);
  }
  return std::nullopt;
}

// Yolo wins over a permission mode, the same precedence build_argv uses, so the label agrees with
// the flags passed.
std::string posture_label(bool yolo, const std::optional<std::string>& permission_mode) {
  if (yolo) return "always-approve";
  if (permission_mode) return "permission-mode=" + *permission_mode;
  return "default";
}

// Does not check the passthrough arguments itself: refused_passthrough must have accepted them
// first.
Result<std::vector<std::string>, std::string> build_argv(const OnceRequest& req, const std::string& session_id) {
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return tl::make_unexpected(contract.error().message());
  auto argv = contract->render_session_argv_composed("grok", "headless_create", session_id, std::nullopt, true);
  if (!argv) return tl::make_unexpected(argv.error().message());
  argv->insert(argv->end(), {"-m", req.model.value_or(kDefaultModel), "--reasoning-effort",
                             req.effort.value_or(kDefaultEffort)});
  if (req.yolo) {
    auto again = harness_capabilities::HarnessContract::packaged();
    std::string flag;
    if (again)
      if (auto it = again->harness.find("grok"); it != again->harness.end() && it->second.keeper)
        flag = it->second.keeper->bypass_flag;
    // Refusing here keeps a yolo run from starting without its bypass flag while posture_label
    // reports "always-approve".
    if (flag.empty()) return tl::make_unexpected(std::string("grok has no declared bypass flag"));
    argv->push_back(flag);
  } else if (req.permission_mode) {
    auto tokens = codex_posture::permission_pane_tokens("grok", *req.permission_mode);
    if (!tokens) return tl::make_unexpected(tokens.error().message());
    argv->insert(argv->end(), tokens->begin(), tokens->end());
  }
  argv->insert(argv->end(), req.passthrough.begin(), req.passthrough.end());
  const std::string prompt = req.prompt.empty() ? "hello" : req.prompt;
  argv->insert(argv->end(), {"-p", agy_ask::inject_from_name(prompt, req.from_name)});
  return std::move(*argv);
}

// Exit codes: 2 for refused input and general failures, 3 for an empty reply, 11 for missing
// authentication, 12 for an unreadable registry or a timeout, 13 for a missing binary, 130 for an
// interrupt.
AskOutcome dispatch_grok_once(const paths::AgentsHome& home, const OnceRequest& req) {
  if (auto refused = claude_ask::validate_spawn_inputs(req.name, req.from_name)) return AskOutcome::error(*refused, 2);
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return AskOutcome::error(fmt::format("registry read failed: {}", reg.error().message()), 12);
  if (reg->find(req.name))
    return AskOutcome::error(fmt::format("agent {} already exists; use 'jiv agents rm {}' first or pick another name",
                                         claude_ask::py_repr(req.name), req.name),
                             2);
  auto sid = identity::mint_jiv_id();
  if (!sid) return AskOutcome::error(sid.error().message(), 2);
  if (auto refused = refused_passthrough(req.passthrough)) return AskOutcome::error(*refused, 2);
  auto argv = build_argv(req, *sid);
  if (!argv) return AskOutcome::error(argv.error(), 2);

  // This command is never run; it only collects the environment that stamp_command_env sets, which
  // is then copied into the framed command.
  bounded_cmd::Command stamp(argv->front());
  claims::stamp_command_env(stamp, req.name, "grok", *sid);
  std::string err;
  subprocess_ask::FramedCommand cmd;
  cmd.argv = *argv;
  cmd.cwd = req.cwd;
  cmd.env = stamp.env;
  // A run of 0 seconds would go unwatched and could hang for ever: it takes the default.
  cmd.timeout = req.timeout && req.timeout->count() > 0 ? *req.timeout : kDefaultTurnTimeout;
  // The callback fills err by reference, so err has to outlive run_framed; it is read again below
  // when the exit code is not 0.
  cmd.drain_stderr = [&](int fd) { drain_stderr(fd, err); };
  auto run = subprocess_ask::run_framed(cmd);
  if (run.start_error == ENOENT) return AskOutcome::error("grok binary not found on PATH", 13);
  if (run.start_error != 0)
    return AskOutcome::error(std::string("OSError invoking grok: ") + std::strerror(run.start_error), 2);
  // Tested ahead of the timeout, so a run that was both interrupted and killed reports 130 and not
  // 12.
  if (run.interrupted) return AskOutcome::error("interrupted", 130);
  if (run.fired || run.reaped.killed) return AskOutcome::error("grok headless run timed out", 12);
  if (!run.read_error.empty()) return AskOutcome::error("could not read grok output: " + run.read_error, 2);
  if (run.reaped.exit_code != 0) {
    // The lowered copy serves the phrase search only; the message quotes stderr in its own case.
    // Stderr that was not UTF-8 is empty by now, so such a failure falls through to the plain exit
    // message.
    const std::string low = ascii_lower(err);
    const std::string tail(text::trim(err));
    for (const char* phrase : {"not signed in", "not authenticated", "authentication required"})
      if (low.find(phrase) != std::string::npos)
        return AskOutcome::error(
            fmt::format("Grok authentication is required; run `grok login --device-code`. {}", tail), 11);
    return AskOutcome::error(fmt::format("grok headless exited {}: {}", run.reaped.exit_code, tail), 2);
  }
  const std::string out = text::utf8_lossy(run.out);
  // Trimming only decides whether there is a reply: one of nothing but white space is an error,
  // while a real one is returned with its white space intact.
  if (text::trim(out).empty()) return AskOutcome::error("grok headless returned an empty reply", 3);
  // These fallbacks must stay the same as those in build_argv, or the event and the stderr line
  // would report a model or effort that was not run.
  const std::string model = req.model.value_or(kDefaultModel);
  const std::string effort = req.effort.value_or(kDefaultEffort);
  const std::string posture = posture_label(req.yolo, req.permission_mode);
  claude_ask::emit_event(home.events_jsonl(), "agent_ask_done",
                         {{"stage", "dispatch"},
                          {"name", req.name},
                          {"provider", "grok"},
                          {"session_id", *sid},
                          {"model", model},
                          {"effort", effort},
                          {"posture", posture}});
  AskOutcome done;
  done.stdout_text = out;
  done.stderr_text = fmt::format("session_id={} model={} effort={} posture={}\n", *sid, model, effort, posture);
  return done;
}

}  // namespace jiv::grok_ask
