/*
 * Works out the default graph.json path by asking the environment in a fixed order.
 */
#include "graph/store/graph_path.h"

#include <string>

#include "home/paths/paths.h"
#include "os/env/env.h"

namespace jiv::graph_store {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
  auto h = env::var("HOME");
  return h ? fs::path(*h) : fs::path(".");
}

}  // namespace

fs::path default_graph_path() {
  if (auto state = env::nonempty("JIV_STATE_DIR")) {
    std::string v(*state);
    // Only a leading "~/" is expanded: "~/s" becomes s under the home directory, while a bare "~"
    // stays a relative path.
    fs::path dir = v.rfind("~/", 0) == 0 ? home_dir() / v.substr(2) : fs::path(v);
    return dir / "graph.json";
  }
  if (auto jh = env::nonempty("JIV_HOME")) return fs::path(*jh) / "graph.json";
  return paths::state_root_in(home_dir()) / "graph.json";
}

}  // namespace jiv::graph_store
