#include "front/door/forwards.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text/visible.h"
#include "base/version/version.h"
#include "cli/entry/entry.h"
#include "front/cli_args/cli_args.h"
#include "install/bootstrap/front_end.h"
#include "install/bootstrap/mail_subject.h"
#include "front/door/spawn_seam.h"
#include "front/gate_verbs/gate_verbs.h"
#include "mux/admission/spawn.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/file_id/file_id.h"

extern char** environ;

namespace jiv::front::door {

namespace fs = std::filesystem;

namespace {

// The front end is this very program when JIV_PY, or a link beside jiv, names jiv:
// handing the verb to it would start this hand-over again, without end.
bool is_this_program(const fs::path& program) {
  auto self = file_id::identify("/proc/self/exe");
  auto other = file_id::identify(program);
  return self && other && self->dev == other->dev && self->ino == other->ino;
}

std::vector<char*> c_argv(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// execv of a path, or of a bare name looked up on PATH; the errno when it fails.
int replace_with(const std::string& program, std::vector<std::string> argv) {
  std::string path = program;
  if (path.find('/') == std::string::npos) {
    auto found = bounded_cmd::search_env_path(path);
    if (!found) return ENOENT;
    path = found->string();
  }
  auto cargv = c_argv(argv);
  ::execve(path.c_str(), cargv.data(), environ);
  return errno;
}

}  // namespace

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 1;
}

std::string jiv_agents_bin() { return bounded_cmd::paired_bin("JIV_AGENTS_BIN", "jiv-agents"); }

std::optional<fs::path> worker_binary() {
  std::error_code ec;
  if (auto v = env::nonempty("JIV_AGENTS_WORKER"); v && fs::is_regular_file(*v, ec)) return fs::path(*v);
  if (auto front = env::nonempty("JIV_AGENTS_FRONT")) {
    fs::path p = fs::path(*front).parent_path() / "jiv-agents-worker";
    if (fs::is_regular_file(p, ec)) return p;
  }
  if (auto p = bounded_cmd::beside_self("jiv-agents-worker")) return p;
  return bounded_cmd::search_env_path("jiv-agents-worker");
}

std::optional<fs::path> locate_front_end() {
  // A pin that names no executable file gives nothing at all, never another front end.
  if (env::nonempty("JIV_PY")) {
    auto pinned = bootstrap::env_override_python();
    return pinned ? *pinned : std::nullopt;
  }
  if (auto p = bounded_cmd::beside_self("jiv-py")) return p;
  return bounded_cmd::search_env_path("jiv-py");
}

int jiv_agents_exec(const std::string& label, const std::vector<std::string>& prefix,
                    std::span<const std::string> tail) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), tail.begin(), tail.end());
  auto status = process_admission::std_status({jiv_agents_bin(), std::move(args)});
  if (!status) {
    std::fprintf(stderr, "%s: could not run jiv-agents: %s\n", label.c_str(), status.error().text.c_str());
    return 1;
  }
  return exit_status(*status);
}

namespace paths_route {

std::optional<std::vector<std::string>> classify(std::span<const std::string> args) {
  std::size_t at = 0;
  if (!args.empty() && args[0] == "paths")
    at = 1;
  else if (args.size() >= 2 && args[0] == "config" && args[1] == "paths")
    at = 2;
  else
    return std::nullopt;
  if (args.size() <= at) return std::nullopt;
  const std::string& verb = args[at];
  if (verb != "handoff" && verb != "emit-shell" && verb != "shell-stub" && verb != "verify") return std::nullopt;
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
}

int run(std::span<const std::string> tail) {
  auto worker = worker_binary();
  if (!worker) {
    std::fprintf(stderr,
                 "jiv config paths: refused: the jiv-agents-worker binary is unavailable (set JIV_AGENTS_WORKER, or "
                 "install the worker beside jiv).\n");
    return 3;
  }
  std::vector<std::string> args = {"--paths-exec"};
  args.insert(args.end(), tail.begin(), tail.end());
  auto status = process_admission::std_status({worker->string(), std::move(args)});
  if (!status) {
    std::fprintf(stderr, "jiv config paths: refused: cannot spawn the paths worker: %s\n", status.error().text.c_str());
    return 3;
  }
  return exit_status(*status);
}

}  // namespace paths_route

int forward_agents(std::span<const std::string> args, const std::string& label) {
  const std::string program = jiv_agents_bin();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const int err = replace_with(program, std::move(argv));
  // The front end's package does not carry jiv-agents in this build, so the
  // advice points at the checkout's build instead of a provisioning run.
  std::fprintf(stderr,
               "%s: the sibling Rust binary could not be exec'd: %s\n"
               "       run `make build` in the checkout, or set JIV_AGENTS_BIN.\n",
               label.c_str(), std::strerror(err));
  return 2;
}

namespace {

bool one_of(std::span<const std::string> args, std::initializer_list<const char*> words) {
  if (args.size() != 1) return false;
  for (const char* w : words)
    if (args[0] == w) return true;
  return false;
}

// What this jiv serves of a forwarded list when no front end is installed: the
// help of its own tree, its version, the jiv-agents verbs (the front end's own road
// to them) and the spawn seam; everything else is refused by name.
int without_front_end(std::span<const std::string> args, const std::string& named) {
  const bool agents = args.size() > 1 && args[0] == "agents";
  // jiv-agents hands its spawns over as `jiv agents spawn`; the seam serves them here.
  if (agents && args[1] == "spawn") return run_spawn_seam(args.subspan(2));
  // The merge door's gates and the operator questions run these verbs; they are
  // served here on the product's own roads.
  if (auto gate = gate_verbs::classify(args)) return gate_verbs::run(*gate);
  if (one_of(args, {"help", "-h", "--help"})) {
    std::printf("%s\n", cli_args::render_path_help({}).c_str());
    std::printf(
        "jiv: the Python front end (jiv-py) is not installed: the verbs above, `jiv agents <verb>` for each verb of "
        "`jiv-agents help`, the verbs jiv hands to jiv-agents, `jiv do pr info`, `jiv do pr coverage-check`, `jiv plan "
        "fidelity`, `jiv inbox outstanding ask`, `jiv inbox outstanding --json` and `jiv inbox approvals decide` run "
        "here; every other verb needs the front end\n");
    std::fflush(stdout);
    return 0;
  }
  if (one_of(args, {"--version", "-V"})) {
    version::print_version(false);
    return 0;
  }
  // A list jiv-agents handed over itself (the runtime marker set) came from there:
  // running jiv-agents again would hand it back without end.
  if (agents && env::var("JIV_AGENTS_RUNTIME") != std::optional<std::string>("python") && entry::serves(args[1]))
    return jiv_agents_exec("jiv " + named, {}, args.subspan(1));
  std::fprintf(stderr, "jiv: %s needs the Python front end (jiv-py), which is not installed\n", named.c_str());
  return 2;
}

}  // namespace

int forward(std::span<const std::string> words) {
  // The subject is checked, and leaves the words, before anything is searched for.
  const bootstrap::PeeledSubject peeled = bootstrap::peel_mail_subject(words);
  if (peeled.subject) {
    if (!bootstrap::subject_allowed(*peeled.subject)) {
      std::fprintf(stderr, "%s\n", bootstrap::kSubjectRefusal);
      return 2;
    }
    ::setenv("JIV_MAIL_SUBJECT", peeled.subject->c_str(), 1);
  }
  const std::span<const std::string> args(peeled.kept);
  if (auto pinned = bootstrap::env_override_python(); !pinned) {
    std::fprintf(stderr, "jiv: %s\n", pinned.error().message.c_str());
    return pinned.error().code;
  }
  const std::string verb = args.empty() ? std::string() : text::visible_controls(args[0]);
  const bool agents = !args.empty() && args[0] == "agents";
  const std::string named = agents && args.size() > 1 ? "agents " + text::visible_controls(args[1]) : verb;
  auto front = locate_front_end();
  if (!front) return without_front_end(args, named);
  if (is_this_program(*front)) {
    std::fprintf(stderr,
                 "jiv: %s: the Python front end %s is this jiv program; refusing to hand the verb back to itself\n",
                 named.c_str(), text::visible_controls(front->string()).c_str());
    return 2;
  }
  std::vector<std::string> argv = {front->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ::setenv("JIV_AGENTS_RUNTIME", "python", 1);
  const int err = replace_with(front->string(), std::move(argv));
  std::fprintf(stderr, "jiv: %s: could not run the Python front end %s: %s\n", named.c_str(),
               text::visible_controls(front->string()).c_str(), std::strerror(err));
  return 127;
}

}  // namespace jiv::front::door
