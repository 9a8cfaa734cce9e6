#include "review/judge/judge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::blueprint_judge {
namespace {
namespace fs = std::filesystem;
namespace t = jiv::testing;

// Returns the canonical path because the code under test resolves links before it compares or
// prints paths; a temporary directory reached through a link would otherwise give different text.
fs::path make_repo(const std::string& name = "repo") {
  const fs::path root = t::tree() / name;
  fs::create_directories(root);
  t::RunOptions o;
  o.cwd = root;
  EXPECT_EQ(t::run({"/usr/bin/git", "init", "-q", "."}, o).exit_code, 0);
  return fs::canonical(root);
}

// The text of each line carries its own number, so an expected bundle shows at once when the
// printed number and the line drift apart.
std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

// ---- source bundles

TEST(JudgeBundles, CitedLinesAroundEachCitation) {
  const fs::path repo = make_repo();
  t::write_file(repo / "three.txt", numbered(3));
  t::write_file(repo / "hundred.txt", numbered(100));
  t::write_file(repo / "four.txt", numbered(4));
  t::write_file(repo / "empty.txt", "");
  // This file lies beside the repository. The cases reach it by absolute path, through ".." and
  // through a link, and each must read as MISSING, exactly like a file that does not exist.
  t::write_file(t::tree() / "secret.txt", "key\n");
  fs::create_symlink(t::tree() / "secret.txt", repo / "link.txt");
  struct Case {
    std::string plan, want;
  };
  const std::string outside = (t::tree() / "secret.txt").string();
  for (const auto& c : std::vector<Case>{
           {"see `three.txt:1`", "three.txt:\n1\tline1\n2\tline2\n3\tline3\n"},
           {"see `hundred.txt:10-12`", "hundred.txt:\n8\tline8\n9\tline9\n10\tline10\n11\tline11\n12\tline12\n13\tline13\n14\tline14\n"},
           {"`hundred.txt:50-3`", "hundred.txt:\n48\tline48\n"},
           {"`four.txt:5`", "OUT OF RANGE four.txt:5 (4 lines)\n"},
           {"`empty.txt:1`", "OUT OF RANGE empty.txt:1 (0 lines)\n"},
           {"`gone.txt:1`", "MISSING gone.txt\n"},
           {"`" + outside + ":1`", "MISSING " + outside + "\n"},
           {"`../secret.txt:1`", "MISSING ../secret.txt\n"},
           {"`link.txt:1`", "MISSING link.txt\n"},
           {"`three.txt:99999999999999999999999` `four.txt:4`", "four.txt:\n2\tline2\n3\tline3\n4\tline4\n"},
       }) {
    EXPECT_EQ(source_bundle("code_truth", std::nullopt, {}, c.plan, repo).value_or("<none>"), c.want) << c.plan;
  }
  EXPECT_FALSE(source_bundle("code_truth", std::nullopt, {}, "no citations here", repo));
  // The only citation has a start beyond 64 bits, so nothing was processed and the answer is none,
  // not a MISSING line for x.txt.
  EXPECT_FALSE(source_bundle("code_truth", std::nullopt, {}, "`x.txt:99999999999999999999999`", repo));
}

// Each entry is about 13 characters long, so forty of them stay far below the character cap. What
// drops f41 is the limit on citations.
TEST(JudgeBundles, FortyCitationsAtMost) {
  const fs::path repo = make_repo();
  std::string plan;
  for (int i = 1; i <= 50; ++i) {
    t::write_file(repo / ("f" + std::to_string(i) + ".txt"), "x\n");
    plan += "`f" + std::to_string(i) + ".txt:1` ";
  }
  const auto bundle = source_bundle("code_truth", std::nullopt, {}, plan, repo);
  ASSERT_TRUE(bundle);
  EXPECT_NE(bundle->find("f40.txt:\n"), std::string::npos);
  EXPECT_EQ(bundle->find("f41.txt:\n"), std::string::npos);
}

TEST(JudgeBundles, EpicWithItsPlanAndSiblings) {
  const fs::path repo = make_repo();
  t::write_file(repo / "epic.md", "the epic plan");
  // N1 is the node being judged and is left out of its own siblings. The row without an id is kept
  // and shown as "?", and N4 belongs to another epic.
  std::vector<Json> rows = {
      Json{{"id", "E1"}, {"status", "open"}, {"title", "The epic"}, {"details", "why"}, {"plan_path", "epic.md"}},
      Json{{"id", "N1"}, {"status", "ready"}, {"title", "me"}, {"parent", "E1"}},
      Json{{"status", "open"}, {"title", "no id"}, {"parent", "E1"}},
      Json{{"id", "N3"}, {"title", "other"}, {"parent", "E1"}},
      Json{{"id", "N4"}, {"title", "elsewhere"}, {"parent", "E2"}},
      Json{{"id", "LONE"}, {"title", "no parent"}},
  };
  EXPECT_EQ(source_bundle("epic_fit", std::string("N1"), rows, "", repo).value_or("<none>"),
            "E1 open The epic\nwhy\n\n## Epic plan\nthe epic plan\n\n## Siblings\n? open no id\nN3 ? other");
  EXPECT_FALSE(source_bundle("epic_fit", std::nullopt, rows, "", repo));
  EXPECT_FALSE(source_bundle("epic_fit", std::string("LONE"), rows, "", repo));
  EXPECT_FALSE(source_bundle("epic_fit", std::string("N4"), rows, "", repo));  // its epic has no row

  std::vector<Json> many = {Json{{"id", "E"}, {"title", "epic"}}};
  // The node C0 is skipped without using up a place, so the eighty siblings are C1 to C80. The
  // rows have no status, which is why the searches end in "?".
  for (int i = 0; i < 100; ++i) many.push_back(Json{{"id", "C" + std::to_string(i)}, {"parent", "E"}});
  const auto big = source_bundle("epic_fit", std::string("C0"), many, "", repo);
  ASSERT_TRUE(big);
  EXPECT_NE(big->find("C80 ?"), std::string::npos);
  EXPECT_EQ(big->find("C81 ?"), std::string::npos);
  EXPECT_EQ(big->find("C0 ?"), std::string::npos);
}

TEST(JudgeBundles, LabelledSourceWinsUnlessEmpty) {
  const fs::path repo = make_repo();
  // Only the non-empty string is taken as given. The empty string and the number fall through to
  // the normal bundles, which find neither a citation nor a vision here, and persona has no bundle
  // at all.
  const Json labelled = {{"epic_fit", "given epic"}, {"code_truth", ""}, {"mission_fit", 3}};
  EXPECT_EQ(source_bundle("epic_fit", std::nullopt, {}, "", repo, &labelled), "given epic");
  EXPECT_FALSE(source_bundle("code_truth", std::nullopt, {}, "", repo, &labelled));
  EXPECT_FALSE(source_bundle("mission_fit", std::nullopt, {}, "", repo, &labelled));
  EXPECT_FALSE(source_bundle("persona", std::nullopt, {}, "", repo, &labelled));
}

TEST(JudgeBundles, VisionFromAncestorsAndConfiguration) {
  const fs::path repo = make_repo();
  t::write_file(repo / "v1.md", "parent vision");
  t::write_file(repo / "v2.md", "grand vision");
  t::write_file(repo / "own.md", "own vision");
  // N has a vision of its own that must not show up: the bundle starts at the parent and lists the
  // nearest ancestor first.
  std::vector<Json> rows = {
      Json{{"id", "N"}, {"parent", "P"}, {"vision_path", "own.md"}},
      Json{{"id", "P"}, {"parent", "G"}, {"vision_path", "v1.md"}},
      Json{{"id", "G"}, {"vision_path", "v2.md"}},
  };
  EXPECT_EQ(source_bundle("mission_fit", std::string("N"), rows, "", repo).value_or("<none>"),
            "parent vision\n\ngrand vision");
  // Written after the first check, so that check sees the ancestors alone. From here on the
  // configured text comes last, and it makes a bundle even without a node.
  t::write_file(repo / ".jiv/config.toml", "[project]\nvision = \"ship small\"\n");
  EXPECT_EQ(source_bundle("mission_fit", std::nullopt, {}, "", repo).value_or("<none>"), "ship small");
  EXPECT_EQ(source_bundle("mission_fit", std::string("N"), rows, "", repo).value_or("<none>"),
            "parent vision\n\ngrand vision\n\nship small");
}

TEST(JudgeBundles, ProductDescriptionFirstFound) {
  const fs::path repo = make_repo();
  EXPECT_FALSE(source_bundle("customer_fit", std::nullopt, {}, "", repo));
  t::write_file(repo / "docs/PRODUCT.md", "docs one");
  EXPECT_EQ(source_bundle("competitive_fit", std::nullopt, {}, "", repo), "docs/PRODUCT.md\n\ndocs one");
  t::write_file(repo / "PRODUCT.md", "top one");
  EXPECT_EQ(source_bundle("customer_fit", std::nullopt, {}, "", repo), "PRODUCT.md\n\ntop one");
}

TEST(JudgeBundles, ReadableUnderCutsByCharacters) {
  const fs::path repo = make_repo();
  // Each accented letter takes two bytes, so a cap of 2 must return four bytes. A cut by bytes
  // would return one letter.
  t::write_file(repo / "u.txt", "\xc3\xa9\xc3\xa9\xc3\xa9x");
  EXPECT_EQ(readable_under(repo, "u.txt", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(readable_under(repo, (repo / "u.txt").string(), 10), "\xc3\xa9\xc3\xa9\xc3\xa9x");
  EXPECT_FALSE(readable_under(repo, "nope", 10));
  EXPECT_EQ(entry_line(Json{{"id", "A"}, {"title", "t  "}}), "A ? t");
  // A numeric id is not a string field and so prints as "?", the same as a missing one.
  EXPECT_EQ(entry_line(Json{{"id", 3}, {"status", "s"}}), "? s");
}

// ---- one question

struct Scripted {
  std::map<std::string, Result<JudgeSpawnOutput, std::string>> answers;  // by judge name
  std::vector<std::string> names, prompts;
  std::vector<uint64_t> timeouts;
  // Runs inside the call, before the answer is returned, which lets a test advance the clock as if
  // the judge had taken time.
  std::function<void()> on_call;
  // The callback holds a pointer to this object, so the Scripted must outlive each use of what it
  // returns.
  JudgeSpawn spawn() {
    return [this](const std::string& name, const std::string& prompt, const fs::path&, uint64_t timeout,
                  const std::string& model) -> Result<JudgeSpawnOutput, std::string> {
      EXPECT_EQ(model, "sonnet");
      names.push_back(name);
      prompts.push_back(prompt);
      timeouts.push_back(timeout);
      if (on_call) on_call();
      auto it = answers.find(name);
      if (it != answers.end()) return it->second;
      // A judge without a scripted answer passes with the reason "fine", so a test scripts just
      // the judges it cares about.
      return JudgeSpawnOutput{"fine\nVERDICT: pass\n", 0, ""};
    };
  }
};

// Leaves the preamble empty, which makes judge_plan fall back on its built-in instruction.
JudgeLenses all_lenses() {
  JudgeLenses l;
  for (auto d : dimensions()) l.lenses[std::string(d)] = "lens of " + std::string(d);
  return l;
}

TEST(JudgeQuestion, ReadsTheVerdict) {
  const fs::path repo = make_repo();
  struct Case {
    Result<JudgeSpawnOutput, std::string> got;
    std::optional<std::string> verdict;
    std::string reason;
  };
  // The last VERDICT line counts, whatever its letter case and blanks. The reason is the text
  // before it, so an earlier verdict line stays in the reason and the tail is dropped. A reason is
  // cut to 500 characters and a failure message to 200; that message comes from stderr, or from
  // stdout when stderr is blank.
  for (const auto& c : std::vector<Case>{
           {JudgeSpawnOutput{"first\nVERDICT: pass\nsecond thoughts\nverdict:  FAIL  \ntail", 0, ""}, "fail",
            "first\nVERDICT: pass\nsecond thoughts"},
           {JudgeSpawnOutput{"  cannot tell\nVERDICT: Unknown\n", 0, ""}, std::nullopt, "cannot tell"},
           {JudgeSpawnOutput{"  just talk  \n", 0, ""}, std::nullopt, "just talk"},
           {JudgeSpawnOutput{std::string(600, 'a'), 0, ""}, std::nullopt, std::string(500, 'a')},
           {JudgeSpawnOutput{"out", 3, " boom \n"}, std::nullopt, "judge spawn rc=3: boom"},
           {JudgeSpawnOutput{" only out ", 2, "  "}, std::nullopt, "judge spawn rc=2: only out"},
           {JudgeSpawnOutput{"", 5, std::string(300, 'e')}, std::nullopt, "judge spawn rc=5: " + std::string(200, 'e')},
           {Err(std::string("no such program")), std::nullopt, "judge spawn fault: no such program"},
       }) {
    // A new Scripted for each case, because the answers are keyed by judge name and all cases ask
    // the same judge.
    Scripted s;
    s.answers.emplace("blueprint-judge-deletable", c.got);
    const auto o = judge_plan("plan", "", "deletable", repo, all_lenses(), std::nullopt, 60, s.spawn());
    EXPECT_EQ(o.verdict, c.verdict) << c.reason;
    EXPECT_EQ(o.reason, c.reason);
  }
}

TEST(JudgeQuestion, PromptPiecesInOrder) {
  const fs::path repo = make_repo();
  Scripted s;
  JudgeLenses lenses = all_lenses();
  judge_plan("the plan", "  node words \n", "persona", repo, lenses, std::nullopt, 42, s.spawn());
  ASSERT_EQ(s.prompts.size(), 1u);
  EXPECT_EQ(s.names[0], "blueprint-judge-persona");
  EXPECT_EQ(s.timeouts[0], 42u);
  // The built-in instruction stands in for the empty preamble, and the node text is trimmed. There
  // is no source section, because persona is graded without one.
  EXPECT_EQ(s.prompts[0],
            "Grade one question. Quote the plan lines you rely on, reason briefly, end with VERDICT: pass, fail or "
            "unknown.\n\n## The node\nnode words\n\n## The plan\nthe plan\n\n## Your question: persona\nlens of persona\n");
  lenses.preamble = "Be strict.";
  judge_plan("p", "", "code_truth", repo, lenses, std::string("src text"), 42, s.spawn());
  // With a preamble the built-in instruction disappears completely, an empty node text is spelled
  // out, and the source goes between the plan and the question.
  EXPECT_EQ(s.prompts[1],
            "Be strict.\n\n## The node\n(none supplied)\n\n## The plan\np\n\n## Source: code_truth\nsrc text\n\n## Your "
            "question: code_truth\nlens of code_truth\n");
}

TEST(JudgeQuestion, RefusalsStartNoJudge) {
  const fs::path repo = make_repo();
  JudgeLenses lenses = all_lenses();
  // One lens is empty and one is absent; both must be refused with the same message.
  lenses.lenses["persona"] = "";
  lenses.lenses.erase("deletable");
  struct Case {
    std::string dimension;
    std::optional<std::string> source;
    std::string reason;
  };
  // A source of nothing but blanks counts as no source. The unknown name is quoted with its inner
  // quote escaped, so the message stays readable.
  for (const auto& c : std::vector<Case>{
           {"bogus\"x", std::nullopt, "unknown judge dimension \"bogus\\\"x\""},
           {"persona", std::nullopt, "no lens file skills/blueprint/lenses/judge/persona.md"},
           {"deletable", std::nullopt, "no lens file skills/blueprint/lenses/judge/deletable.md"},
           {"epic_fit", std::nullopt, "no epic_fit source"},
           {"mission_fit", std::string(" \n\t"), "no mission_fit source"},
       }) {
    Scripted s;
    const auto o = judge_plan("p", "", c.dimension, repo, lenses, c.source, 60, s.spawn());
    EXPECT_FALSE(o.verdict);
    EXPECT_EQ(o.reason, c.reason);
    // No recorded name means the refusal came before the spawn, so no judge call was spent on a
    // question that cannot be graded.
    EXPECT_TRUE(s.names.empty()) << c.dimension;
  }
}

TEST(JudgeQuestion, SourceFailNeedsQuotedEvidence) {
  const fs::path repo = make_repo();
  // The odd blanks and the line break are deliberate. A judge quotes with single blanks, so the
  // quote matches only after runs of blanks are squashed to one.
  const std::string source = "int main() {\n   return   compute_total(a,\n b);\n}";
  struct Case {
    std::string dimension, output;
    std::optional<std::string> verdict;
    std::string reason;
  };
  // The quote "return" does occur in the source but has 6 characters, below the minimum of 12. An
  // unproved fail becomes no verdict, with its text kept behind a prefix. A pass needs no quote,
  // and neither does a fail on deletable, which is not a source dimension.
  for (const auto& c : std::vector<Case>{
           {"code_truth", "bad\nEVIDENCE: \"return\"\nVERDICT: fail", std::nullopt, "unverified evidence: bad\nEVIDENCE: \"return\""},
           {"code_truth", "bad\n  evidence:  \"return compute_total(a, b);\"  \nVERDICT: fail", "fail",
            "bad\n  evidence:  \"return compute_total(a, b);\""},
           {"code_truth", "no quotes\nVERDICT: fail", std::nullopt, "unverified evidence: no quotes"},
           {"code_truth", "EVIDENCE: \"return compute_total(x, y);\"\nVERDICT: fail", std::nullopt, "unverified evidence: EVIDENCE: \"return compute_total(x, y);\""},
           {"code_truth", "fine\nVERDICT: pass", "pass", "fine"},
           {"deletable", "no quotes\nVERDICT: fail", "fail", "no quotes"},
       }) {
    Scripted s;
    s.answers.emplace("blueprint-judge-" + c.dimension, JudgeSpawnOutput{c.output, 0, ""});
    const auto o = judge_plan("p", "", c.dimension, repo, all_lenses(), source, 60, s.spawn());
    EXPECT_EQ(o.verdict, c.verdict) << c.output;
    EXPECT_EQ(o.reason, c.reason);
  }
  EXPECT_EQ(squash("  a \n\t b  c "), "a b c");
  // Twelve characters are just enough and eleven are not, although both texts occur in the source.
  // The capitals in the last check show that letter case must agree.
  EXPECT_TRUE(verify_evidence("EVIDENCE: \"abcdefghijkl\"", "xx abcdefghijkl yy"));
  EXPECT_FALSE(verify_evidence("EVIDENCE: \"abcdefghijk\"", "xx abcdefghijk yy"));
  EXPECT_FALSE(verify_evidence("EVIDENCE: \"ABCDEFGHIJKL\"", "xx abcdefghijkl yy"));
}

TEST(JudgeQuestion, SymbolsSearchedWithRipgrep) {
  const fs::path repo = make_repo();
  t::write_file(repo / "src/a.cpp", "alpha_one beta_two\n");
  t::write_file(repo / "graphify-out/x.cpp", "alpha_one\n");
  t::write_file(repo / "docs/architecture/dual-implementation-inventory.md", "| alpha_one | twice |\n| other |\n");
  // Repeats count once, and the three-letter name, the one with a blank and the 61-character one
  // are left out. With alpha_one and beta_two taken, sym_3 to sym_12 fill the twelve places, so
  // sym_13 and sym_14 are dropped.
  std::string plan = "`alpha_one` `alpha_one` `abc` `has space` `" + std::string(61, 'q') + "` `beta_two`";
  for (int i = 3; i <= 14; ++i) plan += " `sym_" + std::to_string(i) + "`";
  const std::string ctx = gather_context("duplication", plan, repo);
  // rg lists its hits in the order its threads find them.
  const std::string head =
      "symbols alpha_one, beta_two, sym_3, sym_4, sym_5, sym_6, sym_7, sym_8, sym_9, sym_10, sym_11, sym_12 appear in: ";
  const std::string tail = "\ninventory rows:\n| alpha_one | twice |";
  ASSERT_EQ(ctx.substr(0, head.size()), head) << ctx;
  ASSERT_GT(ctx.size(), head.size() + tail.size());
  ASSERT_EQ(ctx.substr(ctx.size() - tail.size()), tail) << ctx;
  // Cuts out the file list between the fixed head and tail, so that it can be checked in either
  // order. The copy under graphify-out must not be in it.
  const std::string files = ctx.substr(head.size(), ctx.size() - head.size() - tail.size());
  EXPECT_TRUE(files == "./src/a.cpp, ./docs/architecture/dual-implementation-inventory.md" ||
              files == "./docs/architecture/dual-implementation-inventory.md, ./src/a.cpp")
      << files;
  // A symbol found nowhere gives an empty context, and so does a dimension that has no context to
  // gather.
  EXPECT_EQ(gather_context("sibling_callers", "`not_anywhere`", repo), "");
  EXPECT_EQ(gather_context("persona", plan, repo), "");
}

// ---- the headless judge through the `jiv` stand-in

struct SpawnDir {
  fs::path dir;
  explicit SpawnDir(const std::string& name) : dir(t::tree() / "fake/answers/spawn" / name) { fs::create_directories(dir); }
  void put(const char* file, const std::string& text) const { t::write_file(dir / file, text); }
};

std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake/calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

TEST(JudgeSpawnRun, TheTwentyFourWordsAndTheAnswer) {
  // Has to be in place before default_spawn runs, since that is what starts `jiv`.
  t::JivStandIn jiv;
  const fs::path repo = make_repo();
  SpawnDir d("blueprint-judge-deletable");
  d.put("stdout", "why\nVERDICT: pass\n");
  d.put("stderr", "progress\n");
  auto got = default_spawn("blueprint-judge-deletable", "the prompt", repo, 30, "sonnet");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->rc, 0);
  EXPECT_EQ(got->stdout_text, "why\nVERDICT: pass\n");
  EXPECT_EQ(got->stderr_text, "progress\n");
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  // Order and number are both checked. The words after "--" are meant for the harness and not for
  // `jiv` itself, so a new option has to go on the correct side of it.
  const std::vector<std::string> want = {"agents", "spawn", "--name", "blueprint-judge-deletable", "the prompt",
                                         "--harness", "claude", "--substrate", "headless", "--model", "sonnet",
                                         "--cwd", repo.string(), "--timeout", "30", "--", "--setting-sources", "",
                                         "--strict-mcp-config", "--tools", "", "--disable-slash-commands",
                                         "--no-chrome", "--no-session-persistence"};
  EXPECT_EQ(log[0]["argv"].get<std::vector<std::string>>(), want);

  SpawnDir bad("blueprint-judge-persona");
  bad.put("stderr", "provider refused\n");
  bad.put("exit", "7");
  // A judge that exits with an error is still a successful spawn whose rc is set. judge_plan turns
  // that into a reason without a verdict, as the next check shows with the real spawn function.
  auto failed = default_spawn("blueprint-judge-persona", "p", repo, 30, "sonnet");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->rc, 7);
  const auto o = judge_plan("p", "", "persona", repo, all_lenses(), std::nullopt, 30, default_spawn);
  EXPECT_EQ(o.reason, "judge spawn rc=7: provider refused");
}

TEST(JudgeSpawnRun, TimeOutKillsTheWholeGroup) {
  t::JivStandIn jiv;
  const fs::path repo = make_repo();
  SpawnDir d("blueprint-judge-deletable");
  d.put("stdout", "thinking\n");
  d.put("hang", "");
  auto got = default_spawn("blueprint-judge-deletable", "p", repo, 1, "sonnet");
  ASSERT_TRUE(got) << got.error();
  // A time-out is reported as rc 124. The output so far is kept, while stderr is replaced by the
  // reader's own message.
  EXPECT_EQ(got->rc, 124);
  EXPECT_EQ(got->stdout_text, "thinking\n");
  EXPECT_EQ(got->stderr_text, "reader timed out after 1s: model lane slow or provider wait");
  const auto pid_text = t::read_file(d.dir / "grandchild.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t grandchild = std::stoi(pid_text);
  // Signal 0 sends nothing and just tests whether the process exists. A killed process may linger
  // for a moment until it is reaped, hence the repeated check.
  EXPECT_TRUE(t::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(JudgeSpawnRun, SurfaceContextFromJivHelp) {
  t::JivStandIn jiv;
  const fs::path repo = make_repo();
  t::write_file(t::tree() / "fake/answers/help-all", "jiv help text\n");
  EXPECT_EQ(gather_context("surface_fit", "", repo), "jiv help text\n");
}

// ---- calibration

struct Captured {
  int code;
  std::string out, err;
};

// Both streams are captured because the replay prints its document directly. Each capture must be
// ended before the next one starts, so nothing may return between the two halves.
Captured calibrate(const fs::path& labels, const std::string& split, const fs::path& repo, Scripted& s) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_calibration(labels, split, repo, all_lenses(), s.spawn());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

TEST(JudgeCalibration, TalliesAndDisagreements) {
  const fs::path repo = make_repo();
  t::write_file(repo / "labels/p1.md", "plan one");
  t::write_file(repo / "labels/p2.md", "plan two");
  // The first entry has no split and is still replayed under dev. A name that is no dimension and
  // a label that is no string are ignored, as are the entry of the test split and the one without
  // a plan. The entry whose file is missing still asks its judge, which is the seventh call.
  t::write_file(repo / "labels/labels.yaml", R"(
- plan: p1.md
  labels: {deletable: fail, persona: pass, ship_quality: skip, nonsense: pass, uncovered_case: 3}
- plan: p2.md
  split: dev
  control: true
  labels: {deletable: fail, persona: pass, code_truth: fail, epic_fit: pass}
  sources: {code_truth: "the source text here", epic_fit: ""}
- plan: p2.md
  split: test
  labels: {deletable: pass}
- labels: {deletable: pass}
- plan: missing.md
  labels: {persona: pass}
)");
  Scripted s;
  // Plan one: deletable judged fail, persona pass, ship_quality pass (against "skip").
  // Plan two (a control): deletable pass (wrong), persona times out, code_truth fails with evidence.
  int call = 0;
  // Answers go by position and not by name, because the same judges are asked again for the second
  // plan. The order of the labels above therefore matters.
  std::vector<Result<JudgeSpawnOutput, std::string>> script = {
      JudgeSpawnOutput{"VERDICT: fail", 0, ""},
      JudgeSpawnOutput{"VERDICT: pass", 0, ""},
      JudgeSpawnOutput{"VERDICT: pass", 0, ""},
      JudgeSpawnOutput{"looks needed\nVERDICT: pass", 0, ""},
      JudgeSpawnOutput{"", 124, "reader timed out after 240s: model lane slow or provider wait"},
      JudgeSpawnOutput{"EVIDENCE: \"the source text\"\nVERDICT: fail", 0, ""},
      JudgeSpawnOutput{"VERDICT: pass", 0, ""},
  };
  // The inner callback is called just for its record of names; its answer is thrown away. An
  // eighth call would make at() throw.
  JudgeSpawn inner = s.spawn();
  JudgeSpawn spawn = [&](const std::string& n, const std::string& p, const fs::path& c, uint64_t to,
                         const std::string& m) -> Result<JudgeSpawnOutput, std::string> {
    (void)inner(n, p, c, to, m);
    EXPECT_EQ(to, 240u);
    return script.at(call++);
  };
  ::testing::internal::CaptureStdout();
  const int code = run_calibration(repo / "labels/labels.yaml", "dev", repo, all_lenses(), spawn);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, 1);
  const Json doc = Json::parse(out);
  EXPECT_EQ(s.names, (std::vector<std::string>{"blueprint-judge-deletable", "blueprint-judge-persona",
                                               "blueprint-judge-ship_quality", "blueprint-judge-deletable",
                                               "blueprint-judge-persona", "blueprint-judge-code_truth",
                                               "blueprint-judge-persona"}));
  // Both labels say fail and one judge agreed, so the fail rate is 1 of 2. With no pass label
  // there is nothing to divide by, and that rate is null, not 0.
  EXPECT_EQ(doc["dimensions"]["deletable"], (Json{{"n", 2}, {"tp_rate", 0.5}, {"tn_rate", nullptr}}));
  // Three pass labels: plan one agrees, plan two timed out and the missing plan agrees, which
  // gives 2 of 3, rounded to 0.667. A judge without a verdict lowers the rate.
  EXPECT_EQ(doc["dimensions"]["persona"], (Json{{"n", 3}, {"tp_rate", nullptr}, {"tn_rate", 0.667}}));
  EXPECT_EQ(doc["dimensions"]["ship_quality"], (Json{{"n", 1}, {"tp_rate", nullptr}, {"tn_rate", nullptr}}));
  EXPECT_EQ(doc["dimensions"]["code_truth"]["tp_rate"], 1.0);
  // epic_fit's empty labelled source falls back to the plan-mode bundle, which has no node: no judge.
  EXPECT_EQ(doc["dimensions"]["epic_fit"], (Json{{"n", 1}, {"tp_rate", nullptr}, {"tn_rate", 0.0}}));
  EXPECT_EQ(doc["disagreements"],
            (Json::array({Json{{"plan", "p1.md"}, {"dimension", "ship_quality"}, {"label", "skip"}, {"judge", "pass"}, {"reason", ""}},
                          Json{{"plan", "p2.md"}, {"dimension", "deletable"}, {"label", "fail"}, {"judge", "pass"}, {"reason", "looks needed"}}})));
  // Plan two is the only entry marked as a control, and its deletable verdict went against the
  // label.
  EXPECT_EQ(doc["controls_wrong"], 1);
  // Checked on the raw text, because comparing parsed members says nothing about the order in
  // which the keys were printed.
  EXPECT_EQ(out.find("{\"dimensions\":"), 0u);
  EXPECT_NE(out.find("],\"controls_wrong\":1}\n"), std::string::npos);
}

TEST(JudgeCalibration, LabelsThatAreNoList) {
  const fs::path repo = make_repo();
  struct Case {
    std::string text;
  };
  // A proper list made too large by a comment line of one mebibyte. It has to be refused for its
  // size, with the same message as a mapping, an alias or broken syntax.
  const std::string big = "- plan: a.md\n" + std::string(1u << 20, '#') + "\n";
  for (const auto& text : std::vector<std::string>{"plan: a.md\nlabels: {}\n", "- &a {plan: x.md}\n- *a\n",
                                                   "- [unclosed\n", big}) {
    t::write_file(repo / "labels.yaml", text);
    Scripted s;
    const auto r = calibrate(repo / "labels.yaml", "dev", repo, s);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "{\"error\":\"labels.yaml did not parse to a list\"}\n") << text.substr(0, 40);
    EXPECT_TRUE(s.names.empty());
  }
  Scripted s;
  const auto r = calibrate(repo / "none.yaml", "dev", repo, s);
  EXPECT_EQ(r.code, 1);
  // Only the start is compared, as the rest is the system's own wording of the error.
  EXPECT_EQ(r.out.find("{\"error\":\"cannot read " + (repo / "none.yaml").string() + ": "), 0u) << r.out;
  // The sole entry belongs to another split, so nothing is replayed. That is not an error: the
  // document is empty and the exit code is 0.
  t::write_file(repo / "ok.yaml", "- plan: a.md\n  split: other\n  labels: {persona: pass}\n");
  const auto empty = calibrate(repo / "ok.yaml", "dev", repo, s);
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "{\"dimensions\":{},\"disagreements\":[],\"controls_wrong\":0}\n");
}

// ---- the verb

struct Verb {
  Scripted s;
  // Stands still unless a test moves it, which makes the seconds in the rows exact. The starting
  // value must not show up anywhere, since only differences are reported.
  uint64_t clock = 1000;
  Captured run(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = run_judge_with(args, s.spawn(), [this] { return clock; });
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {code, out, err};
  }
};

struct InRepo {
  // The order of the members matters: the repository is made and the old working directory is
  // noted before the constructor body changes it.
  t::JivStandIn jiv;
  fs::path repo = make_repo();
  fs::path was = fs::current_path();
  InRepo() {
    fs::current_path(repo);
    // The title line is dropped on loading, so the lens of persona reads "ask persona". Without
    // these files each question would be refused before its judge started.
    for (auto d : dimensions()) t::write_file(repo / "skills/blueprint/lenses/judge" / (std::string(d) + ".md"), "# Title\n\nask " + std::string(d));
  }
  ~InRepo() { fs::current_path(was); }
};

// Keeps the order of the rows, so comparing the result checks the sequence of the questions and
// not just the set.
std::vector<std::string> row_dims(const Json& doc) {
  std::vector<std::string> out;
  for (const auto& r : doc["rows"]) out.push_back(r["dimension"]);
  return out;
}

TEST(JudgeVerb, UsageErrors) {
  InRepo here;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string budget = "jiv-agents judge: --budget needs a positive integer of seconds\n";
  // No p.md exists, yet each message is about the words: they are checked before the plan is
  // opened. A budget must be a whole number above 0 that fits its type, so a bare sign, a unit and
  // an overflowing number all fail. A trailing --plan without a value counts as no plan.
  for (const auto& c : std::vector<Case>{
           {{"--plan", "p.md", "extra"}, "jiv-agents judge: unknown flag extra\n"},
           {{"--bogus"}, "jiv-agents judge: unknown flag --bogus\n"},
           {{"--plan", "p.md", "--budget", "-5"}, budget},
           {{"--plan", "p.md", "--budget", "+"}, budget},
           {{"--plan", "p.md", "--budget", "0"}, budget},
           {{"--plan", "p.md", "--budget", "12s"}, budget},
           {{"--plan", "p.md", "--budget", ""}, budget},
           {{"--plan", "p.md", "--budget", "99999999999999999999999"}, budget},
           {{"--plan", "p.md", "--budget"}, budget},
           {{}, "jiv-agents judge: give --plan or --labels\n"},
           {{"-F", "--plan"}, "jiv-agents judge: give --plan or --labels\n"},
       }) {
    Verb v;
    const auto r = v.run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(v.s.names.empty());
  }
}

TEST(JudgeVerb, MissingPlan) {
  InRepo here;
  Verb v;
  const auto r = v.run({"--plan", "nowhere.md"});
  EXPECT_EQ(r.code, 1);
  // The path is printed as it was typed, not resolved.
  EXPECT_EQ(r.out, "{\"error\":\"no plan at nowhere.md: No such file or directory\"}\n");
  EXPECT_TRUE(v.s.names.empty());
}

TEST(JudgeVerb, RowsByNodeKind) {
  InRepo here;
  t::write_file(here.repo / "plan.md", "the plan");
  // Puts the nodes into the graph that the verb reads, which is where --node finds its type and
  // text.
  graph_test::seed({Json{{"id", "B1"}, {"type", "bug"}, {"title", "crash"}, {"details", "on start"}},
                    Json{{"id", "F1"}, {"type", "feature"}, {"title", "f"}}});
  struct Case {
    std::vector<std::string> args;
    std::string kind;
    std::vector<std::string> dims;
  };
  // The two lists share their first six dimensions and then part: four about the defect for a bug,
  // six about the product for anything else.
  const std::vector<std::string> bug = {"surface_fit", "deletable", "duplication", "epic_fit", "mission_fit",
                                        "code_truth", "reproduced", "root_cause", "sibling_callers", "regression_test"};
  const std::vector<std::string> other = {"surface_fit", "deletable", "duplication", "epic_fit", "mission_fit",
                                          "code_truth", "persona", "uncovered_case", "customer_fit",
                                          "competitive_fit", "ship_quality", "partner_challenge"};
  // The node b1 finds B1, so letter case does not matter in an id. An unknown node and no node
  // both give an empty kind and the general list, without an error. The budget may carry a plus
  // sign.
  for (const auto& c : std::vector<Case>{{{"--plan", "plan.md", "--node", "b1", "-F"}, "bug", bug},
                                         {{"--force", "--node", "F1", "--plan", "plan.md", "--budget", "+30"}, "feature", other},
                                         {{"--plan", "plan.md"}, "", other},
                                         {{"--plan", "plan.md", "--node", "ZZ"}, "", other}}) {
    Verb v;
    const auto r = v.run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(r.out.find("{\"kind\":"), 0u);
    EXPECT_EQ(doc["kind"], c.kind);
    EXPECT_EQ(row_dims(doc), c.dims);
    EXPECT_EQ(doc["rows"][1], (Json{{"dimension", "deletable"}, {"verdict", "pass"}, {"reason", "fine"}, {"secs", 0}}));
    // Progress goes to stderr, so stdout stays one JSON document.
    EXPECT_NE(r.err.find("jiv-agents judge: 2/" + std::to_string(c.dims.size()) + " deletable\n"), std::string::npos);
    if (c.kind == "bug") {
      EXPECT_NE(v.s.prompts[1].find("## The node\ncrash\non start\n"), std::string::npos);
      EXPECT_NE(v.s.prompts[1].find("## Your question: deletable\nask deletable\n"), std::string::npos);
      // The limit for a single question is 240 seconds as long as the budget has more than that
      // left.
      EXPECT_EQ(v.s.timeouts[0], 240u);
    }
  }
}

TEST(JudgeVerb, BudgetRunsOutAndStampsThePlan) {
  InRepo here;
  // The uneven spacing and the comment are there to show that stamping adds its own line and
  // rewrites nothing else.
  const std::string plan = "---\ntitle: My plan\nstatus: draft   # odd spacing kept\n---\nbody\n  with lines\n";
  t::write_file(here.repo / "plan.md", plan);
  Verb v;
  // Each judge takes two seconds on this clock. With a budget of 1 the first question still
  // starts, is given 1 second as its limit, and ends at second 2; the other eleven are then over
  // budget.
  v.s.on_call = [&] { v.clock += 2; };
  const auto r = v.run({"--plan", "plan.md", "--budget", "1"});
  EXPECT_EQ(r.code, 3);
  const Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["rows"].size(), 12u);
  EXPECT_EQ(v.s.names.size(), 1u);
  EXPECT_EQ(v.s.timeouts[0], 1u);
  EXPECT_EQ(doc["rows"][0]["verdict"], "pass");
  EXPECT_EQ(doc["rows"][0]["secs"], 2);
  // Unasked questions still get a row each, with a null verdict and 0 seconds, so a reader of the
  // document finds all twelve dimensions.
  for (size_t i = 1; i < 12; ++i) {
    const std::string dim = doc["rows"][i]["dimension"];
    EXPECT_EQ(doc["rows"][i], (Json{{"dimension", dim},
                                    {"verdict", nullptr},
                                    {"reason", "budget exhausted: 2s of 1s before " + dim + "; likely model lane slow or provider wait"},
                                    {"secs", 0}}));
  }
  // The second question was never started, so no progress line may announce it.
  EXPECT_EQ(r.err.find("2/12"), std::string::npos);
  EXPECT_EQ(t::read_file(here.repo / "plan.md"),
            "---\ntitle: My plan\nstatus: draft   # odd spacing kept\njudge: \"timed out (budget exhausted: 2s of 1s before "
            "deletable; likely model lane slow or provider wait)\"\n---\nbody\n  with lines\n");

  // A later run that finishes takes the stamp away again, every other byte as it was.
  Verb again;
  EXPECT_EQ(again.run({"--plan", "plan.md"}).code, 0);
  EXPECT_EQ(t::read_file(here.repo / "plan.md"), plan);
}

TEST(JudgeVerb, ReaderTimeOutStopsTheRun) {
  InRepo here;
  t::write_file(here.repo / "plan.md", "no front matter\n");
  Verb v;
  v.s.answers.emplace("blueprint-judge-deletable",
                      JudgeSpawnOutput{"", 124, "reader timed out after 240s: model lane slow or provider wait"});
  // surface_fit passes first, and then deletable times out. That ends the run at once, although
  // the clock has not moved and 600 seconds remain: the next row says 0s of 600s.
  const auto r = v.run({"--plan", "plan.md"});
  EXPECT_EQ(r.code, 3);
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(v.s.names.size(), 2u);
  const std::string reason = "judge spawn rc=124: reader timed out after 240s: model lane slow or provider wait";
  EXPECT_EQ(doc["rows"][1]["reason"], reason);
  EXPECT_EQ(doc["rows"][2]["reason"], "budget exhausted: 0s of 600s before duplication; likely model lane slow or provider wait");
  // The plan had no front matter, so a block is created to hold the stamp. Its reason is the one
  // of the time-out itself, not the budget text of the later rows.
  EXPECT_EQ(t::read_file(here.repo / "plan.md"), "---\njudge: \"timed out (" + reason + ")\"\n---\nno front matter\n");
}

TEST(JudgeVerb, FinishedRunLeavesAPlanWithoutStampUntouched) {
  InRepo here;
  t::write_file(here.repo / "plan.md", "---\ntitle: x\n---\nbody\n");
  struct stat before {};
  ASSERT_EQ(::stat((here.repo / "plan.md").c_str(), &before), 0);
  Verb v;
  EXPECT_EQ(v.run({"--plan", "plan.md"}).code, 0);
  struct stat after {};
  ASSERT_EQ(::stat((here.repo / "plan.md").c_str(), &after), 0);
  // Equal inode numbers show that the file was not replaced. Comparing the text alone would miss a
  // rewrite with the same content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(t::read_file(here.repo / "plan.md"), "---\ntitle: x\n---\nbody\n");
}

TEST(JudgeVerb, LabelsWinOverPlan) {
  InRepo here;
  t::write_file(here.repo / "labels.yaml", "plan: a\n");
  Verb v;
  // The missing plan is never reported, because labels take precedence over it. A --split without
  // a value at the end is accepted.
  const auto r = v.run({"--plan", "missing.md", "--labels", "labels.yaml", "--split"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"error\":\"labels.yaml did not parse to a list\"}\n");
}

TEST(JudgeLenses, TitlesDroppedAndGapsLeft) {
  const fs::path repo = make_repo();
  const fs::path dir = repo / "skills/blueprint/lenses/judge";
  // The title goes, and the blanks around the rest are trimmed.
  t::write_file(dir / "preamble.md", "# Preamble\n\n  Be fair.  \n");
  t::write_file(dir / "persona.md", "plain text\n");
  // An empty file and a file with a title alone both load as empty lenses, which judge_plan later
  // refuses. A dimension without a file has no entry at all.
  t::write_file(dir / "deletable.md", "");
  t::write_file(dir / "epic_fit.md", "# only a title");
  const auto l = load_lenses(repo);
  EXPECT_EQ(l.preamble, "Be fair.");
  EXPECT_EQ(l.lenses.at("persona"), "plain text");
  EXPECT_EQ(l.lenses.at("deletable"), "");
  EXPECT_EQ(l.lenses.at("epic_fit"), "");
  EXPECT_FALSE(l.lenses.contains("code_truth"));
  // A title needs a blank after the hash sign, so this line is kept as text.
  EXPECT_EQ(drop_title("#no space\n"), "#no space");
  EXPECT_EQ(node_text_of(Json{{"title", ""}, {"details", "d"}}), "d");
  // This repository has no lens directory, so the loader looks to the plugin; the check relies on
  // the test environment offering no lenses there either.
  const auto none = load_lenses(make_repo("bare"));
  EXPECT_TRUE(none.lenses.empty());
}

}  // namespace
}  // namespace jiv::blueprint_judge
