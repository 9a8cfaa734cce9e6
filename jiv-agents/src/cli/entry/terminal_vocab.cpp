/*
 * Prints, as one JSON object, the termination reasons that `is_terminal` accepts, and refuses any
 * argument with exit code 2.
 */
#include "cli/entry/terminal_vocab.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/json_text/json_text.h"
#include "client/verbs/py_text.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::terminal_vocab {

int run_terminals(std::span<const std::string> words) {
  if (!words.empty()) {
    std::fprintf(stderr, "jiv-agents: terminals takes no arguments (got: %s)\n", words[0].c_str());
    return 2;
  }
  std::vector<std::string> delivered;
  // The index doubles as the enum value, so `kReasonNames` must follow the enum's order from 0
  // without gaps.
  for (size_t i = 0; i < run_outcome::kReasonNames.size(); ++i) {
    auto reason = static_cast<run_outcome::TerminationReason>(i);
    if (run_outcome::is_terminal(reason)) delivered.emplace_back(run_outcome::name_of(reason));
  }
  // Sorting keeps the output independent of the enum's order.
  std::sort(delivered.begin(), delivered.end());
  json_text::Json out = json_text::Json::object();
  out["delivered"] = delivered;
  std::fprintf(stdout, "%s\n", client_verbs::to_python_json(out).c_str());
  return 0;
}

}  // namespace jiv::terminal_vocab
