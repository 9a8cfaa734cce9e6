/*
 * Drives the visual-approval gate and its helpers over real files in a temporary tree. The path,
 * PR-name and rationale matchers run over plain values; the rest plant vault pages, screenshots,
 * journal rows and a node, then compare the outcome. In the fixture GitHub and the decision list
 * are lambdas that read fixture fields when called, so a test changes a field and asks the gate
 * again. Page filing instead runs a shell script found through `JIV_BIN`, which leaves its
 * arguments and page on disk for later checks. Many tests build on state left by their earlier
 * lines, so the order of steps inside them matters.
 */
#include "merge/visual/visual.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "needs/escalation/escalation.h"
#include "os/env/env.h"

namespace jiv::merge_visual {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using authorized_merge::Blocker;
using authorized_merge::Probes;
using json_text::Json;

TEST(PaintMatch, DirectoriesPathsAndFileNames) {
  struct Case {
    std::vector<std::string> patterns;
    const char* path;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{" ui/** "}, "ui/a/b.css", true},
      {{"ui/**"}, "ui", true},
      {{"ui//**"}, "ui/x", true},
      {{"ui//**"}, "ui", true},
      {{"ui/**"}, "uix/a.css", false},
      {{"ui/**"}, "src/ui/a.css", false},
      {{"src/app.css"}, "src/app.css", true},
      {{"src/app.css"}, "lib/src/app.css", false},
      {{"theme.css"}, "a/b/theme.css", true},
      {{"theme.css"}, "theme.css", true},
      {{"theme.css"}, "a/Theme.css", false},
      {{"*.css"}, "a/b.css", false},
      {{"*.css"}, "a/*.css", true},
      {{"UI/**"}, "ui/a", false},
      {{}, "ui/a", false},
      {{"docs/x.md", "ui/**"}, "ui/a", true},
  };
  // The failure text names just the last pattern, and the empty list needs its own branch because
  // back() on an empty vector is undefined.
  for (const auto& c : cases)
    EXPECT_EQ(path_matches_paint(c.path, c.patterns), c.matches)
        << c.path << " against " << (c.patterns.empty() ? std::string("nothing") : c.patterns.back());
}

// "PR #12" is tried with 1, 12 and 123 to show that neither a prefix nor an extension of the
// number counts. "SPR 42 then pr 42" shows that a rejected occurrence does not end the search, and
// "PR 42x" that only a digit after the number spoils it.
TEST(NamingAPr, OnlyTheWholeNumberAfterAFreeStandingPr) {
  struct Case {
    const char* text;
    std::uint64_t pr;
    bool names;
  };
  const std::vector<Case> cases = {
      {"PR #42", 42, true},  {"pr-42", 42, true},         {"PR: 42", 42, true},   {"pr42", 42, true},
      {"see (Pr / #42)", 42, true}, {"PR 420", 42, false}, {"SPR 42", 42, false}, {"my_pr 42", 42, false},
      {"PR #12", 1, false},  {"PR #12", 123, false},      {"PR #12", 12, true},   {"SPR 42 then pr 42", 42, true},
      {"PR 42x", 42, true},  {"pr", 42, false},           {"P", 1, false},        {"2PR 42", 42, false},
      {"PR. 42", 42, false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_names_pr(c.text, c.pr), c.names) << c.text << " / " << c.pr;
}

// The phrase must appear contiguous, in any letter case, and under the `rationale` key. A
// rationale that is not a string counts as no attestation instead of raising an error.
TEST(ChatAttestation, TheRationaleSaysTheUserApprovedInChat) {
  EXPECT_TRUE(row_is_chat_attested(Json{{"rationale", "User In Chat: ship it"}}));
  EXPECT_FALSE(row_is_chat_attested(Json{{"rationale", "the user said so in a chat"}}));
  EXPECT_FALSE(row_is_chat_attested(Json{{"rationale", 7}}));
  EXPECT_FALSE(row_is_chat_attested(Json{{"decision", "user in chat"}}));
}

// The repository the gate reads, with its vault folders where the pages and
// shots of a plain directory lie, and a `jiv` stand-in for the page filing
// that logs its arguments, its directory and the page it was handed.
struct Visual : ::testing::Test {
  fs::path repo = t::tree() / "repo", jiv_dir = t::tree() / "jiv", tmp = t::tree() / "tmp";
  // Held for the life of the fixture so that the script and the temporary directory stay in force
  // through the whole test body.
  std::optional<t::EnvScope> env;
  // The argument lists of the GitHub calls, kept so that a test can prove none was made.
  std::vector<std::vector<std::string>> gh_calls;
  // What the GitHub call prints, one changed path per line; an empty optional makes the call
  // report failure.
  std::optional<std::string> files = std::string("ui/a.css\nsrc/main.cpp\n");
  // The raw reply of the decision listing, held as text so that a test can also supply malformed
  // JSON.
  std::string decisions = R"({"decisions":[]})";
  int decision_reads = 0;
  // Forty hex digits; the first eight, abcdef12, are the short head seen in subjects and staged
  // file names.
  static constexpr const char* kHead = "abcdef1234567890abcdef1234567890abcdef12";

  void SetUp() override {
    fs::create_directories(repo);
    fs::create_directories(tmp);
    fs::create_directories(jiv_dir);
    // The script writes one argument per line and overwrites the record of the previous call. It
    // copies the page before it looks at the control files, so the page is captured even when the
    // run is told to fail. A `stderr` file is echoed, a `kill` file makes the script die by signal
    // with no exit code, and an `exit` file sets the code, 0 when absent.
    t::write_file(jiv_dir / "jiv",
                  "#!/bin/sh\nd='" + jiv_dir.string() +
                      "'\nprintf '%s\\n' \"$@\" > \"$d/args\"\npwd > \"$d/cwd\"\n"
                      "while [ $# -gt 0 ]; do [ \"$1\" = --question-file ] && cp \"$2\" \"$d/page\"; shift; done\n"
                      "[ -f \"$d/stderr\" ] && cat \"$d/stderr\" >&2\n[ -f \"$d/kill\" ] && kill -9 $$\n"
                      "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n");
    // The script has to be executable, or the filing could not start it.
    fs::permissions(jiv_dir / "jiv", fs::perms::owner_all);
    env.emplace(std::map<std::string, std::optional<std::string>>{{"JIV_BIN", (jiv_dir / "jiv").string()},
                                                                   {"TMPDIR", tmp.string()}});
    paint("[merge]\nvisual_paint_paths = [\"ui/**\"]\n");
  }

  // An empty string removes the file, so the case covered is a missing configuration rather than
  // an empty one.
  void paint(const std::string& config) {
    if (config.empty())
      fs::remove(repo / ".jiv/config.toml");
    else
      t::write_file(repo / ".jiv/config.toml", config);
  }
  static std::optional<fs::path> home() {
    if (auto h = env::var("HOME")) return fs::path(*h);
    return std::nullopt;
  }
  fs::path vault(const char* sub) const { return escalation::vault_dir_with_home(repo, home(), sub); }
  // The question journal lies in the parent of the agents home, not inside it, while the agents
  // journal comes from the home itself.
  static fs::path answers() { return paths::AgentsHome::from_env().path().parent_path() / "questions.jsonl"; }
  static fs::path agents_journal() { return paths::AgentsHome::from_env().events_jsonl(); }
  // The gate finds the node through its `pr_number`, so a node meant for `gate()` has to carry 12.
  static void bind(Json node) { graph_test::seed_at(org_board::scope::graph_json_path(), {std::move(node)}); }

  // Both lambdas capture the fixture and read its fields at call time, so the probes must not
  // outlive it and a changed field takes effect on the next call.
  Probes probes() {
    Probes p;
    p.run_gh = [this](const fs::path&, const std::vector<std::string>& args)
        -> Result<authorized_merge::GhRun, std::string> {
      gh_calls.push_back(args);
      // The call itself succeeds but its result is marked unsuccessful, as when the command ran
      // and GitHub answered with an error.
      if (!files) return authorized_merge::GhRun{false, "HTTP 502"};
      return authorized_merge::GhRun{true, *files};
    };
    p.jiv_shell = [this](const fs::path&, const std::vector<std::string>& args)
        -> Result<authorized_merge::ShellRun, std::string> {
      // Pins the exact query. It asks for all states, so superseded rows can come back and the
      // gate has to filter on `lifecycle` itself.
      EXPECT_EQ(args, (std::vector<std::string>{"backlog", "decisions", "--lane", "coord", "--state", "all", "--limit",
                                                "200", "--json"}));
      ++decision_reads;
      return authorized_merge::ShellRun{decisions, "", 0};
    };
    return p;
  }
  // Builds fresh probes on each call, while the counters and files persist in the fixture across
  // calls.
  std::optional<Blocker> gate(const std::string& head = kHead) {
    return visual_approval_blocker(probes(), repo, 12, head);
  }

  // The common start of a held detail. It lists only the painted path, leaving out src/main.cpp,
  // and spells the head in full; the tests append the suffix that explains the node, shots or
  // filing.
  static std::string message(const std::string& head = kHead) {
    return "PR 12 touches the paint surface the config lists (ui/a.css); the user's look is the only clear: an answered "
           "question page naming the PR, or a role-recorded decision whose rationale attests the chat and whose text "
           "names the PR and its head sha (`jiv backlog decide <node> 'Approved: PR 12 at " +
           head +
           "' --authority role --rationale 'user in chat: <the user's words>'`). Ask via `jiv inbox outstanding ask`, "
           "then the user answers the page or the lead records the chat approval.";
  }
  static constexpr const char* kNoNode =
      "; no node is bound to this PR (by pr_number), so the page has no shots key: bind the node, then re-read status";
};

TEST_F(Visual, ThePaintSurfaceHoldsUntilTheFilesAreReadAndWithoutANodeSaysSo) {
  paint("");
  EXPECT_EQ(gate(), std::nullopt);
  EXPECT_TRUE(gh_calls.empty()) << "no paint configured reads nothing from GitHub";

  // A single string is accepted in place of an array: the same setting gives the unknown blocker,
  // the pass and the hold below.
  paint("[merge]\nvisual_paint_paths = \"ui/**\"\n");
  // An unreadable file list must not pass for one without paint, so it blocks under a name of its
  // own.
  files.reset();
  EXPECT_EQ(gate(), Blocker::unknown("visual_paint_paths_unknown",
                                     "PR 12: the changed-file list was unreadable, so the visual-approval gate cannot "
                                     "answer"));
  files = "src/main.cpp\nREADME.md\n";
  EXPECT_EQ(gate(), std::nullopt) << "nothing painted";

  files = "ui/a.css\nsrc/main.cpp\n";
  EXPECT_EQ(gate(), Blocker::held("visual_approval", message() + kNoNode));
  // One read over all the gate calls so far: the earlier ones returned before decisions were
  // consulted.
  EXPECT_EQ(decision_reads, 1);
  EXPECT_FALSE(fs::exists(jiv_dir / "args")) << "no page is filed without a node";

  // The files are the ones that were held just above, so the tag alone accounts for the pass.
  bind(Json{{"id", "n-1"}, {"title", "T"}, {"pr_number", 12}, {"tags", Json::array({"main-repair"})}});
  EXPECT_EQ(gate(), std::nullopt) << "a repair of main is exempt";
}

TEST_F(Visual, ABoundNodeWithoutShotsFilesNoPageAndAnEmptyHeadReadsNoDecisions) {
  bind(Json{{"id", "n-1"}, {"title", "T"}, {"pr_number", 12}, {"tags", Json::array({"ui"})}});
  const std::string no_shots =
      "; no shots at internal/jiv/mux/n-1-*.png: capture them first, then re-read status - the gate files no empty "
      "page";
  EXPECT_EQ(gate(), Blocker::held("visual_approval", message() + no_shots));
  EXPECT_EQ(decision_reads, 1);
  // An empty string is contained in any text, so with an empty head no decision could be tied to a
  // commit; the gate stays held without asking.
  EXPECT_EQ(gate(""), Blocker::held("visual_approval", message("") + no_shots));
  EXPECT_EQ(decision_reads, 1) << "an empty head reads no decisions";
  EXPECT_FALSE(fs::exists(jiv_dir / "args"));
}

TEST_F(Visual, AnAnsweredPageClearsOnlyWithTheMuxsStandingAnswerForIt) {
  // Uses the stem both as the file name and as the question id, so these pages meet the rule that
  // the name carries the id.
  auto page = [&](const fs::path& dir, const std::string& stem, const std::string& status, const std::string& body) {
    t::write_file(dir / (stem + ".md"), "---\nquestion_id: " + stem + "\nstatus: " + status + "\n---\n" + body + "\n");
  };
  // Appends, so rows for one question accumulate in the order they are written.
  auto answer = [&](const std::string& item, const std::string& by, bool superseded) {
    std::ofstream(answers(), std::ios::app) << Json{{"ts", "2026-01-01T00:00:00Z"},
                                                    {"type", "attention_answer"},
                                                    {"source", "daemon"},
                                                    {"data",
                                                     {{"item_id", item}, {"attested_by", by}, {"superseded", superseded}}}}
                                                   .dump()
                                            << "\n";
  };
  // An output stream does not create missing directories, and its failed open would drop the rows
  // without a word.
  fs::create_directories(answers().parent_path());
  page(vault("questions"), "q-edit", "answered", "May PR #12 merge?");
  page(vault("questions"), "q-pending", "pending", "May PR #12 merge?");
  page(vault("questions") / "done", "q-other", "answered", "May PR #123 merge?");
  // A valid mux answer, but its page is still pending. The same row is what the q-stolen page
  // below tries to borrow by claiming this id.
  answer("q-pending", "mux", false);
  answer("q-other", "mux", false);
  // The two rows for q-edit each lack one half: the first stands but came from a file edit, the
  // second came from the mux but is superseded. They must not add up to one good answer.
  answer("q-edit", "file:q-edit", false);
  answer("q-edit", "mux", true);
  EXPECT_FALSE(answered_question_names_pr(repo, 12)) << "an edited status, a pending page, another PR";
  EXPECT_TRUE(gate().has_value());
  EXPECT_TRUE(answered_question_names_pr(repo, 123)) << "a page in done answered through the mux";
  // 1 is a prefix of both 12 and 123, so a loose number match would show here.
  EXPECT_FALSE(answered_question_names_pr(repo, 1));

  // The id sits in the middle of this file name, between a date and a slug, and that is enough for
  // the name to carry it.
  t::write_file(vault("questions") / "done" / "2026-01-02-q-mux-may-it-merge-n-1.md",
                "---\nquestion_id: q-mux\nstatus: answered\n---\nMay PR #12 merge?\n");
  t::write_file(vault("questions") / "q-broken.md", "---\nstatus: answered\n---\nPR #12\n");
  answer("q-broken", "mux", false);
  // A page claiming the id of a question the operator answered about something else.
  t::write_file(vault("questions") / "2026-01-03-q-stolen-n-1.md",
                "---\nquestion_id: q-pending\nstatus: answered\n---\nMay PR #12 merge?\n");
  EXPECT_FALSE(answered_question_names_pr(repo, 12))
      << "no answer row for the page yet; a page without its id; an id its name does not carry";
  // Adding this row is the only change since the last check, so the standing mux answer is what
  // turns the result.
  answer("q-mux", "mux", false);
  EXPECT_TRUE(answered_question_names_pr(repo, 12));
  const int before = decision_reads;
  EXPECT_EQ(gate(), std::nullopt);
  EXPECT_EQ(decision_reads, before) << "a cleared gate reads no decisions";
}

TEST_F(Visual, AChatAttestedRoleDecisionClearsOnlyWhenTheOperatorsTurnWroteIt) {
  // 2027-01-15T08:00:00Z in milliseconds, the stamp of every decision below.
  constexpr std::int64_t kAt = 1'800'000'000'000;
  // Every prompt row gets the same `ts` and only `submit_ms` varies, so the ten-minute window is
  // shown to be measured on `submit_ms`.
  auto submit = [&](const std::string& session, std::int64_t at) {
    std::ofstream(agents_journal(), std::ios::app)
        << R"({"ts":"2027-01-15T08:00:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s1","pane":"%3","via":"pane","resolution":"ok","harness_session":")"
        << session << R"(","submit_ms":)" << at << "}}\n";
  };
  fs::create_directories(agents_journal().parent_path());
  // Five minutes is 300,000 ms, inside the window of 600,000 ms; the eleven minutes of the next
  // row are 660,000 ms, outside it.
  submit("ses_lead", kAt - 5 * 60'000);
  submit("ses_old", kAt - 11 * 60'000);
  // Starts from a row that clears and applies one patch, so each case differs from a good decision
  // in a known way. In a JSON merge patch a null deletes the key: a null `trace` removes the whole
  // object, and a null `actor_session` leaves a trace holding only `trace_id`.
  auto row = [&](const Json& patch) {
    Json r{{"decision_id", "d-1"},
           {"ts", "2027-01-15T08:00:00Z"},
           {"authority_source", "role"},
           {"lifecycle", "unscoped"},
           {"decision", std::string("Approved: PR 12 at ") + kHead},
           {"rationale", "user in chat: looks right"},
           {"trace", {{"actor_session", "ses_lead"}}}};
    r.merge_patch(patch);
    return r;
  };
  struct Case {
    const char* name;
    Json row;
    bool clears;
  };
  // The head may stand in the decision or in the rationale, but must be complete: the short form
  // abcdef12 does not clear. Operator authority does not clear either, since the gate asks for a
  // role decision.
  const std::vector<Case> cases = {
      {"attended, live", row(Json{{"lifecycle", "live"}}), true},
      {"attended, unscoped", row(Json::object()), true},
      {"operator authority", row(Json{{"authority_source", "operator"}}), false},
      {"superseded", row(Json{{"lifecycle", "superseded"}}), false},
      {"no chat attestation", row(Json{{"rationale", "lead saw it"}}), false},
      {"the head only in the rationale",
       row(Json{{"decision", "Approved: PR 12"}, {"rationale", std::string("user in chat at ") + kHead}}), true},
      {"another head", row(Json{{"decision", "Approved: PR 12 at abcdef12"}}), false},
      {"another PR", row(Json{{"decision", std::string("Approved: PR 123 at ") + kHead}}), false},
      {"no trace names a session", row(Json{{"trace", nullptr}}), false},
      {"a trace without a session", row(Json{{"trace", {{"actor_session", nullptr}, {"trace_id", "t"}}}}), false},
      {"the operator prompted another session", row(Json{{"trace", {{"actor_session", "ses_other"}}}}), false},
      {"the prompt 11 minutes before", row(Json{{"trace", {{"actor_session", "ses_old"}}}}), false},
  };
  for (const auto& c : cases) {
    // The row under test comes second, after one with only an id, so a row missing its fields must
    // be passed over without ending the search.
    decisions = Json{{"decisions", Json::array({Json{{"decision_id", "d-0"}}, c.row})}}.dump();
    EXPECT_EQ(!gate().has_value(), c.clears) << c.name;
  }
  // Text that is no JSON, a `decisions` value that is no array and a top level that is no object
  // all leave the gate held.
  for (const char* reply : {"not json", R"({"decisions":{}})", "[]"}) {
    decisions = reply;
    EXPECT_TRUE(gate().has_value()) << reply;
  }
}

// Top-level files match by bare prefix, so key n-1 also picks up n-12.png, while the shots folder
// must match exactly and n-12-shots stays out. In byte order "-" comes before "." and "." before
// "2", which puts n-1-shots/b.png ahead of n-1.png and n-12.png last.
TEST(MuxShots, TheNodesCapturesInByteOrderWithItsShotsFolder) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  EXPECT_TRUE(mux_shots(repo, std::nullopt, "n-1").empty()) << "no mux folder";
  const fs::path mux = escalation::vault_dir_with_home(repo, std::nullopt, "mux");
  for (const char* f : {"n-1.png", "n-1-a.PNG", "N-1.png", "n-12.png", "n-1.txt", "x-n-1.png", "n-1-shots/b.png",
                        "n-1-shots/a.PNG", "n-1-shots/c.txt", "n-12-shots/z.png"})
    t::write_file(mux / f, "png");
  EXPECT_EQ(mux_shots(repo, std::nullopt, "n-1"),
            (std::vector<std::string>{"n-1-a.PNG", "n-1-shots/a.PNG", "n-1-shots/b.png", "n-1.png", "n-12.png"}));
  EXPECT_EQ(mux_shots(repo, std::nullopt, "n-12"), (std::vector<std::string>{"n-12-shots/z.png", "n-12.png"}));
}

TEST_F(Visual, ShotsFileThePageOncePerHeadWithTheirEmbeds) {
  bind(Json{{"id", "n-1"}, {"title", "T"}, {"pr_number", 12}});
  // Written out of order on purpose: the page further down must embed them as a, b, c.
  for (const char* f : {"n-1-c.png", "n-1-a.png", "n-1-b.png"}) t::write_file(vault("mux") / f, "png");
  auto held = gate();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->detail, message() + "; question page filed (subject: visual approval PR 12 at abcdef12)");
  // The staged name is built from the PR, the short head and the process id; the gate runs inside
  // this test process, so the id can be computed here.
  const std::string staged = (tmp / ("jiv-visual-ask-12-abcdef12-" + std::to_string(::getpid()) + ".md")).string();
  EXPECT_EQ(t::read_file(jiv_dir / "args"), "inbox\noutstanding\nask\n--question-file\n" + staged +
                                                "\n--node\nn-1\n--subject\nvisual approval PR 12 at abcdef12\n");
  std::string cwd = t::read_file(jiv_dir / "cwd");
  if (!cwd.empty()) cwd.pop_back();
  // Both sides are canonicalised because `pwd` may print a path with symbolic links resolved.
  EXPECT_EQ(fs::canonical(cwd), fs::canonical(repo));
  // The question line uses the short head, but the blocked section holds the full one, which is
  // what a later filing searches for to recognise the page.
  const std::string want =
      "---\nrecommend: 1\nwhy_user: taste - whether the paint looks right is the user's call\n---\n\n"
      "May PR 12 merge as painted? (n-1 at abcdef12)\n\n## Blocked because\n"
      "The visual-approval gate holds PR 12 at head " +
      std::string(kHead) +
      ": its diff touches the paint surface the config lists (ui/a.css). The user's look is the only clear.\n\n"
      "## Options\n"
      "1. Merge as painted. What happens next: the answered page or a role decision clears the gate and the PR merges\n"
      "![[n-1-a.png]]\n![[n-1-b.png]]\n![[n-1-c.png]]\n"
      "2. Hold for changes. What happens next: say what to change; the worker reshoots and the PR re-asks at its new "
      "head\n\n## Why these options\n"
      "Option 1 ships exactly the paint in the embedded shots. Option 2 keeps the surface unchanged until you name the "
      "change.\n\n## Recommendation\n"
      "1, because the embedded shots show this head's own paint; the diff is already review-green and CI-green.\n\n"
      "## Not thought through\n"
      "Whether the embedded shots cover every surface PR 12 paints: they are the mux captures named "
      "internal/jiv/mux/n-1-*.png.\n\n## Reversible\nyes\n\n## Meanwhile\n"
      "The PR stays held and green; this page files once per head.\n";
  // This is the copy the script took while it ran; the next check reads the staged original after
  // the filing returned.
  EXPECT_EQ(t::read_file(jiv_dir / "page"), want);
  EXPECT_EQ(t::read_file(staged), want) << "the staged page stays";
  // Readable and writable by the owner alone, which matters in a temporary directory that other
  // accounts may share.
  EXPECT_EQ(t::mode_of(staged) & 0777, 0600u);
}

TEST_F(Visual, AnEarlierPageAtThisHeadStopsTheFilingAndEveryFailureIsItsOwnSuffix) {
  const std::vector<std::string> shots = {"n-1.png"};
  auto file = [&] { return file_visual_question(repo, 12, kHead, "abcdef12", "n-1", "ui/a.css", shots); };
  auto page = [&](const fs::path& path, const std::string& body) {
    t::write_file(path, "---\nquestion_id: " + path.stem().string() + "\nstatus: open\n---\n" + body + "\n");
  };
  // One page has the right PR with an old head, the other the right head with another PR; both
  // must be in the same page to stop a filing.
  page(vault("questions") / "done" / "q-old.md", "PR 12 at 0123456789012345678901234567890123456789");
  page(vault("questions") / "q-other.md", std::string("PR 13 at ") + kHead);
  EXPECT_EQ(file(), "; question page filed (subject: visual approval PR 12 at abcdef12)")
      << "an older head and another PR stop nothing";

  t::write_file(jiv_dir / "exit", "2");
  // The last line that is not blank is the one quoted in the message, so neither the first line
  // nor the trailing empty one appears.
  t::write_file(jiv_dir / "stderr", "jiv: first\njiv: the vault is locked\n\n");
  // Stops after the short head because the rest of the name depends on the process id and on which
  // staged names are already taken.
  const std::string staged_prefix = (tmp / "jiv-visual-ask-12-abcdef12-").string();
  auto failed = file();
  EXPECT_TRUE(failed.starts_with("; the question page could not be filed (ask exited Some(2): jiv: the vault is "
                                 "locked); file it by hand: jiv inbox outstanding ask --question-file " +
                                 staged_prefix))
      << failed;
  EXPECT_TRUE(failed.ends_with(".md --node n-1")) << failed;

  // With nothing on stderr the message must close its parenthesis straight after the status,
  // without a colon.
  fs::remove(jiv_dir / "stderr");
  t::write_file(jiv_dir / "kill", "");
  auto killed = file();
  EXPECT_TRUE(killed.starts_with("; the question page could not be filed (ask exited None); file it by hand: "))
      << killed;

  // Both control files go away so that the next two failures come only from the changed
  // environment.
  fs::remove(jiv_dir / "kill");
  fs::remove(jiv_dir / "exit");
  {
    // A program that cannot be started has no exit status, so the wording differs from that of a
    // run that failed.
    t::EnvScope missing({{"JIV_BIN", (t::tree() / "no-such-jiv").string()}});
    auto out = file();
    EXPECT_TRUE(out.starts_with("; the question page could not be filed: ")) << out;
  }
  {
    // Staging comes before the program is run, so a missing temporary directory gets a suffix of
    // its own.
    t::EnvScope nowhere({{"TMPDIR", (t::tree() / "no-such-tmp").string()}});
    auto out = file();
    EXPECT_TRUE(out.starts_with("; the question could not be staged: ")) << out;
  }

  // Comes last because this page would have stopped each filing above. It also shows that a page
  // in `done` counts and that the PR may be written "pr-12".
  page(vault("questions") / "done" / "q-now.md", std::string("pr-12 at ") + kHead);
  EXPECT_EQ(file(), "; the question page for PR 12 at abcdef12 is already filed");
}

// The staged name is predictable, so something may already lie there. The filing must pick another
// name, neither following the link nor replacing it, and still succeed.
TEST_F(Visual, ALinkPlantedAtTheStagedNameIsNeverWrittenThrough) {
  const fs::path target = t::tree() / "victim.txt";
  t::write_file(target, "keep");
  const fs::path planted = tmp / ("jiv-visual-ask-12-abcdef12-" + std::to_string(::getpid()) + ".md");
  fs::create_symlink(target, planted);
  auto out = file_visual_question(repo, 12, kHead, "abcdef12", "n-1", "ui/a.css", {"n-1.png"});
  EXPECT_EQ(out, "; question page filed (subject: visual approval PR 12 at abcdef12)");
  EXPECT_EQ(t::read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(planted));
  std::vector<std::string> args;
  std::istringstream in(t::read_file(jiv_dir / "args"));
  for (std::string l; std::getline(in, l);) args.push_back(l);
  // Has to stop the test on a mismatch, since the staged path is taken from index 4 below.
  ASSERT_EQ(args.size(), 9u);
  const fs::path staged = args[4];
  EXPECT_NE(staged, planted);
  // The fallback name keeps the predictable stem and adds "-" with a further part.
  EXPECT_TRUE(staged.filename().string().starts_with(planted.stem().string() + "-")) << staged;
  EXPECT_NE(t::read_file(staged).find("May PR 12 merge as painted?"), std::string::npos);
}

}  // namespace
}  // namespace jiv::merge_visual
