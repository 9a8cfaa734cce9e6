#pragma once
// A pass of a few heavy items shared between the calling thread and threads
// the process keeps.

#include <cstddef>
#include <functional>

namespace jiv::slices {

/// Runs `f(i)` once for each i in [0, n), each item taken in order by the
/// calling thread or by one of up to six threads the process keeps asleep
/// between passes. The calling thread takes items as well and waits only for
/// the items taken, never for a thread yet to wake, so a pass is never slower
/// than running the items here by more than the handing out. A pass asked for
/// while another runs (from another thread or from inside `f`), or in a forked
/// child, runs here alone. Items must touch only their own state, and `f` must
/// not throw.
void in_turns(std::size_t n, const std::function<void(std::size_t)>& f);

}  // namespace jiv::slices
