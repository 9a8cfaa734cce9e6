#pragma once
// A verb's exit status and what it wrote to this process's standard output and
// standard error, for the tests that call the verbs in process.

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace jiv::event_cli::testing {

struct Ran {
  int code = -1;
  std::string out, err;
};

template <class Verb>
Ran run_captured(Verb&& verb) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Ran r;
  r.code = std::forward<Verb>(verb)();
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

}  // namespace jiv::event_cli::testing
