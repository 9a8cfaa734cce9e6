#include "evidence/scrape/scrape.h"

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

#include "os/env/env.h"
#include "protocol/wire/drift.h"

namespace jiv::scrape {

namespace {
std::string beside_running(const char* name) {
  auto running = drift::running_program();
  if (!running) return name;
  std::error_code ec;
  auto p = running->parent_path() / name;
  if (std::filesystem::exists(p, ec)) return p.string();
  return name;
}
}  // namespace

std::string jiv_bin() {
  if (auto v = env::var("JIV_BIN")) return *v;
  return beside_running("jiv");
}

std::string jiv_py() { return beside_running("jiv-py"); }

}  // namespace jiv::scrape

namespace jiv::org_board::budget {

std::vector<std::string> jiv_py_cmd() {
  if (auto v = env::nonempty("JIV_PY")) return {*v};
  return {scrape::jiv_py()};
}

Result<RunOutput, std::string> run_with_timeout_full(const std::vector<std::string>& argv,
                                                     const std::filesystem::path& cwd, uint64_t limit_secs,
                                                     const std::map<std::string, std::optional<std::string>>& env) {
  if (argv.empty()) return Err(std::string("empty command"));
  bounded_cmd::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = cwd;
  cmd.env = env;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!run) return Err(argv[0] + ": " + run.error().message());
  if (run->signal() == SIGKILL && !run->exit_code()) {
    // The budget ran out: the child was cut short, which says nothing of the source it reads.
    std::string shown;
    for (size_t i = 0; i < argv.size() && i < 6; ++i) shown += (i ? " " : "") + argv[i];
    if (argv.size() > 6) shown += " ...";
    return Err(fmt::format("{}: killed at its {:.1f}s slice of the board budget; the source did not fail", shown,
                           static_cast<double>(limit_secs)));
  }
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
  return Err("exit " + std::to_string(run->exit_code().value_or(-1)) + ": " + shown);
}

}  // namespace jiv::org_board::budget
