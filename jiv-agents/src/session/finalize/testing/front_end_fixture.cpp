#include "session/finalize/testing/front_end_fixture.h"

#include <sys/types.h>

#include <fstream>
#include <sstream>

namespace jiv::testing {

namespace fs = std::filesystem;

void make_front_end_tree(const fs::path& root) {
  fs::create_directories(root / "cli" / ".venv" / "bin");
  write_file(root / "cli" / "src" / "jiv" / "__init__.py", "");
  // Fails when the link already exists, so a root can be used only once unless it is removed
  // first.
  fs::create_symlink(fake_bin("venv/python3"), root / "cli" / ".venv" / "bin" / "python3");
  write_file(root / "cli" / ".venv" / "bin" / "jiv-py", "#!/bin/sh\nexit 0\n");
  fs::permissions(root / "cli" / ".venv" / "bin" / "jiv-py", fs::perms::owner_all);
}

FrontEnd::FrontEnd(std::map<std::string, std::optional<std::string>> extra)
    : root(tree() / "front-end"), python(root / "cli" / ".venv" / "bin" / "python3"), fake_dir(tree() / "fake") {
  // One test may set up a fresh front end per case.
  fs::remove_all(root);
  fs::remove_all(fake_dir);
  make_front_end_tree(root);
  fs::create_directories(fake_dir);
  // These three replace whatever the caller passed, while the two defaults below give way to the
  // caller's values.
  extra["JIV_PY"] = (root / "cli" / ".venv" / "bin" / "jiv-py").string();
  extra["JIV_BIN"] = fake_bin("jiv").string();
  extra["JIV_FAKE_DIR"] = fake_dir.string();
  if (!extra.count("JIV_FAKE_LOG_ENV")) extra["JIV_FAKE_LOG_ENV"] = "PYTHONPATH";
  // An entry without a value unsets the variable, so a PYTHONPATH from the developer's shell does
  // not reach the tests.
  if (!extra.count("PYTHONPATH")) extra["PYTHONPATH"] = std::nullopt;
  env_ = std::make_unique<EnvScope>(std::move(extra));
}

std::vector<nlohmann::json> FrontEnd::calls() const {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(fake_dir / "calls.jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::vector<std::string>> FrontEnd::argvs(const std::string& program) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls()) {
    const std::string p = c.value("program", "");
    // Compares the end of the path, so "python3" matches ".../bin/python3". The length check keeps
    // the subtraction from wrapping around.
    if (p.size() >= program.size() && p.compare(p.size() - program.size(), program.size(), program) == 0)
      out.push_back(c.at("argv").get<std::vector<std::string>>());
  }
  return out;
}

bool process_runs(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The state follows the parenthesised command name.
  auto close = all.rfind(')');
  // The last parenthesis is used because a command name may contain one itself. In "42 (a) b) S 1"
  // the state S stands two characters after it.
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

}  // namespace jiv::testing
