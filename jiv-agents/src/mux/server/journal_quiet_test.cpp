// The mux journal's writer thread outlives each test of this program, and the
// next test's start rewrites the environment that thread reads the journal's
// place from: every test ends with the writer idle, its events in their own
// test's journal.
#include <chrono>

#include <gtest/gtest.h>

#include "mux/journal/journal.h"

namespace jiv::mux_server {
namespace {

class JournalQuiet : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    EXPECT_TRUE(mux_journal::flush_agents_journal(std::chrono::seconds(60)))
        << "the mux journal's writer did not finish this test's events";
  }
};

[[maybe_unused]] const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new JournalQuiet);
  return true;
}();

}  // namespace
}  // namespace jiv::mux_server
