/*
 * Finds the other programs that a process has to start. Each search goes from an explicit
 * environment variable to places near the running executable, and ends with the search path.
 */
#include "mux/settings/companions.h"

#include <sys/stat.h>

#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::mux_config {

namespace fs = std::filesystem;

namespace {

// The error code form makes a missing or unreadable path a plain false instead of an exception.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

bool executable_file(const fs::path& p) {
  struct stat st {};
  // Any one of the three execute bits is enough, so this does not prove that the current user may
  // run the file.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<fs::path> in_build_tree(const fs::path& exe_dir, const std::string& program) {
  fs::path profile = exe_dir;
  if (profile.filename() == "deps") profile = profile.parent_path();
  const fs::path name = profile.filename();
  if (name != "release" && name != "debug") return std::nullopt;
  // A test program in `deps` finds the programs of its own profile one level up;
  // otherwise each program keeps its own tree, beside this one's under their
  // shared parent: <parent>/<program>/<tree>/<profile>/<program>.
  const fs::path tree = profile.parent_path();
  const fs::path project = tree.parent_path();
  // For /w/mux/target/release/deps and the program jiv, the candidates are
  // /w/mux/target/release/jiv and then /w/jiv/target/release/jiv. The first regular file wins.
  for (const fs::path& p : {profile / program, project.parent_path() / program / tree.filename() / name / program})
    if (!tree.empty() && !project.empty() && regular(p)) return p;
  return std::nullopt;
}

std::string paired_bin(const char* variable, const std::string& program) {
  // The variable's value is returned without a check that such a file exists.
  if (auto v = env::var(variable)) return *v;
  if (auto p = bounded_cmd::beside_self(program)) return p->string();
  std::error_code ec;
  const fs::path self = census::own_executable(ec);
  if (!ec)
    if (auto p = in_build_tree(self.parent_path(), program)) return p->string();
  return program;
}

std::optional<fs::path> worker_binary() {
  if (auto v = env::var("JIV_AGENTS_WORKER"); v && regular(*v)) return fs::path(*v);
  if (auto front = env::var("JIV_AGENTS_FRONT")) {
    fs::path parent = fs::path(*front).parent_path();
    // A front given as a bare name, or as the root, has no directory to search, and the lookup
    // ends here. A front whose directory lacks the worker falls through to this executable's own
    // directory.
    if (parent.empty() || parent == fs::path(*front)) return std::nullopt;
    if (fs::path p = parent / "jiv-agents-worker"; regular(p)) return p;
  }
  std::error_code ec;
  fs::path self = census::own_executable(ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  if (fs::path p = self.parent_path() / "jiv-agents-worker"; regular(p)) return p;
  return find_on_path("jiv-agents-worker");
}

}  // namespace jiv::mux_config
