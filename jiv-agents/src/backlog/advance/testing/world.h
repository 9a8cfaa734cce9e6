#pragma once
// The world most tests of the advance verb stand in.

#include <filesystem>
#include <string>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::advance_verb::testing {

/// What the program's own executable answers every child it is asked for: an empty ok.
inline constexpr const char* kOkChild = "#!/bin/sh\necho '{\"status\":\"ok\",\"answer\":{}}'\n";

/// The journal under the test's tree, no configuration but what the test
/// writes, the program's own executable a stand-in running `own_script`, and
/// the working directory `here`, where project "app" is mapped to its root
/// when `app_project` is set.
struct World {
  std::filesystem::path journal = jiv::testing::tree() / "j/events.jsonl";
  std::filesystem::path here = jiv::testing::tree() / "here";
  std::filesystem::path app = jiv::testing::tree() / "app";
  jiv::testing::EnvScope env;
  advance::testing::OwnProgramScope own;
  advance::testing::CwdScope cwd;

  explicit World(bool auto_continue = true, bool app_project = true, const std::string& own_script = kOkChild)
      : env({{"JIV_EVENTS_PATH", journal.string()},
             {"JIV_AUTO_CONTINUE", auto_continue ? "1" : "0"},
             {"JIV_CONFIG", std::nullopt},
             {"JIV_CONFIG_SEARCH_ROOT", std::nullopt},
             {"JIV_NO_CANONICAL_CONFIG", "1"}}),
        own(own_program(own_script)),
        cwd(entered(here, app_project ? &app : nullptr)) {}

 private:
  static std::string own_program(const std::string& script) {
    const std::filesystem::path p = jiv::testing::tree() / "own.sh";
    jiv::testing::write_file(p, script);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }
  static std::filesystem::path entered(const std::filesystem::path& here, const std::filesystem::path* app) {
    std::filesystem::create_directories(here);
    if (app) {
      jiv::testing::write_file(here / ".jiv" / "config.toml",
                               "[work.projects]\napp = {path = \"" + app->string() + "\"}\n");
      std::filesystem::create_directories(*app);
    }
    return here;
  }
};

}  // namespace jiv::backlog::advance_verb::testing
