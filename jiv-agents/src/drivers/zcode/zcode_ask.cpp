/*
 * Runs single headless zcode turns, either a first turn that registers a new agent or a follow-up
 * that resumes a registered one. Both paths build their arguments with build_argv and pass them to
 * run_turn, which appends the child's stdout to a log, applies a time-out and returns either a
 * parsed turn or a message with an exit code. The first turn learns its session id from the
 * output, so its registry row is written only after the turn succeeds. A follow-up takes the id
 * from the row and updates that row's last message time at the end.
 */
#include "drivers/zcode/zcode_ask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/run_frame/framed_run.h"
#include "drivers/run_frame/subprocess_ask.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/state/decode.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"
#include "spawn/gate/axes.h"

namespace fs = std::filesystem;

namespace jiv::zcode_ask {

namespace {

using Json = json_text::Json;

void eprint(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

TurnFailure failure(std::string message, std::int32_t code) { return TurnFailure{std::move(message), code}; }

// Drops the front of `kept` so at most the last `cap` bytes stay, cutting at a character boundary.
void keep_tail(std::string& kept, std::size_t cap) {
  if (kept.size() <= cap) return;
  // With a cap of 3, the five bytes of "aébc" give a cut at 2, the second byte of "é". The loop
  // moves it to 3 and "bc" stays, so the result can be shorter than the cap but never starts
  // inside a character.
  std::size_t cut = kept.size() - cap;
  while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
  kept.erase(0, cut);
}

// Reads stdout line by line: each line goes to the log, and the last 2 MiB are kept.
// A line that is not UTF-8 ends the reading; neither it nor anything after it is kept.
void read_stdout(int fd, int log_fd, std::mutex& log_mu, std::string& kept) {
  // Holds the unfinished line between reads. Lines are checked for UTF-8 only when complete, so a
  // character split across two reads is not mistaken for bad text.
  std::string pending;
  char buf[8192];
  auto take = [&](std::string_view line) {
    if (!text::valid_utf8(line)) return false;
    kept.append(line);
    // Trimming goes by bytes and not by lines, so the kept text can begin in the middle of a line.
    keep_tail(kept, kStdoutKeep);
    // The result of the log write is ignored: the turn is parsed from the kept text, so a failed
    // write does not fail the turn.
    std::lock_guard<std::mutex> g(log_mu);
    (void)atomic_file::write_all(log_fd, line);
    return true;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    // For "ab\ncd\ne" the start moves from 0 to 3 to 6: two lines are taken, each with its
    // newline, and the erase leaves "e" for the next read.
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!take(std::string_view(pending).substr(start, nl + 1 - start))) return;
    pending.erase(0, start);
  }
  // A last line without a newline is still taken once the stream ends.
  if (!pending.empty()) take(pending);
}

// Keeps the first bytes of stderr and reads the rest away, so the child never blocks.
void drain_stderr(int fd, std::string& kept) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (kept.size() < kStderrKeep)
      kept.append(buf, std::min(static_cast<std::size_t>(n), kStderrKeep - kept.size()));
  }
  ::close(fd);
  if (!text::valid_utf8(kept)) kept.clear();
}

// A missing key, a value that is not a string and params that are not an object all give none, so
// callers cannot tell them apart and apply their default.
std::optional<std::string> text_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The yolo flag beats a given mode, and a blank mode counts as none. So " plan " without the flag
// gives "plan", while "plan" with the flag and "  " without it both give "yolo".
std::string resolve_mode(const std::optional<std::string>& mode, bool yolo) {
  if (!yolo && mode) {
    std::string_view m = text::trim(*mode);
    if (!m.empty()) return std::string(m);
  }
  return "yolo";
}

Result<std::vector<std::string>, std::string> build_argv(const std::optional<std::string>& resume,
                                                         const std::string& prompt,
                                                         const std::optional<std::string>& mode, bool yolo,
                                                         const std::vector<std::string>& passthrough) {
  for (const auto& arg : passthrough) {
    // Only the part before the first '=' is compared, so "--model=x" is refused like "--model".
    // Without an '=' the whole argument is the key. The match is exact, so "--models" would pass.
    const std::string key = arg.substr(0, arg.find('='));
    for (const char* owned : {"-p", "-m", "--mode", "--model", "--prompt", "--resume", "--output-format"})
      if (key == owned) return tl::make_unexpected(fmt::format("zcode headless owns {}; passthrough may not set it", key));
  }
  // Prompt and flag form one argument, so a prompt that starts with a dash is not left standing as
  // an argument of its own.
  std::vector<std::string> argv{"zcode", "--prompt=" + prompt, "--mode", resolve_mode(mode, yolo), "--output-format",
                                "stream-json"};
  if (resume) argv.insert(argv.end(), {"--resume", *resume});
  argv.insert(argv.end(), passthrough.begin(), passthrough.end());
  return argv;
}

fs::path derive_log_path(const fs::path& home, const std::string& name) {
  return home / "agents" / "logs" / (name + ".jsonl");
}

std::chrono::nanoseconds turn_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  // A turn of 0 seconds would run unwatched and could hang for ever: it takes the default.
  if (!timeout || timeout->count() <= 0) return kDefaultTurnTimeout;
  return *timeout;
}

// Runs one turn and maps each way it can end to an exit code: 13 when the program is not found,
// 130 after Ctrl-C, 12 after a time-out, and 2 for log, start and parse errors. The order of the
// checks matters: an interrupted or timed-out child has often written partial output, and it must
// be reported as cut short instead of as unparsable. When Ctrl-C and the time-out both happened,
// 130 wins.
Result<zcode::ZcodeTurn, TurnFailure> run_turn(const std::vector<std::string>& argv, const fs::path& log,
                                               const fs::path& cwd, std::optional<std::chrono::nanoseconds> timeout,
                                               const std::string& agent_name,
                                               const std::optional<std::string>& session_id) {
  std::error_code ec;
  // A log path without a parent skips the creation and leaves `ec` clear, so the check below
  // passes.
  if (fs::path parent = log.parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  if (ec) return tl::make_unexpected(failure("cannot open zcode output tee: " + ec.message(), 2));
  // O_APPEND keeps the output of earlier turns when a follow-up uses the same log, and O_CLOEXEC
  // keeps the descriptor out of the child.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log_fd < 0)
    return tl::make_unexpected(failure(std::string("cannot open zcode output tee: ") + std::strerror(errno), 2));
  // Closes the log on every return below, including the failure paths.
  struct CloseLog {
    int fd;
    ~CloseLog() { ::close(fd); }
  } close_log{log_fd};
  std::mutex log_mu;

  const std::vector<std::string> wrapped = spawn_gate::qos_wrap(cwd, argv);
  // This command is never run. It only gives stamp_command_env something to write to, and its
  // environment is then copied into the framed command that does run.
  bounded_cmd::Command stamp(wrapped.front());
  claims::stamp_command_env(stamp, agent_name, "zcode", session_id);
  std::string err;
  subprocess_ask::FramedCommand cmd;
  cmd.argv = wrapped;
  cmd.cwd = cwd;
  cmd.env = stamp.env;
  cmd.timeout = turn_timeout(timeout);
  // Both callbacks hold locals of this function by reference, so they must not be called after it
  // returns.
  cmd.drain_stderr = [&](int fd) { drain_stderr(fd, err); };
  cmd.read_stdout = [&](int fd, std::string& out) { read_stdout(fd, log_fd, log_mu, out); };
  auto run = subprocess_ask::run_framed(cmd);
  if (run.start_error == ENOENT)
    return tl::make_unexpected(
        failure("zcode binary not found on PATH; the one-time setup puts a zcode launcher on PATH", 13));
  if (run.start_error != 0)
    return tl::make_unexpected(failure(std::string("OSError invoking zcode: ") + std::strerror(run.start_error), 2));
  if (run.interrupted) return tl::make_unexpected(failure("interrupted", 130));
  // `killed` is also set when the child could not be reaped at all, so that case is reported as a
  // time-out too.
  if (run.fired || run.reaped.killed) return tl::make_unexpected(failure("zcode turn timed out", 12));
  auto turn = zcode::parse_turn_output(run.reaped.exit_code == 0, run.reaped.exit_code, run.out, err);
  if (!turn) return tl::make_unexpected(failure(std::move(turn.error()), 2));
  return std::move(*turn);
}

// Builds the row for a finished first turn. The session id serves as the row's id, short id and
// session id alike. The status is Exited from the start, because a headless agent has no process
// left between turns.
state::RegistryEntry spawned_row(const std::string& sid, const std::string& name, const std::string& cwd,
                                 const std::string& log_path) {
  state::RegistryEntry row = state::RegistryEntry::make(sid, spawn_lineage::ambient_lineage());
  row.name = name;
  row.short_id = sid;
  row.session_id = sid;
  row.provider = "zcode";
  row.harness = "zcode";
  row.substrate = "headless";
  row.status = state::AgentStatus::Exited;
  row.origin = "spawn";
  row.account_record_id = "default";
  row.cwd = cwd;
  row.log_path = log_path;
  row.created_at = time_text::now_rfc3339_like();
  return row;
}

// Checks the request, runs the first turn, then registers the agent. Bad inputs and a taken name
// are refused before the turn, so they start no process. A failed turn leaves an event but no
// registry row, which keeps the name free for another try.
AskOutcome dispatch_zcode_once(const paths::AgentsHome& home, const std::string& name, const std::string& prompt_in,
                               const std::string& from_name, const fs::path& cwd, bool yolo,
                               const std::optional<std::string>& mode,
                               std::optional<std::chrono::nanoseconds> timeout,
                               const std::vector<std::string>& passthrough, const std::optional<std::string>& node) {
  if (auto refused = claude_ask::validate_spawn_inputs(name, from_name)) return AskOutcome::error(*refused, 2);
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return AskOutcome::error(fmt::format("registry read failed: {}", reg.error().message()), 12);
  if (reg->find(name))
    return AskOutcome::error(fmt::format("agent {} already exists; use 'jiv agents rm {}' first or pick another name",
                                         claude_ask::py_repr(name), name),
                             2);
  // Resolved by the same function that build_argv uses, from the same inputs, so the event and the
  // reply name the mode the child was really given.
  const std::string posture = resolve_mode(mode, yolo);
  const fs::path log = derive_log_path(home.path(), name);
  const std::string prompt = prompt_in.empty() ? "hello" : prompt_in;
  auto argv = build_argv(std::nullopt, prompt, mode, yolo, passthrough);
  if (!argv) return AskOutcome::error(argv.error(), 2);
  auto turn = run_turn(*argv, log, cwd, timeout, name, std::nullopt);
  if (!turn) {
    claude_ask::emit_event(
        home.events_jsonl(), "agent_ask_failed",
        {{"stage", "zcode-once"}, {"name", name}, {"provider", "zcode"}, {"error", turn.error().message}});
    return AskOutcome::error(turn.error().message, turn.error().code);
  }
  // A reference into `turn`, which must therefore stay in place until the reply is built at the
  // end.
  const std::string& sid = turn->session_id;
  state::RegistryEntry row =
      spawned_row(sid, name, text::utf8_lossy(cwd.string()), text::utf8_lossy(log.string()));
  if (node) row.node = *node;
  auto added = state::update_registry(home.registry_json(), [&](state::Registry& r) {
    // The name was free before the turn, but a turn can take long and another command may have
    // registered it since. Checking again inside the update keeps two rows from sharing one name.
    if (r.find(name)) return false;
    r.agents.push_back(row);
    return true;
  });
  // Two results are nested here: an empty `added` means the registry update failed, while a false
  // inside it means the callback found the name taken.
  if (!added) return AskOutcome::error(fmt::format("registry write failed: {}", added.error().message()), 12);
  if (!*added) return AskOutcome::error(fmt::format("agent {} already exists (registered while the turn ran)", name), 2);
  claude_ask::emit_event(
      home.events_jsonl(), "agent_ask_done",
      {{"stage", "dispatch"}, {"name", name}, {"provider", "zcode"}, {"session_id", sid}, {"posture", posture}});
  // A turn without reply text still succeeded, so the caller gets a summary with the session id,
  // mode and log path.
  return AskOutcome::reply(turn->reply ? *turn->reply
                                       : fmt::format("session_id={} posture={} log={}", sid, posture, log.string()));
}

namespace {

// Returns whether this driver is responsible for the target, and the exit code. The code means
// something only when the first value is true; with {false, 2} nothing was run or printed. A known
// row decides by its harness, or by the legacy provider when that is absent or empty. Only an
// unknown target falls back to the "provider" parameter, so naming "zcode" there gives a clear
// error instead of a pass.
std::pair<bool, std::int32_t> run_zcode_ask(const paths::AgentsHome& home, const state::Registry& registry,
                                            const Json& params, const std::string& target) {
  const auto* row = registry.find_name_or_full_session_id(target);
  std::string kind;
  if (row) {
    kind = row->harness && !row->harness->empty() ? *row->harness : row->legacy_provider;
  } else if (auto p = text_param(params, "provider")) {
    kind = *p;
  }
  if (kind != "zcode") return {false, 2};
  if (!row) {
    eprint(fmt::format("jiv-agents: no zcode agent {} in the registry; spawn one first\n", text::debug_quoted(target)));
    return {true, 2};
  }
  // Checked before the turn because the id becomes the value of --resume.
  if (!row->harness_session_id || !zcode::is_session_id(*row->harness_session_id)) {
    eprint(fmt::format("jiv-agents: zcode agent {} carries no usable session id; rm and spawn it again\n",
                       text::debug_quoted(target)));
    return {true, 2};
  }
  const std::string sid = *row->harness_session_id;
  // Unlike a first turn, which replaces an empty prompt with "hello", a follow-up passes an empty
  // message on as it is.
  const std::string message = text_param(params, "message").value_or("");
  const fs::path cwd = subprocess_ask::resolve_ask_cwd(text_param(params, "cwd"));
  // Only a non-negative integer is taken, as seconds: 90 gives 90 s. Values such as -5, 1.5 or
  // "90" leave this empty, and run_turn then applies the default, as it also does for 0.
  std::optional<std::chrono::nanoseconds> timeout;
  if (params.is_object())
    if (auto t = params.find("timeout"); t != params.end() && t->is_number_integer())
      if (t->is_number_unsigned() || t->get<std::int64_t>() >= 0) timeout = std::chrono::seconds(t->get<std::uint64_t>());
  // Anything but a boolean counts as false. That alone does not restrict the turn: without a
  // "permission_mode" the mode still resolves to "yolo".
  bool yolo = false;
  if (params.is_object())
    if (auto y = params.find("yolo"); y != params.end() && y->is_boolean()) yolo = y->get<bool>();
  // The path stored in the row comes first, so follow-ups go on appending to the log the row
  // names.
  const fs::path log = row->log_path ? fs::path(*row->log_path) : derive_log_path(home.path(), target);
  auto argv = build_argv(sid, message, text_param(params, "permission_mode"), yolo, {});
  if (!argv) {
    eprint(fmt::format("jiv-agents: {}\n", argv.error()));
    return {true, 2};
  }
  auto turn = run_turn(*argv, log, cwd, timeout, target, sid);
  if (!turn) {
    eprint(fmt::format("jiv-agents: {}\n", turn.error().message));
    return {true, turn.error().code};
  }
  if (turn->reply) {
    std::fwrite(turn->reply->data(), 1, turn->reply->size(), stdout);
    std::fflush(stdout);
  }
  // The reply is already printed, so a failed update is ignored and the code stays 0. The row is
  // looked up again because `row` belongs to the registry read before the turn, and the agent may
  // have been removed since.
  const std::string now = time_text::now_rfc3339_like();
  (void)state::update_registry_void(home.registry_json(), [&](state::Registry& r) {
    if (auto* e = r.find_mut(target)) e->last_message_at = now;
  });
  return {true, 0};
}

}  // namespace

// Reads the registry itself. A failed read counts as handled, with code 12, even though the
// target's driver is not known yet: without the registry that question cannot be settled.
std::pair<bool, std::int32_t> maybe_run_zcode_ask(const paths::AgentsHome& home, const Json& params,
                                                  const std::string& target) {
  auto reg = state::load_registry(home.registry_json());
  if (!reg) {
    eprint(fmt::format("jiv-agents: cannot read agents registry at {}: {}\n",
                       text::debug_quoted(home.registry_json().string()), reg.error().message()));
    return {true, 12};
  }
  return run_zcode_ask(home, *reg, params, target);
}

// The same ask for a caller that already holds a registry. An empty result means the target is not
// a zcode agent, and the meaningless code of that case is dropped.
std::optional<int> zcode_ask_slot(const paths::AgentsHome& home, const state::Registry& registry, const Json& params,
                                  const std::string& name) {
  auto [handled, code] = run_zcode_ask(home, registry, params, name);
  return handled ? std::optional<int>(code) : std::nullopt;
}

}  // namespace jiv::zcode_ask
