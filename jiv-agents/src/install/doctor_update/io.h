#pragma once
// Where the update's legs print, and how they wait: both handed in, so a test
// reads what was printed and counts the pauses instead of sleeping through them.

#include <chrono>
#include <functional>
#include <iosfwd>

namespace jiv::doctor_update {

/// The two streams a leg prints its lines to.
struct Streams {
  std::ostream& out;
  std::ostream& err;
  /// This process's standard output and error.
  static Streams standard();
};

/// A pause between two checks or tries.
using Pause = std::function<void(std::chrono::milliseconds)>;

/// Sleeps the whole duration on the calling thread.
void real_pause(std::chrono::milliseconds d);

}  // namespace jiv::doctor_update
