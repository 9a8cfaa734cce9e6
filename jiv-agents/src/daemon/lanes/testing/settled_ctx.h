#pragma once
// A daemon context for the tests of the thread lanes that ends what its lanes
// started before the next test runs. An actor's thread and the row writer its
// turns feed outlive the test otherwise, and write into a tree the next test has
// replaced, reading the environment the test main is setting for it.

#include "daemon/context/context.h"

namespace jiv::lane_testing {

/// Shuts down every actor filed in `ctx`'s table and waits for each to end, then
/// for the row writes their turns queued; the test fails when one does not end.
void settle(const daemon::Ctx& ctx);

/// A context settled when it goes. Declared after what its actors talk to (the
/// app-server stand-in), so they end while it still answers.
struct SettledCtx : daemon::Ctx {
  explicit SettledCtx(daemon::Ctx ctx) : daemon::Ctx(std::move(ctx)) {}
  SettledCtx(const SettledCtx&) = delete;
  SettledCtx& operator=(const SettledCtx&) = delete;
  ~SettledCtx() { settle(*this); }
};

}  // namespace jiv::lane_testing
