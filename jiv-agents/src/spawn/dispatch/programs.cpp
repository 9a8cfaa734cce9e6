#include "spawn/dispatch/programs.h"

#include <signal.h>
#include <unistd.h>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::programs {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    auto beside = exe.parent_path() / name;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return bounded_cmd::search_env_path(name);
}

}  // namespace jiv::programs

namespace jiv::programs {

Result<RunOutput, std::string> run_with_timeout_full(const std::vector<std::string>& argv, const fs::path& cwd,
                                                     uint64_t limit_secs,
                                                     const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) return Err(std::string("empty command"));
  bounded_cmd::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = cwd;
  cmd.env = env;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!run) return Err(argv[0] + ": " + run.error().message());
  if (run->signal() == SIGKILL && !run->exit_code())
    return Err(argv[0] + ": timed out after " + std::to_string(limit_secs) + "s");
  if (run->success()) return RunOutput{std::move(run->out), std::move(run->err)};
  std::string_view err = text::trim(run->err), out = text::trim(run->out);
  std::string shown = text::utf8_lossy(err.empty() ? out : err);
  // Cut on a character boundary: 500 characters, not bytes.
  size_t chars = 0, cut = 0;
  while (cut < shown.size() && chars < 500) {
    cut += text::decode_lenient(shown, cut).len;
    ++chars;
  }
  shown.resize(cut);
  std::string code = run->exit_code() ? std::to_string(*run->exit_code()) : "signal " + std::to_string(*run->signal());
  return Err("exit " + code + ": " + shown);
}

}  // namespace jiv::programs
