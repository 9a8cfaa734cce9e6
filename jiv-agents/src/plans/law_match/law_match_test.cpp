#include "plans/law_match/law_match.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::law_match {
namespace {

LawRow law(const char* id, const char* subject, const char* ts = "", const char* decision = "keep it") {
  return LawRow{id, subject, decision, ts, "law"};
}

TEST(LawMatch, ExactTier) {
  const std::vector<LawRow> laws = {law("d-00000001", " Deploy-Key "), law("d-00000002", "deploy-key"),
                                    law("d-00000003", "n-7"), law("d-00000004", "   "), law("d-00000005", "other")};
  struct Case {
    const char* name;
    AskRequest req;
    std::vector<ExactHit> want;
  };
  const Case cases[] = {
      {"subject matches trimmed law subjects ignoring case, grouped by exact text",
       {"q", std::string("deploy-key"), std::nullopt, laws},
       {{"Deploy-Key", {"d-00000001"}}, {"deploy-key", {"d-00000002"}}}},
      {"node matches too", {"q", std::string("zzz"), std::string("N-7"), laws}, {{"n-7", {"d-00000003"}}}},
      {"request subject is not trimmed", {"q", std::string(" deploy-key"), std::nullopt, laws}, {}},
      {"no subject: every dash part among the question's words",
       {"Should the DEPLOY key rotate?", std::nullopt, std::string("n-9"), laws},
       {{"Deploy-Key", {"d-00000001"}}, {"deploy-key", {"d-00000002"}}}},
      {"no subject, one part missing", {"rotate the key", std::nullopt, std::nullopt, laws}, {}},
      {"no laws, no hit", {"deploy key", std::nullopt, std::nullopt, {}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask_answer(c.req).exact, c.want) << c.name;
}

TEST(LawMatch, NearbyTierRanksAndRefusesUntilEveryIdIsCited) {
  const std::vector<LawRow> laws = {law("d-0000000a", "deploy-window", "2026-01-01"),
                                    law("d-0000000b", "staging-deploy-key", "2026-01-02", "never\n  rotate  by hand"),
                                    law("d-0000000c", "deploy-notes", "2026-01-03"), law("d-0000000d", "billing")};
  AskRequest req{"Rotate it?", std::string("staging-deploy"), std::nullopt, laws};
  auto a = ask_answer(req);
  ASSERT_TRUE(a.exact.empty());
  ASSERT_EQ(a.nearby.size(), 3u);
  EXPECT_EQ(a.nearby[0].decision_id, "d-0000000b");
  EXPECT_EQ(a.nearby[0].shared, (std::vector<std::string>{"deploy", "staging"}));
  // One shared word each: the newer law first.
  EXPECT_EQ(a.nearby[1].decision_id, "d-0000000c");
  EXPECT_EQ(a.nearby[2].decision_id, "d-0000000a");
  ASSERT_TRUE(a.nearby_refusal);
  EXPECT_EQ(*a.nearby_refusal,
            "outstanding: refused: live law on a nearby subject may already answer this. d-0000000b "
            "(staging-deploy-key): never rotate by hand. d-0000000c (deploy-notes): keep it. d-0000000a "
            "(deploy-window): keep it. Read each with jiv inbox decisions <id>. If your question still stands, name "
            "every id above in the question and ask again.");

  req.question = "Rotate it? Seen d-0000000b and d-0000000c.";
  EXPECT_EQ(ask_answer(req).uncited, (std::vector<std::string>{"d-0000000a"}));
  req.question += " And d-0000000a.";
  EXPECT_FALSE(ask_answer(req).nearby_refusal);
  req.subject.reset();
  EXPECT_TRUE(ask_answer(req).nearby.empty());
}

TEST(LawMatch, TokensDropNumbersIdsAndStopWords) {
  EXPECT_EQ(tokens("The PR of d-59af3235 for face 2026 x y"), (std::set<std::string>{"face", "y"}));
  EXPECT_EQ(one_line("  a\n\tb  c ", 3), "a b");
}

TEST(LawMatch, TheWorkedExamplesOfBothTiers) {
  // The word tier: every dash part of the law's subject is a word of the question; one part is not enough.
  auto words = ask_answer({"may we change the merge order policy", std::nullopt, std::nullopt,
                           {law("d-00000001", "merge-order"), law("d-00000002", "merge")}});
  EXPECT_EQ(words.exact, (std::vector<ExactHit>{{"merge-order", {"d-00000001"}}}));

  // Trimmed, case-folded subjects; two laws under one subject give one hit with both ids.
  auto named = ask_answer({"q", std::string("Merge-Order"), std::nullopt,
                           {law("d-00000001", " merge-order "), law("d-00000003", "merge-order"),
                            law("d-00000004", "merge-window")}});
  EXPECT_EQ(named.exact, (std::vector<ExactHit>{{"merge-order", {"d-00000001", "d-00000003"}}}));
  EXPECT_TRUE(named.nearby.empty()) << "an exact hit suppresses the nearby tier";
  EXPECT_TRUE(named.uncited.empty());
  EXPECT_FALSE(named.nearby_refusal);

  EXPECT_EQ(tokens("PR 42: d-59af3235 for the retry-budget in CI"), (std::set<std::string>{"budget", "ci", "retry"}));
  EXPECT_EQ(tokens("cafe 12ab 12abz beef12"), (std::set<std::string>{"12abz", "cafe"}));
  EXPECT_TRUE(tokens("the a of").empty());
}

TEST(LawMatch, SixNearbyLawsKeepTheFiveBestAndTheRefusalCutsEachDecision) {
  const std::string long_decision = std::string(200, 'x') + "\n" + std::string(199, 'y');
  const std::vector<LawRow> laws = {
      law("d-00000001", "retry-budget-ci", "2026-01-01"), law("d-00000002", "retry-window", "2026-01-05"),
      law("d-00000003", "retry-notes", "2026-01-02"),     law("d-00000004", "retry-policy", "2026-01-04", long_decision.c_str()),
      law("d-00000005", "retry-owner", "2026-01-03"),     law("d-00000006", "retry-scope", "2025-12-31"),
  };
  AskRequest req{"Is this covered? d-00000001", std::string("retry-budget"), std::nullopt, laws};
  auto a = ask_answer(req);
  ASSERT_EQ(a.nearby.size(), 5u);
  std::vector<std::string> order;
  for (const auto& h : a.nearby) order.push_back(h.decision_id);
  EXPECT_EQ(order, (std::vector<std::string>{"d-00000001", "d-00000002", "d-00000004", "d-00000005", "d-00000003"}));
  // The one cited id is not enough: every listed hit is named again.
  EXPECT_EQ(a.uncited, (std::vector<std::string>{"d-00000002", "d-00000004", "d-00000005", "d-00000003"}));
  ASSERT_TRUE(a.nearby_refusal);
  EXPECT_NE(a.nearby_refusal->find("d-00000001 (retry-budget-ci): keep it. "), std::string::npos);
  const std::string cut = std::string(160, 'x');
  EXPECT_NE(a.nearby_refusal->find("d-00000004 (retry-policy): " + cut + ". d-00000005"), std::string::npos)
      << *a.nearby_refusal;
  EXPECT_EQ(one_line(long_decision, 160).size(), 160u);
  EXPECT_EQ(one_line(" \u00e9t\u00e9\n\u00e9t\u00e9 ", 5), "\u00e9t\u00e9 \u00e9");

  req.question = "d-00000001 d-00000002 d-00000003 d-00000004 d-00000005";
  auto cited = ask_answer(req);
  EXPECT_EQ(cited.nearby.size(), 5u);
  EXPECT_TRUE(cited.uncited.empty());
  EXPECT_FALSE(cited.nearby_refusal);
}

TEST(LawMatch, NearMissLinesNameNearbySubjectsButNeverTheSameOne) {
  auto row = [](const char* id, const char* subject, const char* authority = "operator",
                const char* ts = "2026-09-01T00:00:00Z") {
    return nlohmann::ordered_json{{"_event_type", "operator_decision"}, {"decision_id", id}, {"subject", subject},
                                  {"authority_source", authority}, {"ts", ts}};
  };
  std::vector<nlohmann::ordered_json> rows = {
      row("d-1", "Merge-Order "),
      row("d-2", "merge-window"),
      nlohmann::ordered_json{{"_event_type", "decision_retracted"}, {"target_decision_id", "d-2"}, {"subject", "merge-x"}},
      row("d-3", "order-of-work", "agent"),
      row("d-4", "merge-queue", "operator", "2026-01-01T00:00:00Z"),
      row("d-5", "billing"),
      row("d-6", "merge-a"),
      row("d-7", "merge-b"),
      row("d-8", "merge-c"),
      row("d-9", "merge-d"),
  };
  EXPECT_EQ(near_miss_subject_lines("merge-order", rows, false),
            (std::vector<std::string>{"merge-window (d-2)", "order-of-work (d-3)", "merge-queue (d-4)",
                                      "merge-a (d-6)", "merge-b (d-7)"}));
  EXPECT_EQ(near_miss_subject_lines("merge-order", rows, true),
            (std::vector<std::string>{"merge-window (d-2)", "merge-a (d-6)", "merge-b (d-7)", "merge-c (d-8)",
                                      "merge-d (d-9)"}));
  EXPECT_TRUE(near_miss_subject_lines("the-of", rows, false).empty()) << "a subject of stop words meets nothing";
  rows.push_back(nlohmann::ordered_json{{"_event_type", "operator_decision"}, {"decision_id", 7}, {"subject", "order"}});
  EXPECT_EQ(near_miss_subject_lines("order", std::vector<nlohmann::ordered_json>{rows.back()}, false),
            (std::vector<std::string>{}))
      << "an equal subject is passed over";
  EXPECT_EQ(near_miss_subject_lines("order-x", std::vector<nlohmann::ordered_json>{rows.back()}, false),
            (std::vector<std::string>{"order ()"}));
}

}  // namespace
}  // namespace jiv::law_match

namespace jiv::law_match {
namespace {

TEST(LawMatch, DecisionIdsAndTimeStampsKeepTheirForms) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    std::string id = mint_decision_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("d-[0-9a-f]{8}"))) << id;
    ids.insert(id);
  }
  // 64 draws of 32 random bits: a repeat means the bytes are not random.
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_TRUE(std::regex_match(now_iso(), std::regex("20\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << now_iso();
}

TEST(LawMatch, EvidenceRootIsTheSetRootElseTheCheckoutElseHere) {
  namespace fs = std::filesystem;
  const fs::path repo = testing::tree() / "repo";
  fs::create_directories(repo / "deep");
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q >/dev/null 2>&1").c_str()), 0);
  const fs::path outside = testing::tree() / "outside";
  fs::create_directories(outside);
  const fs::path before = fs::current_path();
  {
    testing::EnvScope root("JIV_REPO_ROOT", std::nullopt);
    fs::current_path(repo / "deep");
    EXPECT_EQ(fs::canonical(evidence_repo_root()), fs::canonical(repo));
    testing::EnvScope ceiling("GIT_CEILING_DIRECTORIES", testing::tree().string());
    fs::current_path(outside);
    EXPECT_EQ(evidence_repo_root(), outside);
  }
  {
    testing::EnvScope root("JIV_REPO_ROOT", "/set/here");
    EXPECT_EQ(evidence_repo_root(), fs::path("/set/here"));
  }
  fs::current_path(before);
}

TEST(LawMatch, TheJournalOfADirectoryIsItsMainCheckoutsStore) {
  namespace fs = std::filesystem;
  const fs::path repo = testing::tree() / "main";
  const fs::path linked = testing::tree() / "linked";
  const fs::path outside = testing::tree() / "outside";
  fs::create_directories(repo);
  fs::create_directories(outside);
  const std::string git = "git -c user.name=t -c user.email=t@example.invalid -C '" + repo.string() + "' ";
  ASSERT_EQ(std::system((git + "init -q >/dev/null 2>&1 && " + git + "commit -q --allow-empty -m w >/dev/null 2>&1 && " +
                         git + "worktree add -q '" + linked.string() + "' >/dev/null 2>&1 && mkdir '" +
                         linked.string() + "/deep'")
                            .c_str()),
            0);
  testing::EnvScope ceiling("GIT_CEILING_DIRECTORIES", testing::tree().string());
  // The set root names the journal of the current directory, never of a given one.
  testing::EnvScope root("JIV_REPO_ROOT", "/set/here");
  const fs::path want = fs::canonical(repo) / ".jiv" / "events.jsonl";
  for (const fs::path& dir : {repo, linked, linked / "deep"}) {
    auto got = project_events_journal_in(dir);
    ASSERT_TRUE(got) << dir;
    EXPECT_EQ(fs::weakly_canonical(*got), want) << dir;
  }
  EXPECT_FALSE(project_events_journal_in(outside));
}

}  // namespace
}  // namespace jiv::law_match

namespace jiv::law_match {
namespace {

TEST(ScopeSplit, EveryRowIsKeptInOrderWithNothingHidden) {
  using Json = nlohmann::ordered_json;
  std::vector<Json> rows = {Json{{"decision_id", "d-2"}, {"lane", "law"}, {"scope", "project:other"}},
                            Json{{"decision_id", "d-1"}, {"lane", "coord"}}};
  Json split = scope_split_rows(rows);
  EXPECT_EQ(split["kept"], Json(rows));
  EXPECT_EQ(split["note"], "");
  EXPECT_EQ(scope_split_rows({})["kept"], Json::array());
}

}  // namespace
}  // namespace jiv::law_match
