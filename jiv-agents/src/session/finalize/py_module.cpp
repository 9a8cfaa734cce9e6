#include "session/finalize/py_module.h"

#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/env/env.h"
#include "protocol/wire/drift.h"

namespace jiv::finalize {

namespace fs = std::filesystem;

namespace {

bool front_end_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_package(const fs::path& dir) { return front_end_file(dir / "cli" / "src" / "jiv" / "__init__.py"); }

// The places a tree may be, in the order they are asked: the running program
// and each directory above it, then the configured front end's tree.
std::vector<fs::path> candidate_dirs() {
  std::vector<fs::path> out;
  if (auto running = drift::running_program()) {
    for (fs::path p = *running;; p = p.parent_path()) {
      out.push_back(p);
      if (p == p.parent_path() || p.empty()) break;
    }
  }
  if (auto tree = configured_front_end_tree()) out.push_back(*tree);
  return out;
}

}  // namespace

std::optional<std::string> jivane_venv(const fs::path& dir) {
  fs::path python = dir / "cli" / ".venv" / "bin" / "python3";
  if (!front_end_file(python) || !has_package(dir)) return std::nullopt;
  return text::utf8_lossy(python.string());
}

std::optional<fs::path> configured_front_end_tree() {
  fs::path program(scrape::jiv_py());
  if (!program.has_parent_path()) {
    auto found = bounded_cmd::search_env_path(program.string());
    if (!found) return std::nullopt;
    program = *found;
  }
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  fs::path bin = real.parent_path(), venv = bin.parent_path(), cli = venv.parent_path();
  if (bin.filename() != "bin" || venv.filename() != ".venv" || cli.filename() != "cli") return std::nullopt;
  return cli.parent_path();
}

bounded_cmd::Command py_module(const fs::path& cwd) {
  const auto dirs = candidate_dirs();
  bounded_cmd::Command cmd("python3");
  cmd.cwd = cwd;
  for (const auto& d : dirs) {
    if (auto python = jivane_venv(d)) {
      cmd.program = *python;
      break;
    }
  }
  // The sources are looked for on their own: a tree without its environment
  // still lends them to the python3 of the search path.
  for (const auto& d : dirs) {
    if (!has_package(d)) continue;
    std::string src = (d / "cli" / "src").string();
    auto was = env::nonempty("PYTHONPATH");
    cmd.env["PYTHONPATH"] = was ? *was + ":" + src : src;
    break;
  }
  return cmd;
}

}  // namespace jiv::finalize
