#pragma once
// What one call of a route printed: its standard output and error captured
// around it and put back whatever the call does.

#include <iostream>
#include <sstream>
#include <string>

namespace jiv::resume_wake::testing_io {

struct Captured {
  int code = 0;
  std::string out, err;
};

/// Runs `f` (returning an exit code) with std::cout and std::cerr captured.
template <typename F>
Captured capture(F&& f) {
  std::ostringstream out, err;
  struct Restore {
    std::streambuf* out;
    std::streambuf* err;
    ~Restore() {
      std::cout.rdbuf(out);
      std::cerr.rdbuf(err);
    }
  } restore{std::cout.rdbuf(out.rdbuf()), std::cerr.rdbuf(err.rdbuf())};
  Captured c;
  c.code = f();
  std::cout.flush();
  c.out = out.str();
  c.err = err.str();
  return c;
}

}  // namespace jiv::resume_wake::testing_io
