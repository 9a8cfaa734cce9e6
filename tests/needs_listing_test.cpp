// `jiv-agents needs` listing end to end beside the verb's own tests: the wedge
// threshold, the mail delivery miss, a journal line that is not JSON costing only
// itself, and the empty JSON listing.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;

namespace {

// The paths are functions so that the tree is asked for at each use instead of during static
// initialisation.
fs::path repo() { return t::tree() / "repo"; }
fs::path journal() { return t::tree() / "j.jsonl"; }
fs::path ledger() { return t::tree() / "l.json"; }

// Runs the verb from inside a git repository. Repeating `git init` on an existing repository is
// harmless, so a test may call this more than once.
t::ProcResult needs(std::vector<std::string> words) {
  EXPECT_EQ(t::run({"/usr/bin/git", "init", "-q", repo().string()}).exit_code, 0);
  std::vector<std::string> argv = {t::bin("jiv-agents").string(), "needs"};
  argv.insert(argv.end(), words.begin(), words.end());
  t::RunOptions o;
  o.cwd = repo();
  return t::run(argv, o);
}

// A start of 0 keeps the fixed 2025 timestamps inside the window whenever the test runs. Extra
// words go to the end.
std::vector<std::string> listing_args(std::vector<std::string> extra = {}) {
  std::vector<std::string> words = {"--events", journal().string(), "--ledger", ledger().string(), "--since-epoch",
                                    "0"};
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

TEST(NeedsListingVerb, TheFiresFloorDropsAWedgeAndAMissedMailStays) {
  // The broken line stands between two good ones, so a reader that stopped at it would lose the
  // mail row. The first event has `fires` at 2, the number the two listings turn on.
  t::write_file(journal(),
                R"({"ts":"2025-03-01T09:00:00Z","type":"loop_check","data":{"session_id":"s2","decision":"block",)"
                R"("intent":"promise","ci":"SUCCESS","pr_state":"OPEN","reviewed":false,"fires":2}})"
                "\n"
                "{not json\n"
                R"({"ts":"2025-03-01T09:05:00Z","type":"mail_escalation","data":{"recipient":"b","reason":"reachable-miss","sender":"a","summary":"hi"}})"
                "\n");
  // An empty ledger is accepted; with no entry to name the session, the listing shows the bare
  // "s2".
  t::write_file(ledger(), "");
  auto r = needs(listing_args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Without a floor given, 2 fires are enough for a listing, and the count reappears as "(2
  // checks)".
  EXPECT_EQ(r.out,
            "review_wedged s2 - green PR wedged on review (2 checks)\n"
            "mail_delivery_miss b - reachable-miss: a -> b: hi\n");
  // A floor of 3 is above the 2 fires, so the wedge goes. The mail miss has no such count and is
  // not subject to the floor.
  r = needs(listing_args({"--fires-floor", "3"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mail_delivery_miss b - reachable-miss: a -> b: hi\n");
}

TEST(NeedsListingVerb, AnEmptyListIsAnEmptyArray) {
  t::write_file(journal(), "");
  auto r = needs(listing_args({"-J"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A program reading the JSON must be able to parse the result even with nothing to report, so
  // the output is an empty array and not an empty string.
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
