#pragma once
// What a command that writes to given streams answered: its exit status and
// everything it wrote to each stream.

#include <sstream>
#include <string>
#include <utility>

namespace jiv::testing {

struct Captured {
  int code = -1;
  std::string out, err;
};

/// Calls `command(out, err)` with two fresh string streams.
template <class Command>
Captured captured(Command&& command) {
  std::ostringstream out, err;
  Captured r;
  r.code = static_cast<int>(std::forward<Command>(command)(out, err));
  r.out = out.str();
  r.err = err.str();
  return r;
}

}  // namespace jiv::testing
