/*
 * Runs one prompt through "opencode run" and turns the finished process into an AskOutcome. Input
 * and registry checks come first, then the effort is written to OpenCode's state, and only then is
 * the command built and run under a time limit. Output is logged whatever the result, and a failed
 * run also leaves an event in the journal. The agent's name is checked against the registry, but
 * no row is added here.
 */
#include "drivers/opencode/opencode_once.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/run_frame/framed_run.h"
#include "harness/provider/provider.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "spawn/gate/axes.h"

namespace jiv::opencode_ask {

namespace {

namespace fs = std::filesystem;

// Applies when the caller gives no timeout.
constexpr std::chrono::seconds kOnceTimeout{600};
constexpr std::size_t kTailChars = 400;

// The last `n` code points of the trimmed text.
std::string tail_chars(std::string_view s, std::size_t n) {
  s = text::trim(s, text::Blanks::Unicode);
  std::size_t count = 0, i = s.size();
  // Walks back one code point at a time, stepping over UTF-8 continuation bytes (10xxxxxx) so that
  // no character is cut. For "aé€" (1 + 2 + 3 bytes) and n = 2, i moves from 6 to 3 to 1, the
  // third count ends the loop, and "é€" is returned.
  while (i > 0) {
    std::size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    if (++count > n) break;
    i = j;
  }
  return std::string(s.substr(i));
}

// Appends the reply to the agent's run log; a log that cannot be made is skipped.
void append_log(const fs::path& log, const std::string& text) {
  // The error code is not examined: if the directory could not be made, the open below fails and
  // the log is skipped.
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t off = 0;
  // A write may take only part of the text, so the loop resumes at the offset reached.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

AskOutcome dispatch_opencode_once(const paths::AgentsHome& home, const std::string& name, const std::string& prompt,
                                  const std::string& from_name, const fs::path& cwd,
                                  std::optional<std::chrono::seconds> timeout, const std::optional<std::string>& model,
                                  const std::optional<std::string>& effort,
                                  const std::vector<std::string>& harness_args) {
  if (auto refused = claude_ask::validate_spawn_inputs(name, from_name)) return AskOutcome::err(*refused, 2);
  const fs::path journal = home.events_jsonl();
  auto reg = state::load_registry(home.registry_json());
  if (!reg) {
    claude_ask::emit_event(
        journal, "agent_ask_failed",
        {{"stage", "registry-read"}, {"name", name}, {"provider", "opencode"}, {"error", reg.error().message()}});
    return AskOutcome::err("registry read failed: " + reg.error().message(), 12);
  }
  // A one-off run may not borrow the name of a registered agent.
  if (reg->find(name))
    return AskOutcome::err(fmt::format("agent {} already exists; use 'jiv agents rm {}' first or pick another name",
                                       claude_ask::py_repr(name), name),
                           2);
  // The verb is rendered before the envelope is added, so opencode_envelope judges the first word
  // in its rendered form.
  const std::string seed = provider::render_verb_seed(prompt.empty() ? "hello" : prompt, "opencode");
  const std::string envelope = opencode_envelope(seed, from_name);
  if (effort) {
    // An empty model name counts as none here, because the variant has to be stored under some
    // model.
    std::string_view variant_model = model && !model->empty() ? std::string_view(*model) : kDefaultVariantModel;
    if (auto set = apply_opencode_variant(variant_model, *effort); !set) return AskOutcome::err(set.error(), 2);
  }

  std::vector<std::string> argv = {"opencode", "run", "--dangerously-skip-permissions"};
  if (model) {
    argv.push_back("--model");
    argv.push_back(*model);
  }
  // Caller-supplied arguments go after the fixed options and before the words that carry the
  // prompt.
  argv.insert(argv.end(), harness_args.begin(), harness_args.end());
  for (auto& w : provider::opencode_run_tail(envelope)) argv.push_back(std::move(w));
  const fs::path log = home.path() / "agents" / "logs" / (name + ".jsonl");
  const auto limit = timeout.value_or(kOnceTimeout);

  subprocess_ask::FramedCommand cmd;
  cmd.argv = spawn_gate::qos_wrap(cwd, std::move(argv));
  cmd.cwd = cwd;
  // This command is never run; it only collects the identity variables that are then moved into
  // the real one.
  bounded_cmd::Command stamp(cmd.argv.front());
  claims::stamp_command_env(stamp, name, "opencode", std::nullopt);
  cmd.env = std::move(stamp.env);
  // Has to follow the move above, which replaces the whole map. It makes PWD agree with the
  // directory the child starts in.
  cmd.env["PWD"] = cwd.string();
  // An explicit timeout of zero sets no limit, unlike a missing one, which means 600 seconds.
  if (limit.count() > 0) cmd.timeout = limit;
  auto run = subprocess_ask::run_framed(cmd);

  std::string failure;
  std::int32_t code = 0;
  if (run.start_error == ENOENT) {
    failure = "opencode binary not found on PATH";
    code = 13;
  } else if (run.start_error != 0) {
    failure = std::string("OSError invoking opencode: ") + std::strerror(run.start_error);
    code = 2;
  } else {
    const std::string out = text::utf8_lossy(run.out);
    // Logged before the result is judged, so partial output of an interrupted or timed-out run is
    // kept too.
    append_log(log, out);
    // Tested before the timeout, so a run that was both interrupted and killed reports 130 and not
    // 12.
    if (run.interrupted) {
      failure = "interrupted";
      code = 130;
    } else if (run.fired || run.reaped.killed) {
      failure = fmt::format("opencode run timed out after {}s", limit.count());
      code = 12;
    } else if (run.reaped.exit_code == 0) {
      AskOutcome ok;
      ok.stdout_text = out;
      return ok;
    } else {
      // Diagnostics that are not text are not quoted back.
      std::string err = text::valid_utf8(run.err) ? run.err : std::string();
      // Only the last 400 code points of the error output are quoted, and the child's own exit
      // code is passed on.
      failure = fmt::format("opencode run exited {}: {}", run.reaped.exit_code, tail_chars(err, kTailChars));
      code = run.reaped.exit_code;
    }
  }
  // Reached by failed runs only, since success has already returned.
  claude_ask::emit_event(journal, "agent_ask_failed",
                         {{"stage", "opencode-once"}, {"name", name}, {"provider", "opencode"}, {"error", failure}});
  AskOutcome out;
  out.stderr_text = failure + "\n";
  out.exit_code = code;
  return out;
}

}  // namespace jiv::opencode_ask
