#pragma once
// The scratch a mux benchmark runs in: a home of its own, a mux directory of its
// own, and an environment a server started there reads no switch of the caller's
// agent session from.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"

namespace jiv::mux_bench {

struct Scratch {
  std::string root;  ///< emptied and made afresh
  std::string jiv;   ///< the built `jiv` program
  std::string mux;   ///< JIV_MUX_DIR
};

inline Scratch prepare(const std::string& name) {
  namespace fs = std::filesystem;
  Scratch s;
  s.jiv = fs::absolute(jiv::bench::bin_dir() + "/jiv").lexically_normal().string();
  s.root = fs::absolute(jiv::bench::scratch_dir()).string() + "/" + name;
  fs::remove_all(s.root);
  fs::create_directories(s.root + "/home");
  jiv::bench::point_home_at(s.root + "/home");
  // The server's rows feed starts the agents daemon: tied to this process, it
  // ends with the run instead of writing into a tree being removed.
  jiv::bench::own_the_daemons();
  s.mux = s.root + "/m";
  ::setenv("JIV_MUX_DIR", s.mux.c_str(), 1);
  ::setenv("JIV_MUX_SHELL_INTEGRATION", "off", 1);
  for (const char* v : {"JIV_AGENT_SELF", "JIV_CONFIG", "JIV_E2E", "JIV_OWNER_PID", "JIV_OWNER_BIRTH", "TMUX"})
    ::unsetenv(v);
  return s;
}

}  // namespace jiv::mux_bench
