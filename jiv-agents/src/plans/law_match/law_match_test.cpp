/*
 * Pins how a question is matched against recorded laws, what form decision ids and time stamps
 * take, where evidence and journals are rooted, and how a directory resolves to the project whose
 * laws apply. The matching tests hand laws and a request to ask_answer and compare its exact,
 * nearby, uncited and nearby_refusal results. The scope tests write settings files, step into a
 * directory with in_dir and read back the project or the rows that stay visible. Working directory
 * and environment belong to the whole process, so a test that changes them has to confine the
 * change, or later tests see it.
 */
#include "plans/law_match/law_match.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace jiv::law_match {
namespace {

// Takes the time stamp before the decision, though LawRow holds them the other way round; a call
// that sets only the decision must still pass a time stamp, if only "".
LawRow law(const char* id, const char* subject, const char* ts = "", const char* decision = "keep it") {
  return LawRow{id, subject, decision, ts, "law"};
}

// With a subject, the exact tier compares it or the node with each law's subject; without one, it
// looks for the subject's dash parts among the question's words. Hits are grouped by trimmed text
// with its letter case kept, so Deploy-Key and deploy-key answer the same request as two hits.
TEST(LawMatch, ExactTier) {
  // The blank subject of d-00000004 has no dash parts, so a check that every part is present would
  // hold for it trivially; no case expects it as a hit.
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

// The request's subject words are deploy and staging. d-0000000b shares both and leads, the two
// laws with only deploy follow by date, and billing shares nothing and is left out, which makes
// three hits of four laws.
TEST(LawMatch, NearbyTierRanksAndRefusesUntilEveryIdIsCited) {
  // The older of the two one-word matches is listed first, so the expected ranking cannot come
  // from input order.
  const std::vector<LawRow> laws = {law("d-0000000a", "deploy-window", "2026-01-01"),
                                    law("d-0000000b", "staging-deploy-key", "2026-01-02", "never\n  rotate  by hand"),
                                    law("d-0000000c", "deploy-notes", "2026-01-03"), law("d-0000000d", "billing")};
  AskRequest req{"Rotate it?", std::string("staging-deploy"), std::nullopt, laws};
  auto a = ask_answer(req);
  ASSERT_TRUE(a.exact.empty());
  ASSERT_EQ(a.nearby.size(), 3u);
  EXPECT_EQ(a.nearby[0].decision_id, "d-0000000b");
  // Shared words come back sorted, not in the order in which the subjects hold them.
  EXPECT_EQ(a.nearby[0].shared, (std::vector<std::string>{"deploy", "staging"}));
  // One shared word each: the newer law first.
  EXPECT_EQ(a.nearby[1].decision_id, "d-0000000c");
  EXPECT_EQ(a.nearby[2].decision_id, "d-0000000a");
  ASSERT_TRUE(a.nearby_refusal);
  // The stored decision has a line break and double spaces, but the refusal shows it as "never
  // rotate by hand", so each law stays one sentence in the message.
  EXPECT_EQ(*a.nearby_refusal,
            "outstanding: refused: live law on a nearby subject may already answer this. d-0000000b "
            "(staging-deploy-key): never rotate by hand. d-0000000c (deploy-notes): keep it. d-0000000a "
            "(deploy-window): keep it. Read each with jiv inbox decisions <id>. If your question still stands, name "
            "every id above in the question and ask again.");

  // Citing is judged on the question's text: two of the three ids are there, so just the third is
  // outstanding. The full stop after d-0000000c does not hide the id.
  req.question = "Rotate it? Seen d-0000000b and d-0000000c.";
  EXPECT_EQ(ask_answer(req).uncited, (std::vector<std::string>{"d-0000000a"}));
  req.question += " And d-0000000a.";
  EXPECT_FALSE(ask_answer(req).nearby_refusal);
  // With the subject gone no nearby law is listed, though the laws and the cited ids are still in
  // the request.
  req.subject.reset();
  EXPECT_TRUE(ask_answer(req).nearby.empty());
}

// The word face stays although its letters are all hex digits, while 2026 goes. Of the two single
// letters x is dropped and y kept, so length alone does not decide.
TEST(LawMatch, TokensDropNumbersIdsAndStopWords) {
  EXPECT_EQ(tokens("The PR of d-59af3235 for face 2026 x y"), (std::set<std::string>{"face", "y"}));
  // White space is collapsed before the cut: the text becomes "a b c", and its first three
  // characters are "a b". Cutting first would leave only the a.
  EXPECT_EQ(one_line("  a\n\tb  c ", 3), "a b");
}

TEST(LawMatch, TheWorkedExamplesOfBothTiers) {
  // The word tier: every dash part of the law's subject is a word of the question; one part is not enough.
  auto words = ask_answer({"may we change the merge order policy", std::nullopt, std::nullopt,
                           {law("d-00000001", "merge-order"), law("d-00000002", "merge")}});
  // The subject merge is no hit even though its one part is in the question; a law needs at least
  // two dash parts to be found by words alone.
  EXPECT_EQ(words.exact, (std::vector<ExactHit>{{"merge-order", {"d-00000001"}}}));

  // Trimmed, case-folded subjects; two laws under one subject give one hit with both ids.
  auto named = ask_answer({"q", std::string("Merge-Order"), std::nullopt,
                           {law("d-00000001", " merge-order "), law("d-00000003", "merge-order"),
                            law("d-00000004", "merge-window")}});
  // Both subjects trim to the same text, so their ids share one hit, in the order the laws were
  // given. The law merge-window shares a word with the request and would otherwise be a candidate
  // for the nearby tier.
  EXPECT_EQ(named.exact, (std::vector<ExactHit>{{"merge-order", {"d-00000001", "d-00000003"}}}));
  EXPECT_TRUE(named.nearby.empty()) << "an exact hit suppresses the nearby tier";
  EXPECT_TRUE(named.uncited.empty());
  EXPECT_FALSE(named.nearby_refusal);

  // Dashes split words and upper case is folded, so retry-budget gives two tokens and CI becomes
  // ci.
  EXPECT_EQ(tokens("PR 42: d-59af3235 for the retry-budget in CI"), (std::set<std::string>{"budget", "ci", "retry"}));
  // A token of hex digits is dropped only if it holds a decimal digit: 12ab and beef12 go, cafe
  // has no decimal digit and stays, and the z in 12abz keeps that one.
  EXPECT_EQ(tokens("cafe 12ab 12abz beef12"), (std::set<std::string>{"12abz", "cafe"}));
  EXPECT_TRUE(tokens("the a of").empty());
}

// The first law shares two words with the subject, the other five only retry. Those rank by date
// from 2026-01-05 down to 2026-01-02, and the oldest, d-00000006 from 2025-12-31, falls off the
// list of five.
TEST(LawMatch, SixNearbyLawsKeepTheFiveBestAndTheRefusalCutsEachDecision) {
  // Makes 400 characters with the line break at position 201, beyond the cut at 160, so the
  // refusal must show 160 times x and nothing of the rest.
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
  // The cut adds no dots or other mark: the result is exactly as long as the limit.
  EXPECT_EQ(one_line(long_decision, 160).size(), 160u);
  // The limit counts code points, not bytes. Three letters, one space and one more letter make 5,
  // though they take 8 bytes in UTF-8; a cut by bytes could split a letter.
  EXPECT_EQ(one_line(" \u00e9t\u00e9\n\u00e9t\u00e9 ", 5), "\u00e9t\u00e9 \u00e9");

  // Citing the five listed ids is enough. The sixth law was cut from the list, so nobody has to
  // name it, and the five hits are still reported once the refusal is gone.
  req.question = "d-00000001 d-00000002 d-00000003 d-00000004 d-00000005";
  auto cited = ask_answer(req);
  EXPECT_EQ(cited.nearby.size(), 5u);
  EXPECT_TRUE(cited.uncited.empty());
  EXPECT_FALSE(cited.nearby_refusal);
}

// Lines follow row order and stop at five, without ranking: d-4 has the oldest time stamp yet
// stays third. The row d-1 equals the asked subject once trimmed and case-folded, so it is passed
// over.
TEST(LawMatch, NearMissLinesNameNearbySubjectsButNeverTheSameOne) {
  auto row = [](const char* id, const char* subject, const char* authority = "operator",
                const char* ts = "2026-09-01T00:00:00Z") {
    return nlohmann::ordered_json{{"_event_type", "operator_decision"}, {"decision_id", id}, {"subject", subject},
                                  {"authority_source", authority}, {"ts", ts}};
  };
  // The retraction row is no decision, so its subject merge-x gives no line, and it does not take
  // its target d-2 off the list either; rows have to be reduced to live ones before this call if
  // that matters.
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
  // With the flag set, the agent row d-3 and the January row d-4 drop out. The limit of five then
  // reaches d-8 and d-9, so filtering comes before the cut.
  EXPECT_EQ(near_miss_subject_lines("merge-order", rows, true),
            (std::vector<std::string>{"merge-window (d-2)", "merge-a (d-6)", "merge-b (d-7)", "merge-c (d-8)",
                                      "merge-d (d-9)"}));
  EXPECT_TRUE(near_miss_subject_lines("the-of", rows, false).empty()) << "a subject of stop words meets nothing";
  // The id is a number here, not text. Such a row still gives a line, with nothing between the
  // brackets, instead of failing.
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
  // The set swallows repeats, so its final size counts distinct ids. 64 draws make 2016 pairs, and
  // over 2^32 values a repeat by chance turns up about once in two million runs.
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    std::string id = mint_decision_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("d-[0-9a-f]{8}"))) << id;
    ids.insert(id);
  }
  // 64 draws of 32 random bits: a repeat means the bytes are not random.
  EXPECT_EQ(ids.size(), 64u);
  // The match covers the whole string, so fractions of a second or an offset instead of Z would
  // fail. With this fixed width, sorting stamps as text also sorts them by time.
  EXPECT_TRUE(std::regex_match(now_iso(), std::regex("20\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))) << now_iso();
}

// Three sources in order of rank: JIV_REPO_ROOT if set, else the top of the git checkout around
// the current directory, else the current directory itself.
TEST(LawMatch, EvidenceRootIsTheSetRootElseTheCheckoutElseHere) {
  namespace fs = std::filesystem;
  const fs::path repo = testing::tree() / "repo";
  fs::create_directories(repo / "deep");
  ASSERT_EQ(std::system(("git -C '" + repo.string() + "' init -q >/dev/null 2>&1").c_str()), 0);
  const fs::path outside = testing::tree() / "outside";
  fs::create_directories(outside);
  const fs::path before = fs::current_path();
  {
    // Clears the variable, since a value inherited from the shell that runs the tests would win
    // over the checkout.
    testing::EnvScope root("JIV_REPO_ROOT", std::nullopt);
    fs::current_path(repo / "deep");
    // Both sides are made canonical, as a symlink on the way to the test tree could otherwise make
    // the same directory compare as different.
    EXPECT_EQ(fs::canonical(evidence_repo_root()), fs::canonical(repo));
    // Keeps git from searching upwards past the test tree; if that tree lies inside some checkout,
    // git would find it and outside would no longer count as outside.
    testing::EnvScope ceiling("GIT_CEILING_DIRECTORIES", testing::tree().string());
    fs::current_path(outside);
    EXPECT_EQ(evidence_repo_root(), outside);
  }
  {
    // The path need not exist: a set root is returned as given, without asking git.
    testing::EnvScope root("JIV_REPO_ROOT", "/set/here");
    EXPECT_EQ(evidence_repo_root(), fs::path("/set/here"));
  }
  // Only EXPECT checks stand between the first change of directory and this line, because a failed
  // ASSERT would return early and leave later tests in the wrong place.
  fs::current_path(before);
}

// A linked worktree shares the journal of its main checkout. The worktree is a sibling of main
// here, so it cannot be found by walking up the directories; git has to name it.
TEST(LawMatch, TheJournalOfADirectoryIsItsMainCheckoutsStore) {
  namespace fs = std::filesystem;
  const fs::path repo = testing::tree() / "main";
  const fs::path linked = testing::tree() / "linked";
  const fs::path outside = testing::tree() / "outside";
  fs::create_directories(repo);
  fs::create_directories(outside);
  // Name and mail are passed on the command line, so the commit below works on a machine without
  // any git identity set up.
  const std::string git = "git -c user.name=t -c user.email=t@example.invalid -C '" + repo.string() + "' ";
  // The empty commit is needed because worktree add has to have a commit to check out. The
  // commands are chained with &&, so the first failure reaches the ASSERT as a non-zero status.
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
    // Nothing in this test creates the journal, and canonical throws on a path that does not
    // exist; weakly_canonical resolves the part that does and keeps the rest.
    EXPECT_EQ(fs::weakly_canonical(*got), want) << dir;
  }
  // Where git names no checkout, the directory itself holds the journal.
  EXPECT_EQ(project_events_journal_in(outside), outside / ".jiv" / "events.jsonl");
}

}  // namespace
}  // namespace jiv::law_match

namespace jiv::law_match {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs `f` in `dir`, restoring the working directory after.
template <class F>
auto in_dir(const fs::path& dir, F&& f) {
  // The guard saves the directory when it is built and goes back in its destructor, so the way
  // back holds even if f throws. It must stand before the change below, or it would save dir
  // itself.
  struct Back {
    fs::path saved = fs::current_path();
    ~Back() { fs::current_path(saved); }
  } back;
  fs::current_path(dir);
  return f();
}

// HOME must be set when this is called, so call it before a scope that clears the variable, not
// inside one.
std::string home_dir() { return *env::var("HOME"); }

TEST(Scopes, ADirectoryResolvesThroughItsCheckoutItsWorktreeNameOrItself) {
  const fs::path global = fs::path(home_dir()) / ".jiv" / "settings.yaml";
  testing::write_file(global,
                      "work:\n"
                      "  workspaces:\n"
                      "    main:\n"
                      "      projects:\n"
                      "        - {name: app, path: ~/code/app}\n"
                      "        - {name: slashed, path: ~/code/slashed/}\n"
                      "        - {name: 7, path: ~/code/seven}\n"
                      "    empty: {projects: []}\n"
                      "  projects:\n"
                      "    other-app: {path: /srv/elsewhere/app}\n"
                      "    tools: {path: \"~\"}\n");
  const std::vector<fs::path> sources = {global};
  // Workspace projects come before the work.projects table. The entry named 7 is missing as its
  // name is a number, the empty workspace adds nothing, "~/" is expanded but a lone "~" is not,
  // and a trailing slash is kept.
  EXPECT_EQ(iter_settings_projects(sources),
            (std::vector<ProjectEntry>{{"app", home_dir() + "/code/app"},
                                       {"slashed", home_dir() + "/code/slashed/"},
                                       {"other-app", "/srv/elsewhere/app"},
                                       {"tools", "~"}}));
  struct Case {
    std::string dir;
    std::string want;  // the project, or the error
  };
  const std::string home = home_dir();
  // A trailing slash on the asked directory is ignored, but slashed keeps the one from its
  // settings path and so does not match. Below .claude/worktrees the checkout in front decides;
  // below .jiv/worktrees the next name does. A name counts only directly under workspaces, not one
  // level deeper.
  const std::vector<Case> cases = {
      {home + "/code/app/", "app"},
      {home + "/code/app", "app"},
      {home + "/code/slashed", "no work.workspaces project names " + home + "/code/slashed; add it to the work map"},
      {home + "/code/app/.claude/worktrees/x", "app"},
      {"/somewhere/.jiv/worktrees/app/sub", "app"},
      {"/x/workspaces/app", "app"},
      {"/x/workspaces/elsewhere/app", "no work.workspaces project names /x/workspaces/elsewhere/app; add it to the work map"},
      {"/.claude/app", "no work.workspaces project names /.claude/app; add it to the work map"},
  };
  for (const auto& c : cases) {
    auto got = resolve_project(fs::path(c.dir), sources);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.dir;
  }
  // The path of x ends in a slash, so its last part is empty, and y is found although x stands
  // first.
  EXPECT_EQ(project_by_repo_basename("app", {{"x", "/a/app/"}, {"y", "/b/app"}}), "y");
  // An unreadable or malformed source names nothing; the others still do.
  testing::write_file(testing::tree() / "bad.yaml", "work: [unclosed\n");
  // The count of 4 is exactly what the good file gives alone, even though it comes after the
  // broken and the absent one.
  EXPECT_EQ(iter_settings_projects({testing::tree() / "bad.yaml", testing::tree() / "none.yaml", global}).size(), 4u);
}

// The file lists zeta before alpha and the workspace last, yet the result starts with the
// workspace project and then sorts the tables by key.
TEST(Scopes, TomlSourcesListWorkspacesFirstAndTablesInKeyOrder) {
  const fs::path dir = testing::tree() / "checkout";
  testing::write_file(dir / ".jiv" / "config.toml",
                      "[work.projects.zeta]\npath = \"/p/zeta\"\n"
                      "[work.projects.alpha]\npath = \"~/alpha\"\n"
                      "[[work.workspaces.w.projects]]\nname = \"web\"\npath = \"/p/web\"\n");
  // The first sources depend on the current directory, so the list is taken while standing in dir.
  // Directory files come before global ones, and in each pair config.toml comes before
  // settings.yaml.
  auto sources = in_dir(dir, [] { return settings_sources(); });
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(fs::weakly_canonical(sources[0]), fs::weakly_canonical(dir / ".jiv" / "config.toml"));
  EXPECT_EQ(sources[1].filename(), "settings.yaml");
  EXPECT_EQ(sources[2], fs::path(home_dir()) / ".jiv" / "config.toml");
  EXPECT_EQ(iter_settings_projects({dir / ".jiv" / "config.toml"}),
            (std::vector<ProjectEntry>{{"web", "/p/web"}, {"alpha", home_dir() + "/alpha"}, {"zeta", "/p/zeta"}}));
  {
    // The variable names only the YAML file; its TOML partner is looked for in the same directory.
    testing::EnvScope set("JIV_GLOBAL_SETTINGS_PATH", "/etc/x/settings.yaml");
    auto named = settings_sources();
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(named[2], fs::path("/etc/x/config.toml"));
    EXPECT_EQ(named[3], fs::path("/etc/x/settings.yaml"));
  }
  {
    // A bare file name has no parent directory, so the partner must be plain config.toml and not a
    // path under the root.
    testing::EnvScope bare("JIV_GLOBAL_SETTINGS_PATH", "settings.yaml");
    EXPECT_EQ(settings_sources()[2], fs::path("config.toml"));
  }
  // Without HOME and without the variable, the global settings are sought under the current
  // directory.
  testing::EnvScope no_home({{"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(settings_sources()[3], fs::path(".") / ".jiv" / "settings.yaml");
}

TEST(Scopes, OnlyOtherProjectsLawRowsAreHiddenAndAnUnresolvableProjectHidesNothing) {
  const fs::path app = fs::path(home_dir()) / "code" / "app";
  fs::create_directories(app);
  const fs::path global = fs::path(home_dir()) / ".jiv" / "settings.yaml";
  testing::write_file(global, "work:\n  projects:\n    app: {path: ~/code/app}\n");
  // Seen from app, d-1 belongs to another project and d-5 names no scope, so both are hidden. The
  // row d-2 names the other project too, but its lane is not law, so the split keeps it.
  const std::vector<Json> rows = {
      Json{{"decision_id", "d-1"}, {"lane", "law"}, {"scope", "project:other"}},
      Json{{"decision_id", "d-2"}, {"lane", "coord"}, {"scope", "project:other"}},
      Json{{"decision_id", "d-3"}, {"lane", "law"}, {"scope", "project:app"}},
      Json{{"decision_id", "d-4"}, {"lane", "law"}, {"scope", "global"}},
      Json{{"decision_id", "d-5"}, {"lane", "law"}},
  };
  auto split = in_dir(app, [&] { return scope_split_answer_in(rows, {global}); });
  std::vector<std::string> kept;
  for (const auto& r : split["kept"]) kept.push_back(r["decision_id"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"d-2", "d-3", "d-4"}));
  EXPECT_EQ(split["hidden"], 2);
  EXPECT_EQ(split["note"], " (hid 2 out-of-scope)");
  // An ordered_json keeps keys in the order of insertion, so this also fixes the order in which
  // the answer is printed.
  std::vector<std::string> keys;
  for (auto it = split.begin(); it != split.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "kept", "hidden", "note"}));
  // The filter applies to every lane.
  auto filtered = in_dir(app, [&] {
    testing::EnvScope set("JIV_GLOBAL_SETTINGS_PATH", global.string());
    return scope_filtered_rows(rows);
  });
  // Here d-2 is dropped as well, which leaves d-3 and d-4.
  EXPECT_EQ(filtered.size(), 2u);

  const fs::path nowhere = testing::tree() / "nowhere";
  fs::create_directories(nowhere);
  ::testing::internal::CaptureStderr();
  auto open = in_dir(nowhere, [&] { return scope_split_answer_in(rows, {global}); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The reason goes to stderr, while the answer's own note stays empty and its hidden count 0, so
  // a reader of the answer alone sees just the full list.
  EXPECT_EQ(err, "jiv inbox law: project unresolvable (no work.workspaces project names " +
                     fs::canonical(nowhere).string() + "; add it to the work map); nothing hidden\n")
      << err;
  EXPECT_EQ(open["kept"], Json(rows));
  EXPECT_EQ(open["hidden"], 0);
  EXPECT_EQ(open["note"], "");
  EXPECT_EQ(in_dir(nowhere, [&] { return scope_filtered_rows(rows); }).size(), rows.size());
}

// A node id starts with a lower-case letter, has one to eight lower-case letters or digits before
// its single dash, and four to eight hex digits of either case after it. The bad shapes each break
// one of these limits, such as nine characters in front or three digits behind.
TEST(Scopes, NodeIdShapes) {
  for (const char* ok : {"ab12-00ff", "x-DEAD", "abcdefgh-12345678"}) EXPECT_TRUE(matches_node_id_shape(ok)) << ok;
  for (const char* bad : {"1a-0000", "abcdefghi-0000", "ab-123", "ab-12345678a", "ab-cd-0000", "Ab-0000", "ab0000",
                          "-0000", "ab-00g0"})
    EXPECT_FALSE(matches_node_id_shape(bad)) << bad;
}

}  // namespace
}  // namespace jiv::law_match
