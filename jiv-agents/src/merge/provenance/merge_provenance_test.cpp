#include "merge/provenance/merge_provenance.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::merge_provenance {
namespace {

// Until provenance is kept, recording is a no-op that leaves the journal as it
// was, and the outside-merge record is asked for again on every close.
TEST(MergeProvenance, NothingIsKeptYet) {
  const auto journal = testing::tree() / "main" / ".jiv" / "events.jsonl.db";
  record_outside_merge(journal, 7, "o/r", std::string("2026-01-01T00:00:00Z"), std::string("abc"));
  EXPECT_FALSE(std::filesystem::exists(journal.parent_path()));
  EXPECT_FALSE(has_record(journal, "o/r", 7));
}

}  // namespace
}  // namespace jiv::merge_provenance
