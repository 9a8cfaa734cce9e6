#pragma once
// A verb's exit status and what it wrote to this process's standard output and
// standard error, for the tests that call the verbs in process.

#include <string>
#include <utility>

#include "base/testkit/captured.h"

namespace jiv::event_cli::testing {

struct Ran {
  int code = -1;
  std::string out, err;
};

template <class Verb>
Ran run_captured(Verb&& verb) {
  auto c = jiv::testing::captured_stdio(std::forward<Verb>(verb));
  return Ran{c.code, std::move(c.out), std::move(c.err)};
}

}  // namespace jiv::event_cli::testing
