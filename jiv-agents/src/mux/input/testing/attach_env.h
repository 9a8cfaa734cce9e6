#pragma once
// The environment the end-to-end tests attach the real jiv in: the scripted
// server's folder, a throwaway home and agents home, the stand-ins for jiv and
// jiv-agents, and nothing of the caller's session or configuration.

#include <filesystem>

#include "base/testkit/test_env.h"
#include "mux/pty/testing/term_harness.h"

namespace jiv::client::testing {

/// The variables for a client attaching through `mux_dir`; later entries win.
inline mux_pty::testing::TermHarness::Env attach_env(const std::filesystem::path& mux_dir) {
  namespace t = jiv::testing;
  return {{"JIV_MUX_DIR", mux_dir.string()},
          {"HOME", (t::tree() / "h").string()},
          {"JIV_AGENTS_HOME", (t::tree() / "a").string()},
          {"JIV_E2E", "1"},
          {"JIV_SERVER", std::nullopt},
          {"JIV_SESSION", std::nullopt},
          {"JIV_CONFIG", std::nullopt},
          {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt},
          {"JIV_AGENTS_BIN", t::fake_bin("fake-jiv-agents").string()},
          {"JIV_BIN", t::fake_bin("jiv").string()},
          {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
          {"CI", "true"}};
}

}  // namespace jiv::client::testing
