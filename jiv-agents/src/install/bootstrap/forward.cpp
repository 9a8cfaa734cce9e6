/*
 * Ends by replacing this process with another program: `forward` strips and checks the mail
 * subject, then `run` looks for a front end and execs it. A successful exec never returns, so a
 * value coming back from `run` is either the status of a list served in process or a failure.
 * `run` goes from the cheapest source to the dearest, and carries two flags along so that a wait
 * or a repeated probe paid for at one step is not paid for again at the tool directory. The
 * sentinel and failure stamp on disk carry what was learnt over to the next call.
 */
#include "install/bootstrap/forward.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/text/visible.h"
#include "install/bootstrap/mail_subject.h"
#include "mux/settings/companions.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/file_id/file_id.h"

extern char** environ;

namespace jiv::bootstrap {

namespace fs = std::filesystem;

namespace {

// The pointers aim into `words`, so that vector must outlive the result and stay unmodified. The
// closing null is what tells execve where the list ends.
std::vector<char*> c_argv(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// The pin names this very program when JIV_PY, or a link, is jiv itself: handing
// the verb to it would start this hand-over again, without end.
bool is_this_program(const fs::path& program) {
  // Device and inode are compared instead of paths, so another name for the same file still
  // matches. If either file cannot be identified the answer is false and the hand-over goes ahead.
  auto self = file_id::identify("/proc/self/exe");
  auto other = file_id::identify(program);
  return self && other && self->dev == other->dev && self->ino == other->ino;
}

// Gives the verb as messages show it: `agents spawn w1` becomes "agents spawn", `config get`
// becomes "config", and an empty list gives "". The words come from the user, so control
// characters are made visible before printing.
std::string named_verb(std::span<const std::string> args) {
  if (args.empty()) return "";
  if (args[0] == "agents" && args.size() > 1) return "agents " + text::visible_controls(args[1]);
  return text::visible_controls(args[0]);
}

// The error code overload keeps a failed removal from throwing; the result is dropped because the
// caller goes on either way.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

BootError exec_real(const fs::path& script, std::span<const std::string> args) {
  std::vector<std::string> argv = {script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  ::setenv("JIV_AGENTS_RUNTIME", "python", 1);
  auto cargv = c_argv(argv);
  ::execve(script.c_str(), cargv.data(), environ);
  // Saved at once, since building the message could change errno.
  const int err = errno;
  return {"failed to exec the provisioned jiv at " + script.string() + ": " + std::strerror(err), 126};
}

BootError record_and_exec(const fs::path& script, std::span<const std::string> args) {
  // Both files must be dealt with before the exec, as nothing here runs after it succeeds. With an
  // unreadable modification time no sentinel is written, and the script is started all the same.
  if (auto mtime = file_mtime(script)) write_sentinel(*mtime, script);
  remove_quietly(failure_stamp_path());
  return exec_real(script, args);
}

Result<int, BootError> run(std::span<const std::string> args, const InProcess& in_process,
                           const UvSettings& settings) {
  // 1. The pin starts at once, unproven: the operator named it.
  auto pinned = env_override_python();
  if (!pinned) return Err(pinned.error());
  // The outer result reports a bad JIV_PY, the inner optional whether one is set at all. The pin
  // goes through `exec_real`, not `record_and_exec`, so it is never remembered for later calls.
  if (*pinned) {
    if (is_this_program(**pinned))
      return Err(BootError{named_verb(args) + ": the Python front end " + text::visible_controls((*pinned)->string()) +
                               " is this jiv program; refusing to hand the verb back to itself",
                           2});
    return Err(exec_real(**pinned, args));
  }
  // The first flag says the wait for a script to become executable is used up, the second that the
  // repeated probing is. Step 4 reads both and then makes a single attempt.
  bool wait_spent = false, reask_spent = false;
  // 2. The remembered front end, started unproven while its script is unchanged.
  if (auto sentinel = read_sentinel()) {
    const Executable ex = executable_within_reporting(sentinel->script);
    if (ex.executable) {
      // The times are compared as whole optionals, so an unreadable time never equals the recorded
      // one and leads to the probe instead.
      if (file_mtime(sentinel->script) == std::optional<unsigned __int128>(sentinel->mtime))
        return Err(exec_real(sentinel->script, args));
      if (verify_ours_within(sentinel->script)) return Err(record_and_exec(sentinel->script, args));
      // A sentinel whose script failed its proof is dropped, or each later call would repeat the
      // same slow probing.
      remove_quietly(sentinel_path());
      wait_spent = ex.waited;
      reask_spent = true;
    } else {
      remove_quietly(sentinel_path());
      wait_spent = true;
    }
  }
  // 3. A jiv-py beside this program whose shebang names its interpreter.
  std::error_code ec;
  const fs::path self = census::own_executable(ec);
  if (!ec)
    if (auto sibling = resolve_via_sibling(self); sibling && is_executable(sibling->first)) {
      // The interpreter from the shebang is probed, but the script is what gets started. A
      // definitive answer that it is foreign ends the search; a passing failure falls through to
      // uv's tool directory.
      auto proven = reask([&] { return verify_ours_with_python(sibling->second); });
      if (proven) return Err(record_and_exec(sibling->first, args));
      if (proven.error().definitive) return Err(proven.error());
    }
  // 4. uv's tool environment; a front end there that fails the check is never reinstalled over.
  if (auto script = resolve_via_uv_tool_dir()) {
    bool executable = false;
    // Waiting makes sense only where an install may be under way, as shown by an existing sentinel
    // directory or an existing directory for the script. With neither, the script is checked once,
    // so a true first run loses no time.
    if (fs::is_directory(sentinel_dir(), ec))
      executable = wait_spent ? is_executable(*script) : executable_within_reporting(*script).executable;
    else
      executable = fs::is_directory(script->parent_path(), ec) && !wait_spent
                       ? executable_within_reporting(*script).executable
                       : is_executable(*script);
    if (executable) {
      // Any failed proof ends the run here, definitive or not, which keeps the install below from
      // replacing what is there.
      auto proven = reask_spent ? verify_ours(*script) : verify_ours_within(*script);
      if (!proven) return Err(proven.error());
      return Err(record_and_exec(*script, args));
    }
  }
  // What this jiv serves itself when no front end is there goes ahead of any install.
  if (in_process)
    if (auto served = in_process(args)) return *served;
  // 5. Provisioning.
  auto source = install_source();
  if (!source) return Err(source.error());
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The stamp is checked before uv is looked for, so a recent failure of the same source ends the
  // call without another install. A different source is not held back.
  if (auto stamped = check_failure_stamp(*source, now)) return Err(*stamped);
  auto uv = find_or_install_uv(settings, named_verb(args));
  if (!uv) return Err(uv.error());
  if (auto failed = run_uv_install(*uv, *source)) return Err(*failed);
  if (auto failed = wait_for_artifacts(*uv, *source)) return Err(*failed);
  // 6. The front end just installed.
  auto script = resolve_via_uv_tool_dir();
  if (script && executable_within_reporting(*script).executable) {
    auto proven = verify_ours_within(*script);
    if (proven) return Err(record_and_exec(*script, args));
    // Only a definitive answer is stamped; a probe that failed for a passing reason may succeed on
    // the next call.
    if (proven.error().definitive) write_failure_stamp(*source, proven.error().message);
    return Err(proven.error());
  }
  // The link itself is examined, so a dangling symlink counts as something there and the message
  // does not claim that the path is empty.
  const bool something = script && fs::exists(fs::symlink_status(*script, ec));
  BootError lost{locate_failure_message(script, something, *source, diagnose_locate_failure()), 1};
  write_failure_stamp(*source, lost.message);
  return Err(lost);
}

int forward(std::span<const std::string> words, const InProcess& in_process) {
  // The subject is checked, and leaves the words, before anything is searched for.
  const PeeledSubject peeled = peel_mail_subject(words);
  // The subject travels in the environment, which the exec passes on, so it has to be set before
  // `run`. A refused subject ends with status 2 and nothing is started.
  if (peeled.subject) {
    if (!subject_allowed(*peeled.subject)) {
      std::fprintf(stderr, "%s\n", kSubjectRefusal);
      return 2;
    }
    ::setenv("JIV_MAIL_SUBJECT", peeled.subject->c_str(), 1);
  }
  auto ended = run(peeled.kept, in_process);
  if (ended) return *ended;
  std::fprintf(stderr, "jiv: %s\n", ended.error().message.c_str());
  return ended.error().code;
}

int forward_agents(std::span<const std::string> args, const std::string& label) {
  std::string program = mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents");
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Stands in for errno when the PATH search finds nothing, because then no exec is tried that
  // could set it.
  int err = ENOENT;
  std::string path = program;
  // execve does no PATH search of its own, so a bare name is looked up here; a name with a slash
  // is used as it stands. argv[0] keeps the name as configured.
  if (path.find('/') == std::string::npos) {
    auto found = bounded_cmd::search_env_path(path);
    path = found ? found->string() : std::string();
  }
  if (!path.empty()) {
    auto cargv = c_argv(argv);
    ::execve(path.c_str(), cargv.data(), environ);
    err = errno;
  }
  // The front end's package does not carry jiv-agents in this build, so the
  // advice points at the checkout's build instead of a provisioning run.
  std::fprintf(stderr,
               "%s: the sibling Rust binary could not be exec'd: %s\n"
               "       run `make build` in the checkout, or set JIV_AGENTS_BIN.\n",
               label.c_str(), std::strerror(err));
  return 2;
}

// The label appears only in the failure message; the words are passed on unchanged.
int forward_backlog(std::span<const std::string> args) { return forward_agents(args, "jiv backlog"); }

}  // namespace jiv::bootstrap
