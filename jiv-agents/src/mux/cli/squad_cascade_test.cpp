/*
 * Drives both evidence folds against a scratch tree. Receipts are plain files written beside a
 * registry path, and the agents binary is a shell script that records its words and prints a
 * prepared answer. The recorded words show what was asked, and their absence shows that no child
 * ran. The assertions then compare the sets that each fold leaves in the evidence.
 */
#include "mux/cli/squad_cascade.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_cli::squad_cascade {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using squad_store::MemberEvidence;
using squad_store::StoredMember;
using squad_store::StoredSquad;
using Pairs = std::set<MemberEvidence::Pair>;
using Names = std::set<std::string>;

TEST(SquadCascade, ReceiptsProveTheirPairAndRowNameDead) {
  const fs::path registry = t::tree() / "agents" / "registry.json";
  auto e = MemberEvidence::from_sets({}, {});
  fold_receipt_leg(e, registry);  // no receipts directory at all
  EXPECT_EQ(e.dead_pairs, Pairs{});
  const fs::path dir = registry.parent_path() / "reap-receipts";
  t::write_file(dir / "a.json", R"({"harness":"claude","harness_session_id":"s1","row_name":"w1"})");
  // An empty session id voids the whole receipt: neither a codex pair nor the name w2 is expected
  // below.
  t::write_file(dir / "b.json", R"({"harness":"codex","harness_session_id":"","row_name":"w2"})");
  t::write_file(dir / "c.json", R"({"harness":"codex","harness_session_id":"s3","row_name":""})");
  // A row name that is not a string does not spoil the receipt, since the pair with s4 is still
  // expected.
  t::write_file(dir / "d.json", R"({"harness":"codex","harness_session_id":"s4","row_name":7})");
  t::write_file(dir / "e.txt", "not json");
  fs::create_directories(dir / "sub");
  fold_receipt_leg(e, registry);
  EXPECT_EQ(e.dead_pairs, (Pairs{{"claude", "s1"}, {"codex", "s3"}, {"codex", "s4"}}));
  EXPECT_EQ(e.dead_ids, (Names{"w1", ""}));
}

StoredMember worker(std::string name, std::optional<std::string> harness = {},
                    std::optional<std::string> session = {}) {
  StoredMember m;
  m.worker = std::move(name);
  m.harness = std::move(harness);
  m.harness_session_id = std::move(session);
  return m;
}

// A stand-in `jiv-agents` that records its words and answers `answer`.
std::string stand_in(const std::string& answer, const std::string& before = "") {
  const fs::path script = t::tree() / "bin" / "jiv-agents";
  t::write_file(t::tree() / "answer.json", answer);
  // The words are recorded one per line before anything else, so even a run that fails leaves them
  // behind. `before` runs ahead of the answer and can delay it or end the script without one.
  t::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (t::tree() / "argv").string() + "'\n" + before +
                            "cat '" + (t::tree() / "answer.json").string() + "'\n");
  ::chmod(script.c_str(), 0755);
  return script.string();
}

TEST(SquadCascade, NodeRouteIsAskedOnceAboutUndecidedMembersOnly) {
  StoredSquad s;
  StoredMember tomb = worker("w-tomb");
  tomb.tombstone = true;
  // The tombstone and the already known worker must not be asked about. The repeated w-a and the
  // pair shared by w-b and w-c must each be asked about once.
  s.members = {worker("w-a"), tomb, worker("w-known"), worker("w-b", "claude", "s1"), worker("w-c", "claude", "s1"),
               worker("w-a")};
  auto e = MemberEvidence::from_sets({"w-known"}, {});
  const std::string bin = stand_in(
      R"({"w-a":{"state":"retire-eligible"},"claude:s1":{"state":"live"},"claude:s9":{"state":"retire-eligible"}})");
  const auto out = fold_cascade_verdicts(e, {s}, bin);
  EXPECT_EQ(t::read_file(t::tree() / "argv"), "node-route\n--json\n--names\nw-a\n--pairs\nclaude:s1\n");
  // claude:s9 was never asked about, yet its verdict is kept: the answer's keys are not limited to
  // the question.
  EXPECT_EQ(out.retire_eligible, (Names{"w-a", "claude:s9"}));
  EXPECT_EQ(out.live_pairs, (Pairs{{"claude", "s1"}}));
  EXPECT_EQ(out.live_ids, (Names{"w-known", "w-b"})) << "the first member's worker of a live pair";
  EXPECT_TRUE(out.dead_pairs.empty()) << "retire-eligible never makes a pair dead";
}

TEST(SquadCascade, EveryFailedAnswerAddsNothing) {
  StoredSquad s;
  s.members = {worker("w-a"), worker("w-b", "claude", "s1")};
  const auto e = MemberEvidence::from_sets({}, {});
  struct Case {
    const char* name;
    std::string answer, before;
  };
  // The last case sleeps three seconds against a wait of at most two, so its valid answer comes
  // too late.
  const Case cases[] = {
      {"an array", "[]", ""},
      {"a bare string", "\"ok\"", ""},
      {"not JSON", "{", ""},
      {"a failing exit", R"({"w-a":{"state":"retire-eligible"}})", "exit 3\n"},
      {"a child slower than the wait", R"({"w-a":{"state":"retire-eligible"}})", "sleep 3\n"},
  };
  for (const auto& c : cases) {
    const auto out = fold_cascade_verdicts(e, {s}, stand_in(c.answer, c.before));
    EXPECT_TRUE(out.retire_eligible.empty() && out.live_pairs.empty() && out.live_ids.empty()) << c.name;
  }
  const auto missing = fold_cascade_verdicts(e, {s}, (t::tree() / "no-such-program").string());
  EXPECT_TRUE(missing.retire_eligible.empty());
  // Nothing undecided: no child runs.
  fs::remove(t::tree() / "argv");
  StoredSquad decided;
  decided.members = {worker("w-a")};
  fold_cascade_verdicts(MemberEvidence::from_sets({"w-a"}, {}), {decided}, stand_in("{}"));
  // The file left by the earlier cases was removed above, so finding none here means the script
  // did not run.
  EXPECT_FALSE(fs::exists(t::tree() / "argv"));
}

}  // namespace
}  // namespace jiv::mux_cli::squad_cascade
