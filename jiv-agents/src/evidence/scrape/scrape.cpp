#include "evidence/scrape/scrape.h"

#include <filesystem>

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

}  // namespace jiv::org_board::budget
