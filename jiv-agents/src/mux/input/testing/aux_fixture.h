#pragma once
// The menu tests' view with the aux actions' doors: setting writes answered
// from a table and logged, and the editor hand-over replaced by a recorder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mux/input/aux.h"
#include "mux/input/scanner.h"
#include "mux/input/testing/menu_fixture.h"

namespace jiv::client::testing {

struct AuxFixture : MenuFixture {
  std::vector<std::string> config_writes;               ///< "key=value", in order
  std::map<std::string, std::string> config_failures;  ///< key → the error its write answers
  std::vector<std::filesystem::path> edited;
  std::vector<keys::Keymap> installed;  ///< the key maps put in force, in order
  bool editor_ok = true;
  keys::Scanner scanner;
  AuxIo aio{io,
            [this](std::string k, std::string v) -> std::optional<std::string> {
              config_writes.push_back(k + "=" + v);
              if (auto it = config_failures.find(k); it != config_failures.end()) return it->second;
              return std::nullopt;
            },
            [this](const std::filesystem::path& p) {
              edited.push_back(p);
              return editor_ok;
            },
            [this](keys::Keymap m) { installed.push_back(std::move(m)); }};

  Result<DispatchFlow, std::string> run(AuxAction a) { return execute_aux_action(view, aio, std::move(a)); }
  Result<DispatchFlow, std::string> run(AuxAction::Kind k) { return run(AuxAction::of(k)); }
};

}  // namespace jiv::client::testing
