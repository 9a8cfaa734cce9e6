/*
 * Runs the door that records a ruling, and the history request that reads rulings back, end to end
 * against journals in a temporary tree. DoorStores points the environment at that tree, seeds the
 * index and runs the door from the project directory. The captured helper turns a call into its
 * exit code and both output streams, which the tests check against the expected text, and refusal
 * tests also check that no journal appeared. HistoryRows wraps the same stores for the history
 * requests. Environment, working directory and captured streams belong to the whole process, so a
 * DoorStores must be alive before the door is called.
 */
#include "plans/law_match/record_door.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "journal/event_store/append.h"
#include "journal/event_store/journal_text.h"
#include "plans/law_match/testing/under_harness.h"

namespace jiv::law_match {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The two callers differ in more than rank: the operator carries an attested_by, the agent none,
// which is why the agent's row is later checked to lack that key.
const Provenance kOperatorCaller{"operator", "operator", std::string("operator"), std::nullopt};
const Provenance kAgentCaller{"chat_attested", "ab12cd34", std::nullopt, std::nullopt};

struct DoorRan {
  int code;
  std::string out, err;
};

// Capture replaces the process's own stdout and stderr, and GoogleTest allows one capture of each
// stream at a time, so `f` must not call captured itself. Both captures have to be read back
// afterwards, because reading is what ends them.
template <typename F>
DoorRan captured(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// The stores of one test under its temporary tree; the project "app" is the
// working directory the door runs in.
struct DoorStores {
  // As a member initializer this takes effect before the constructor body. A test that needs a
  // broken store declares a further EnvScope after its DoorStores, so that the later values hold.
  testing::EnvScope env{{{"JIV_HOME", (testing::tree() / "jh").string()},
                         {"JIV_STATE_DIR", (testing::tree() / "state").string()},
                         {"JIV_REPO_ROOT", (testing::tree() / "app").string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (testing::tree() / "global" / "settings.yaml").string()}}};
  // The settings tie the directory app to the project name "app", and that is where the scope
  // "project:app" in the rows comes from. Tests rewrite this file to rename the project or to
  // leave the door without one.
  DoorStores() {
    fs::create_directories(app());
    testing::write_file(testing::tree() / "global" / "settings.yaml",
                        "work:\n  projects:\n    app: {path: " + app().string() + "}\n");
  }
  static fs::path app() { return testing::tree() / "app"; }
  static fs::path index() { return testing::tree() / "jh" / "decisions.jsonl"; }
  static fs::path project() { return app() / ".jiv" / "events.jsonl"; }

  // Writes straight to the recall index and bypasses the door, so seeded rows meet none of its
  // checks and leave the project journal uncreated. The envelope takes its stamp from the row,
  // which lets a test place a law before or after the cut-over. A failed ASSERT here returns from
  // seed alone, not from the calling test.
  void seed(const std::vector<Json>& data, const std::string& type = "operator_decision") const {
    for (const Json& d : data)
      ASSERT_TRUE(event_store::append_envelope(
          index(),
          Json{{"ts", d.value("ts", "2026-09-01T00:00:00Z")}, {"type", type}, {"source", "target"}, {"data", d}}.dump()));
  }

  // Asks for rulings only, so a seeded retraction is not meant to add to the counts the tests
  // make.
  static std::vector<std::string> lines(const fs::path& journal) {
    std::vector<std::string> out;
    std::istringstream in(event_store::journal_text(journal, {"operator_decision"}));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
  // Needs at least one ruling in the index, since back() on an empty vector is undefined. Call it
  // after a run that recorded, or after seeding.
  static Json last_row() { return Json::parse(lines(index()).back())["data"]; }

  // Goes through run_record_as so that the caller is a parameter and does not depend on the
  // process that runs the tests.
  DoorRan set(const std::vector<std::string>& argv, const Provenance& caller, const std::string& in = "") const {
    // Its initializer reads the working directory at construction, so `back` must be declared
    // before the change below. The destructor runs after the return value is built, and also when
    // the call throws, so the next test starts where this one did.
    struct Back {
      fs::path saved = fs::current_path();
      ~Back() { fs::current_path(saved); }
    } back;
    fs::current_path(app());
    return captured([&] { return run_record_as(argv, in, caller); });
  }
};

// An empty scope leaves the key out altogether instead of storing an empty string, because a row
// without a scope is a case of its own in the supersession test.
Json law_of(const std::string& id, const std::string& subject, const std::string& authority = "operator",
            const std::string& scope = "project:app", const std::string& ts = "2026-09-01T00:00:00Z") {
  Json row{{"decision_id", id}, {"subject", subject}, {"decision", "rule " + id}, {"authority_source", authority},
           {"ts", ts}};
  if (!scope.empty()) row["scope"] = scope;
  return row;
}

// The whole of stderr for a refusal. Comparing for equality with it also proves that no other note
// was printed.
std::string refusal(const std::string& why) { return "jiv law: refused: " + why + ". Nothing was recorded.\n"; }

// A good ruling's arguments, with `extra` after them.
std::vector<std::string> good(const std::string& subject, std::vector<std::string> extra = {}) {
  // Carries no read, which is enough for the operator; agent tests add one through `extra`. The
  // flags come last, so a case can add options without disturbing the two positional arguments.
  std::vector<std::string> argv{subject, "Keep review rounds to two", "--rationale", "rounds past two add nothing"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

TEST(LawSet, TheCommandLineParses) {
  struct Case {
    std::vector<std::string> argv;
    RecordDoor want;
  };
  // Each expected door starts from the defaults and sets only the fields named. As the comparison
  // covers every field, a case also proves that the options it does not mention stayed absent.
  auto door = [](auto&& fill) {
    RecordDoor d;
    fill(d);
    return d;
  };
  // A valued option takes the next argument whatever it looks like, so "--rationale --global"
  // gives the rationale "--global" and leaves the flag false. The later of "--global" and
  // "--global=on" decides, and "on" does not count as true while "Yes" and "1" do. Repeated lists
  // add up, a repeated --supersedes keeps the last value, and "a,b" is still one entry here
  // because the commas are split later.
  const Case cases[] = {
      {{"s", "a=b"}, door([](RecordDoor& d) { d.subject = "s", d.decision = "a=b"; })},
      {{"s", "--rationale", "--global"}, door([](RecordDoor& d) { d.subject = "s", d.rationale = "--global"; })},
      {{"s", "--global=Yes"}, door([](RecordDoor& d) { d.subject = "s", d.global = true; })},
      {{"s", "--global", "--global=on"}, door([](RecordDoor& d) { d.subject = "s"; })},
      {{"s", "--global=1"}, door([](RecordDoor& d) { d.subject = "s", d.global = true; })},
      {{"-", "--paths", "a,b", "--paths=c"}, door([](RecordDoor& d) { d.subject = "-", d.paths = {"a,b", "c"}; })},
      {{"s", "--option", "x", "--option=y", "--read", "true", "--supersedes", "d-1", "--supersedes", "d-2"},
       door([](RecordDoor& d) {
         d.subject = "s", d.options = {"x", "y"}, d.reads = {"true"}, d.supersedes = "d-2";
       })},
      {{"s", "--decision-file", "-", "--graduation=enforced", "--graduation-ref", "file:a=b"}, door([](RecordDoor& d) {
         d.subject = "s", d.decision_file = "-", d.graduation = "enforced", d.graduation_ref = "file:a=b";
       })},
  };
  for (const auto& c : cases) {
    auto got = parse_set_door(c.argv);
    ASSERT_TRUE(got) << c.argv[0] << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.argv.back();
  }
  const std::string usage(kSetUsage);
  // An unknown option is named without its "=1". A lone "--global" shows that a flag is never
  // taken for the subject.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"s", "--rationale"}, "--rationale needs a value"},
      {{"s", "--bogus=1"}, "no such option: --bogus"},
      {{"a", "b", "c"}, "too many positional arguments"},
      {{}, "subject is required"},
      {{"--global"}, "subject is required"},
  };
  for (const auto& [argv, why] : bad) {
    auto got = parse_set_door(argv);
    ASSERT_FALSE(got) << why;
    EXPECT_EQ(got.error(), why + "\n" + usage);
  }
  DoorStores s;
  // Through the door the same error gains the command's name in front and a final line break, and
  // the code is 2 rather than the 3 of a refused ruling.
  auto ran = s.set({"s", "--bogus"}, kOperatorCaller);
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.err, "jiv inbox law set: no such option: --bogus\n" + usage + "\n");
}

TEST(LawSet, TheGraduationOfEachKind) {
  using O = std::optional<std::string>;
  struct Case {
    O kind, ref;
    std::string want;  // the object's dump, or the refusal
  };
  // Kind and reference are trimmed before they are compared, but the case of the kind and of the
  // prefix counts: "File:x" and "Enforced" are refused. A bare "file:" fails because nothing
  // follows the prefix. Node ids are lowered, so "NODE:AB-1F" is stored as "node:ab-1f", while
  // "ab-1g" fails on a letter that is not hex. No kind and no reference means guidance, but a
  // reference without a kind is refused, with no "(got ...)" since there is nothing to quote.
  const Case cases[] = {
      {{}, {}, R"({"kind":"guidance"})"},
      {" guidance ", {}, R"({"kind":"guidance"})"},
      {"guidance", "doc:x", "guidance takes no graduation reference"},
      {"enforced", " test:law_door ", R"({"kind":"enforced","artifact":"test:law_door"})"},
      {"enforced", "file:", "enforced graduation requires file:, test:, doc:, gate:, or default:"},
      {"enforced", "File:x", "enforced graduation requires file:, test:, doc:, gate:, or default:"},
      {"should-be-enforced-but-i-did-not", "NODE:AB-1F",
       R"({"kind":"should-be-enforced-but-i-did-not","follow_up":"node:ab-1f"})"},
      {"should-be-enforced-but-i-did-not", "node:ab-1g", "should-be-enforced-but-i-did-not requires node:<id>"},
      {"should-be-enforced-but-i-did-not", "node:1b-1f", "should-be-enforced-but-i-did-not requires node:<id>"},
      {{}, "file:x", "graduation must be enforced, guidance, or should-be-enforced-but-i-did-not"},
      {"Enforced", "file:x", "graduation must be enforced, guidance, or should-be-enforced-but-i-did-not (got Enforced)"},
  };
  for (const auto& c : cases) {
    auto got = validate_graduation(c.kind, c.ref);
    // Comparing the dump checks key order as well as values, because ordered_json keeps the order
    // of insertion.
    EXPECT_EQ(got ? got->dump() : got.error(), c.want) << c.kind.value_or("-") << " " << c.ref.value_or("-");
  }
  // A refused graduation is refused by the door before any write.
  DoorStores s;
  auto ran = s.set(good("review-rounds", {"--graduation", "bogus"}), kOperatorCaller);
  EXPECT_EQ(ran.code, 3);
  EXPECT_EQ(ran.err, refusal("graduation must be enforced, guidance, or should-be-enforced-but-i-did-not (got bogus)"));
  // The bad kind comes with an otherwise good ruling, so the missing journal shows that graduation
  // is checked ahead of the first write.
  EXPECT_FALSE(fs::exists(s.project()));
}

TEST(LawSet, ValidationAndScopeRefusalsComeFirst) {
  DoorStores s;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"x", "decide it", "--rationale", "r"},
       "subject and decision must be more than one character: a single letter is a placeholder, not law"},
      {{"pr-12", "Squash the branch", "--rationale", "r"},
       "a node or PR id is not a law subject. Law is found by topic: name the topic, for example review-rounds, and "
       "cite pr-12 in the decision text"},
      {{"merging", "Squash until merge", "--rationale", "r"}, "the statement is coordination, not durable law"},
      {{"merging", "Squash always", "--rationale", "  "}, "rationale is required for durable law"},
      {good("review-rounds", {"--supersedes", " d-0a1b2c3d"}), "supersedes must be a decision id"},
      {good("review-rounds", {"--paths", "src/**,a/../b"}),
       "not a repo-relative glob: a/../b (a law names repo paths: no leading /, no ..)"},
      {good("review-rounds", {"--global", "--paths", "/etc"}),
       "not a repo-relative glob: /etc (a law names repo paths: no leading /, no ..)"},
  };
  for (const auto& [argv, why] : cases) {
    auto ran = s.set(argv, kOperatorCaller);
    EXPECT_EQ(ran.code, 3) << why;
    EXPECT_EQ(ran.err, refusal(why));
  }
  // Outside every project, and not global: the resolver's reason is named.
  testing::write_file(testing::tree() / "global" / "settings.yaml", "work: {}\n");
  // The same arguments are accepted while the settings name a project, so the missing project
  // alone causes this refusal.
  auto ran = s.set(good("review-rounds"), kOperatorCaller);
  EXPECT_EQ(ran.code, 3);
  EXPECT_TRUE(ran.err.starts_with("jiv law: refused: no project stamps this law (no work.workspaces project names "))
      << ran.err;
  EXPECT_NE(ran.err.find("; pass --global to widen. Nothing was recorded.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.project()));
  // An unreadable decision file.
  auto missing = s.set({"review-rounds", "--decision-file", "nope.md", "--rationale", "r", "--global"}, kOperatorCaller);
  // The settings no longer name a project, so the run passes --global; without it the missing
  // scope could be the reason for the refusal instead of the file.
  EXPECT_EQ(missing.code, 3);
  EXPECT_TRUE(missing.err.starts_with("jiv law: refused: could not read nope.md (")) << missing.err;
}

TEST(LawSet, AnOperatorRowHasItsKeysInOrderInBothJournals) {
  DoorStores s;
  // Longer than the 2000 characters a row keeps, so that the cut shows in the stored decision.
  const std::string long_text(2500, 'x');
  auto ran = s.set({" review-rounds ", long_text, "--rationale", "  " + std::string(2100, 'r'), "--option", "one",
                    "--option", "two", "--graduation", "enforced", "--graduation-ref", "test:rounds", "--paths",
                    " src/**, docs/*.md", "--paths", "tests/", "--read", "exit 1"},
                   kOperatorCaller);
  ASSERT_EQ(ran.code, 0) << ran.err;
  ASSERT_EQ(s.lines(s.project()).size(), 1u);
  // Equality of the raw lines, not of parsed values: both journals must hold the same envelope
  // text, with the same id and stamp.
  EXPECT_EQ(s.lines(s.project()), s.lines(s.index()));
  const Json env = Json::parse(s.lines(s.index()).front());
  std::vector<std::string> keys;
  // Walking an ordered_json visits keys as they were written, so this vector is the order on disk.
  for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "type", "source", "data"}));
  const Json& row = env["data"];
  keys.clear();
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // No `reads` for the operator, though a read was given (and not run).
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "decision", "authority_source", "graduation", "subject",
                                            "options", "decided_by", "attested_by", "rationale", "scope", "paths"}));
  // Stdout holds the id and nothing else, so a script can take it whole; notes go to stderr.
  EXPECT_EQ(ran.out, row["decision_id"].get<std::string>() + "\n");
  EXPECT_TRUE(is_decision_id(row["decision_id"].get<std::string>()));
  EXPECT_EQ(row["decision"], std::string(2000, 'x'));
  // The limit counts the leading blanks: two spaces and 1998 letters make 2000. The rationale is
  // therefore cut without being trimmed, unlike the subject, which loses its blanks.
  EXPECT_EQ(row["rationale"], "  " + std::string(1998, 'r'));
  EXPECT_EQ(row["subject"], "review-rounds");
  EXPECT_EQ(row["scope"], "project:app");
  // The two --paths flags end in one flat list: the first is split at its comma and each piece
  // trimmed, then "tests/" from the second follows.
  EXPECT_EQ(row["paths"], (Json{"src/**", "docs/*.md", "tests/"}));
  // The braces build an object because each element is a pair that starts with a string; the list
  // of plain strings above builds an array.
  EXPECT_EQ(row["graduation"], (Json{{"kind", "enforced"}, {"artifact", "test:rounds"}}));
  // The graph store took it too: the history finds it by id.
  auto hist = captured([&] { return run_history({row["decision_id"].get<std::string>()}); });
  EXPECT_EQ(hist.code, 0) << hist.err;

  // A decision file wins over the positional text, kept untrimmed; "-" reads the request's stdin.
  testing::write_file(testing::tree() / "notes.md", "  from the file\n");
  ASSERT_EQ(s.set({"file-rule", "ignored", "--decision-file", (testing::tree() / "notes.md").string(), "--rationale",
                   "r", "--global"},
                  kOperatorCaller)
                .code,
            0);
  // The final line break of the file is part of the stored decision, so the text is neither
  // trimmed nor cut at the line end.
  EXPECT_EQ(s.last_row()["decision"], "  from the file\n");
  for (auto argv : {std::vector<std::string>{"stdin-rule", "ignored", "--decision-file", "-"},
                    std::vector<std::string>{"stdin-rule2", "--decision-file=-"}}) {
    // One run has a positional decision to override and the other has none. Both must store the
    // stdin text with its blanks, whichever way the flag is spelled.
    argv.insert(argv.end(), {"--rationale", "r", "--global"});
    ASSERT_EQ(s.set(argv, kOperatorCaller, " sent on stdin ").code, 0) << argv[0];
    EXPECT_EQ(s.last_row()["decision"], " sent on stdin ");
    EXPECT_EQ(s.last_row()["scope"], "global");
  }
}

TEST(LawSet, AnAgentNeedsReadsThatPassAndRecordsNoWaiver) {
  DoorStores s;
  // A ruling that claims something of the code must measure it.
  const std::vector<std::string> claim{"review-rounds", "Keep two rounds: no callers need more", "--rationale", "r"};
  auto none = s.set(claim, kAgentCaller);
  EXPECT_EQ(none.code, 3);
  std::vector<std::string> no_reads;
  // The expected sentence is taken from the evidence check itself, given decision and rationale
  // joined by a line break, so a change of its wording does not break this test. The runner passed
  // in is a stub, as there are no reads to run.
  auto sentence = evidence::check_ruling_evidence("Keep two rounds: no callers need more\nr", no_reads,
                                                  s.app(), [](auto, auto&) { return Err(std::string("unused")); });
  ASSERT_FALSE(sentence);
  EXPECT_EQ(none.err, refusal(sentence.error().message()));
  auto with = [&](const char* read) {
    auto argv = claim;
    argv.insert(argv.end(), {"--read", read});
    return argv;
  };
  // Attaching a read is not enough: one that exits 127 refuses the ruling, and the project journal
  // must still not exist.
  auto failing = s.set(with("exit 127"), kAgentCaller);
  EXPECT_EQ(failing.code, 3) << failing.err;
  EXPECT_FALSE(fs::exists(s.project()));

  auto ran = s.set(with("echo 2"), kAgentCaller);
  ASSERT_EQ(ran.code, 0) << ran.err;
  const Json row = s.last_row();
  EXPECT_EQ(row["authority_source"], "chat_attested");
  EXPECT_EQ(row["decided_by"], "ab12cd34");
  EXPECT_FALSE(row.contains("attested_by"));
  ASSERT_EQ(row["reads"].size(), 1u);
  // The row keeps the command of each read, so the evidence can be run again later.
  EXPECT_EQ(row["reads"][0]["cmd"], "echo 2");

  const std::string waiver_refusal =
      "is a review-coverage waiver subject: waiver evidence needs superuser authority";
  // The second subject shows that blanks are ignored in the match and that a suffix after a colon
  // still counts as a waiver. The refusal quotes the subject as typed, blanks included. The agent
  // attaches a passing read, so that the caller is the reason for the refusal, while the operator
  // records the same subject without one.
  for (const char* subject : {"review-coverage-waiver", " review-coverage-waiver:pr-12 "}) {
    auto agent = s.set(good(subject, {"--read", "echo 2"}), kAgentCaller);
    EXPECT_EQ(agent.code, 3) << subject;
    EXPECT_NE(agent.err.find("'" + std::string(subject) + "' " + waiver_refusal), std::string::npos) << agent.err;
    EXPECT_EQ(s.set(good(subject), kOperatorCaller).code, 0) << subject;
  }
  // The waiver match respects case, so a capital R makes this an ordinary subject. The
  // supersession search ignores case, however, and --global keeps this run out of the scope where
  // the operator has just recorded the lower-case subject, a law an agent may not replace.
  EXPECT_EQ(s.set(good("Review-coverage-waiver", {"--read", "echo 2", "--global"}), kAgentCaller).code, 0);
}

TEST(LawSet, SupersessionFindsTheOneLiveLawOrRefuses) {
  DoorStores s;
  // One live law under the subject in this scope, one in another scope, one made before the cut-over.
  s.seed({law_of("d-00000001", "Review-Rounds"), law_of("d-00000002", "review-rounds", "operator", "global"),
          law_of("d-00000003", "review-rounds", "operator", "project:app", "2026-01-01T00:00:00Z")});
  auto one = s.set(good("review-rounds"), kOperatorCaller);
  ASSERT_EQ(one.code, 0) << one.err;
  const std::string id = s.last_row()["decision_id"];
  // Only d-00000001 is left once the other scope and the older stamp are ruled out, and its
  // capitals do not stop the match. With exactly one candidate the door fills in supersedes by
  // itself and says so on stderr.
  EXPECT_EQ(s.last_row()["supersedes"], "d-00000001");
  EXPECT_NE(one.err.find("superseded d-00000001\n"), std::string::npos) << one.err;
  EXPECT_EQ(one.out, id + "\n");

  // Two live laws in one scope: a row without scope counts as "project:jiv".
  s.seed({law_of("d-00000004", "jiv-rule", "operator", ""), law_of("d-00000005", " JIV-RULE ", "operator", "")});
  // The working directory now belongs to a project named jiv, so a run without --global is stamped
  // "project:jiv" and meets the two rows that have no scope.
  testing::write_file(testing::tree() / "global" / "settings.yaml",
                      "work:\n  projects:\n    jiv: {path: " + s.app().string() + "}\n");
  auto two = s.set(good("jiv-rule"), kOperatorCaller);
  EXPECT_EQ(two.code, 3);
  // With two candidates the door does not choose, not even the newer one; it lists both ids and
  // records nothing.
  EXPECT_EQ(two.err, refusal("2 live laws under the subject \"jiv-rule\" (d-00000004, d-00000005). Say which one dies "
                             "with --supersedes <id>, or retract the extras: jiv inbox law retract <subject-or-id> "
                             "--reason \"...\""));

  struct Case {
    std::string target;
    Provenance caller;
    std::string why;  // empty: recorded
  };
  s.seed({law_of("d-0000000a", "chat-law", "chat_attested"), law_of("d-0000000b", "old", "agent")});
  // A caller may replace a law up to its own authority: chat_attested replaces chat_attested, and
  // team replaces agent but not chat_attested. The refused try on d-0000000a comes before the
  // accepted one, so the target is still live for it. The targets carry other subjects and the
  // scope "project:app" while the door runs in project jiv, so an explicit target is bound by
  // neither subject nor scope.
  const Case cases[] = {
      {"d-0000ffff", kOperatorCaller,
       "supersession target d-0000ffff is not recoverable from the decision index. Run `jiv backlog decide-reindex` "
       "before retrying."},
      {"d-00000004", kAgentCaller, "agent ab12cd34 cannot record under superuser authority"},
      {"d-0000000a", Provenance{"team", "t1", {}, {}}, "agent t1 cannot record under superuser authority"},
      {"d-0000000a", kAgentCaller, ""},
      {"d-0000000b", Provenance{"team", "t1", {}, {}}, ""},
  };
  for (const auto& c : cases) {
    auto ran = s.set({"other-" + c.target, "Keep it so", "--rationale", "r", "--read", "echo 2", "--supersedes",
                      c.target},
                     c.caller);
    if (c.why.empty()) {
      EXPECT_EQ(ran.code, 0) << c.target << ran.err;
      EXPECT_EQ(s.last_row()["supersedes"], c.target);
      EXPECT_EQ(ran.err.find("superseded "), std::string::npos) << "an explicit target is not told";
    } else {
      EXPECT_EQ(ran.code, 3) << c.target;
      EXPECT_EQ(ran.err, refusal(c.why));
    }
  }

  // No decision store at all: silent in the search, refusing an explicit target.
  const auto before = s.lines(s.project()).size();
  // JIV_HOME becomes the path of a plain file, so no index can be opened or created beneath it.
  // The project root is unchanged, and the project journal can still take lines.
  testing::EnvScope gone{{{"JIV_HOME", (testing::tree() / "home-file").string()},
                          {"JIV_STATE_DIR", (testing::tree() / "no-state").string()}}};
  testing::write_file(testing::tree() / "home-file", "x");
  EXPECT_EQ(s.set(good("review-rounds"), kOperatorCaller).code, 1) << "the index cannot take the line either";
  // One more line in the project journal although the run exits 1: the journal is written before
  // the index, and its line is not taken back.
  EXPECT_EQ(s.lines(s.project()).size(), before + 1);
  // An explicit id has to be looked up before it can be replaced, so here the unreadable index
  // refuses the ruling, where the search by subject above let it through.
  auto explicit_target = s.set(good("review-rounds", {"--supersedes", "d-00000001"}), kOperatorCaller);
  EXPECT_EQ(explicit_target.code, 3);
  EXPECT_TRUE(explicit_target.err.starts_with("jiv law: refused: the decision index could not be read ("))
      << explicit_target.err;
  EXPECT_NE(explicit_target.err.find("); supersession needs it first. Nothing was recorded.\n"), std::string::npos);
}

TEST(LawSet, EachWriteFailureHasItsCode) {
  DoorStores s;
  // The project journal cannot be written: nothing anywhere, exit 3.
  testing::write_file(s.app() / ".jiv", "a file where the directory goes");
  auto journal = s.set(good("review-rounds"), kOperatorCaller);
  EXPECT_EQ(journal.code, 3);
  // The line break at the front of the searched text means another message stands on its own line
  // before the refusal.
  EXPECT_NE(journal.err.find("\njiv law: refused: the project journal write failed ("), std::string::npos) << journal.err;
  // The project journal is the first of the three writes, so its failure must leave the index and
  // the graph store untouched.
  EXPECT_FALSE(fs::exists(s.index()));
  EXPECT_FALSE(fs::exists(testing::tree() / "state" / "graph.db"));
  // Clears the way for the directory of that name, which the later runs in this test need for
  // their journal.
  fs::remove(s.app() / ".jiv");

  // The graph store refuses: told in its quoted form, exit 0, and a node-shaped subject's projection note.
  fs::create_directories(testing::tree() / "state" / "graph.db");
  // The directory made at the path of graph.db keeps the store from opening its file. This run
  // never gets that far, because the subject check refuses a node id first.
  auto graph = s.set({"AB-1f2e", "Keep review rounds to two", "--rationale", "r"}, kOperatorCaller);
  ASSERT_EQ(graph.code, 3) << "a node id is no law subject";
  RecordDoor door;
  door.subject = "ab-1f2e";
  // Calls the write step directly, past the checks made on the command line, since only then can a
  // subject shaped like a node id reach the notes tested below.
  auto projected = captured([&] {
    struct Back {
      fs::path saved = fs::current_path();
      ~Back() { fs::current_path(saved); }
    } back;
    fs::current_path(s.app());
    return record_door_write(door, "cite it", kOperatorCaller);
  });
  ASSERT_EQ(projected.code, 0) << projected.err;
  const std::string id = s.last_row()["decision_id"];
  // A graph store that fails does not undo the ruling or change the exit code: journal and index
  // already hold it, and the note says so.
  EXPECT_NE(projected.err.find("decide: recorded " + id + ", but the graph store refused the ruling (\""),
            std::string::npos)
      << projected.err;
  EXPECT_NE(projected.err.find("\"). The decision is durable in the journal and the index.\n"), std::string::npos);
  EXPECT_NE(projected.err.find("decide: recorded " + id +
                               ", but the node projection is not ported to the record door yet; the decision is "
                               "durable and recoverable with `jiv backlog decisions`.\n"),
            std::string::npos);
  fs::remove_all(testing::tree() / "state" / "graph.db");

  // The recall index fails after the journal took the line: exit 1, and a
  // second run mints a second id, which is why the message says not to.
  testing::EnvScope home("JIV_HOME", (testing::tree() / "home-file").string());
  testing::write_file(testing::tree() / "home-file", "x");
  const auto before = s.lines(s.project()).size();
  auto first = s.set(good("index-rule"), kOperatorCaller);
  auto second = s.set(good("index-rule"), kOperatorCaller);
  for (const auto& ran : {first, second}) {
    EXPECT_EQ(ran.code, 1);
    // No id is printed on exit 1, so a caller that reads stdout cannot take the ruling for fully
    // recorded.
    EXPECT_EQ(ran.out, "");
    EXPECT_TRUE(ran.err.ends_with("). Run `jiv backlog decide-reindex`; do not re-run the law command.\n")) << ran.err;
  }
  const auto project = s.lines(s.project());
  ASSERT_EQ(project.size(), before + 2);
  // `before` is the index of the first new line, so these are the lines of the two runs. Their
  // different ids prove that repeating the command adds a second ruling and does not repair the
  // first.
  EXPECT_NE(Json::parse(project[before])["data"]["decision_id"], Json::parse(project[before + 1])["data"]["decision_id"]);
}

TEST(LawSet, NearLawsAndOpenQuestionsAreToldAfterTheId) {
  DoorStores s;
  s.seed({law_of("d-00000001", "review-depth", "operator", "global")});
  // The closing of q0 stands before its opening, so closed ids have to be gathered from the whole
  // file before any question counts as open. The line that is not JSON is skipped without losing
  // the ones after it, and the last line ends in a carriage return that must not spoil the parse.
  testing::write_file(
      testing::tree() / "jh" / "questions.jsonl",
      "{\"type\":\"operator_question_closed\",\"data\":{\"question_id\":\"q0\"}}\n"
      "{\"type\":\"operator_question\",\"ts\":\"2026-09-02T00:00:00Z\",\"data\":{\"question_id\":\"q0\","
      "\"question\":\"how many review rounds?\"}}\n"
      "not json\n"
      "{\"type\":\"operator_question\",\"ts\":\"2026-09-02T00:00:00Z\",\"data\":{\"question_id\":\"q1\","
      "\"question\":\"How many   review rounds?\"}}\r\n");
  const auto open = read_open_questions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, "q1");
  EXPECT_EQ(open[0].ts, "2026-09-02T00:00:00Z");
  auto ran = s.set(good("review-rounds"), kOperatorCaller);
  ASSERT_EQ(ran.code, 0) << ran.err;
  const std::string id = s.last_row()["decision_id"];
  // The seeded law is global and the new one belongs to a project, so the search for near laws
  // crosses scopes, unlike supersession. The runs of blanks in the question are folded to one when
  // it is printed. Checking the end of stderr fixes the order: near laws first, then open
  // questions.
  EXPECT_TRUE(ran.err.ends_with(
      "law: " + id + " sits near live law d-00000001 (review-depth): rule d-00000001. If it repeats that ruling, "
      "retract it: jiv inbox law retract " + id + " --reason \"repeats d-00000001\". If it replaces it cross-subject, "
      "record with --supersedes d-00000001. Same-subject repeats supersede automatically now.\n"
      "law: " + id + " may answer open q1: \"How many review rounds?\" nobody to tell; the operator can answer it: "
      "jiv inbox outstanding clear q1 --answer \"per " + id + "\"\n"))
      << ran.err;
}

// The child half of the terminal test below: it runs only when that test starts
// this binary under a harness-named parent, with no identity variables.
TEST(LawSetOnATerminal, ChildHalf) {
  // The variable holds the root of the parent test's tree, and its absence is what marks an
  // ordinary run of the whole binary.
  const char* dir = std::getenv("JIV_TEST_LAW_SET_CHILD");
  if (!dir) GTEST_SKIP() << "started only by AnAgentWithoutItsVariablesRecordsAsChatAttested";
  const fs::path root(dir);
  // Built from the parent's root with the same layout as DoorStores, so that the parent can read
  // what this process records.
  testing::EnvScope env{{{"JIV_HOME", (root / "jh").string()},
                         {"JIV_STATE_DIR", (root / "state").string()},
                         {"JIV_REPO_ROOT", (root / "app").string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (root / "global" / "settings.yaml").string()}}};
  const bool tty = ::isatty(0) == 1;
  std::string out = tty ? "tty\n" : "no-tty\n";
  auto run = [&](std::vector<std::string> argv) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Uses run_record and not run_record_as, because finding out who is calling is the very thing
    // under test.
    const int code = run_record(argv, "");
    (void)::testing::internal::GetCapturedStdout();
    // Each run adds its code, a space and its stderr. Refusals end in a line break, so the next
    // code starts a line and the parent can search for "\n3 " or "\n0 ".
    out += std::to_string(code) + " " + ::testing::internal::GetCapturedStderr();
  };
  run({"review-rounds", "Keep two rounds: no callers need more", "--rationale", "r", "--global"});
  run({"review-coverage-waiver", "Waive it", "--rationale", "r", "--global", "--read", "echo 2"});
  run({"review-rounds", "Keep two rounds: no callers need more", "--rationale", "r", "--global", "--read", "echo 2"});
  // Written after the last run, so a missing file tells the parent that the child was skipped or
  // stopped early.
  testing::write_file(root / "child-result", out);
}

TEST(LawSetOnATerminal, AnAgentWithoutItsVariablesRecordsAsChatAttested) {
  DoorStores s;
  testing_harness::run_under_harness(testing::tree(), "JIV_TEST_LAW_SET_CHILD", "LawSetOnATerminal.ChildHalf",
                                     s.app());
  // A fatal failure inside a helper returns only from the helper, so the test has to ask for it
  // and stop by itself.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(testing::tree() / "child-result")) << "the child half did not run";
  const std::string got = testing::read_file(testing::tree() / "child-result");
  // On the terminal, yet an agent: it must attach reads, records no waiver, and records under chat_attested.
  EXPECT_TRUE(got.starts_with("tty\n3 jiv law: refused: ")) << got;
  EXPECT_NE(got.find("\n3 jiv law: refused: 'review-coverage-waiver' is a review-coverage waiver subject"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\n0 "), std::string::npos) << got;
  // Three runs, one line: the refused ruling and the refused waiver left nothing in the index.
  ASSERT_EQ(s.lines(s.index()).size(), 1u);
  EXPECT_EQ(s.last_row()["authority_source"], "chat_attested");
  EXPECT_EQ(s.last_row()["reads"].size(), 1u);
}

}  // namespace
}  // namespace jiv::law_match

namespace jiv::law_match {
namespace {

// Keeps the last answer of the history request parsed. Both entry and ids read its chain, so they
// need an ask that exited 0 before them; after a failure the answer is null and has no chain to
// index.
struct HistoryRows {
  DoorStores stores;
  // Gives null for an id outside the chain, so a comparison on one of its fields fails as an
  // ordinary expectation.
  Json entry(const std::string& id) const {
    for (const auto& e : answer["chain"])
      if (e["decision_id"] == id) return e;
    return nullptr;
  }
  Json answer;
  // The answer is reset on failure too, so a later check cannot pass on the result of an earlier
  // ask.
  DoorRan ask(const std::vector<std::string>& argv) {
    auto ran = captured([&] { return run_history(argv); });
    answer = ran.code == 0 ? Json::parse(ran.out) : Json(nullptr);
    return ran;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& e : answer["chain"]) out.push_back(e["decision_id"]);
    return out;
  }
};

// These rows are global, so no project has to be resolved to read them. An empty `supersedes`
// leaves the key out.
Json hist_row(const std::string& id, const std::string& subject, const std::string& ts, const std::string& supersedes = "") {
  Json row{{"decision_id", id}, {"subject", subject}, {"decision", "rule " + id}, {"authority_source", "operator"},
           {"ts", ts}, {"scope", "global"}};
  if (!supersedes.empty()) row["supersedes"] = supersedes;
  return row;
}

TEST(LawHistory, AnIdWalksSupersessionBothWaysAcrossSubjectsAndRetractions) {
  HistoryRows h;
  h.stores.seed({hist_row("d-0000000a", "rounds", "2026-09-01T00:00:00Z"),
                 hist_row("d-0000000b", "review-rounds", "2026-09-02T00:00:00Z", "D-0000000A"),
                 hist_row("d-0000000c", "rounds", "2026-09-03T00:00:00Z", "d-0000000b"),
                 hist_row("d-0000000e", "rounds", "2026-01-01T00:00:00Z"),
                 hist_row("d-0000000f", "unrelated", "2026-09-04T00:00:00Z")});
  h.stores.seed({Json{{"retraction_id", "r-1"}, {"target_decision_id", "d-0000000c"}, {"reason", "gone"},
                      {"ts", "2026-09-05T00:00:00Z"}}},
                "decision_retracted");
  // The chain is c over b over a, and asking from either end or from the middle must give the same
  // three. The link from b is written in capitals and still resolves, and b has another subject,
  // so links and not subjects are followed. That is why e, which shares the subject "rounds",
  // stays out.
  for (const char* token : {"d-0000000a", " d-0000000b ", "d-0000000c"}) {
    auto ran = h.ask({token, "--reason", "ignored"});
    ASSERT_EQ(ran.code, 0) << token << ran.err;
    EXPECT_EQ(h.answer["token"], std::string(text::trim(token)));
    EXPECT_EQ(h.answer["matched_by"], "decision_id");
    EXPECT_EQ(h.ids(), (std::vector<std::string>{"d-0000000c", "d-0000000b", "d-0000000a"})) << token;
  }
  EXPECT_EQ(h.entry("d-0000000a")["lifecycle"], "superseded");
  EXPECT_EQ(h.entry("d-0000000c")["lifecycle"], "retracted");
  // Here a and b were superseded and c was retracted. Retracting c does not bring b back to life.
  EXPECT_TRUE(h.answer["live"].is_null()) << "every ruling of the chain is retired";
  std::vector<std::string> keys;
  for (auto it = h.answer["chain"][0].begin(); it != h.answer["chain"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "subject", "decision", "ts", "scope", "graduation",
                                            "lifecycle"}));
  // The key is present with null for a row that never had a graduation, so readers find the same
  // keys in every entry.
  EXPECT_TRUE(h.answer["chain"][0]["graduation"].is_null());
  // A ruling from before the law cut-over is in its own chain, by id.
  ASSERT_EQ(h.ask({"d-0000000e"}).code, 0);
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"d-0000000e"}));
  // Its old stamp keeps it from being found by subject, but asked for by id it is still the live
  // ruling of its chain.
  EXPECT_EQ(h.answer["live"]["decision_id"], "d-0000000e");
}

TEST(LawHistory, ASubjectListsItsLawsNewestFirstWithTheLiveOne) {
  HistoryRows h;
  h.stores.seed({hist_row("d-00000001", "Rounds", "2026-09-01T00:00:00Z"),
                 hist_row("d-00000002", " rounds ", "2026-09-03T00:00:00Z"),
                 hist_row("d-00000003", "rounds", "2026-09-03T00:00:00Z", "d-00000002"),
                 hist_row("d-00000004", "rounds", "2026-01-01T00:00:00Z"),
                 hist_row("d-00000005", "review-rounds", "2026-09-09T00:00:00Z")});
  auto ran = h.ask({"rounds"});
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(h.answer["matched_by"], "subject");
  // Equal stamps keep index order; the row before the cut-over is no law.
  EXPECT_EQ(h.ids(), (std::vector<std::string>{"d-00000002", "d-00000003", "d-00000001"}));
  EXPECT_EQ(h.entry("d-00000002")["lifecycle"], "superseded");
  // d-00000001 is live as well, since nothing supersedes it, so the answer names the newest live
  // ruling and not the only one.
  EXPECT_EQ(h.answer["live"], h.entry("d-00000003"));
  EXPECT_EQ(h.entry("d-00000001")["lifecycle"], "live");
  // Upper-case hex is no id: the token is a subject.
  auto upper = h.ask({"D-0000000A"});
  EXPECT_EQ(upper.code, 3);

  const std::string usage = "\n" + std::string(kHistoryUsage) + "\n";
  // History accepts --reason and drops its value, as the walk by id shows, yet it still insists
  // that the value is there. Short options are refused by name like long ones.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{}, "a subject or decision id is required"},
      {{"a", "b"}, "exactly one subject or decision id"},
      {{"a", "--authority", "operator"}, "no such option: --authority"},
      {{"a", "-R", "x"}, "no such option: -R"},
      {{"a", "--reason"}, "--reason needs a value"},
  };
  for (const auto& [argv, why] : bad) {
    auto r = h.ask(argv);
    EXPECT_EQ(r.code, 2) << why;
    EXPECT_EQ(r.err, "jiv inbox law history: " + why + usage);
  }

  auto missing = h.ask({"rounds-policy"});
  EXPECT_EQ(missing.code, 3);
  // Near subjects are listed in index order and as stored, which explains the double blanks around
  // " rounds ". The row from before the cut-over is not offered.
  EXPECT_EQ(missing.err, "jiv inbox law history: no decision under \"rounds-policy\". Near: Rounds (d-00000001); "
                         " rounds  (d-00000002); rounds (d-00000003); review-rounds (d-00000005)\n");
  auto far = h.ask({"\"quoted\""});
  // The token is printed with its quotes escaped, and the "Near:" part is dropped when nothing
  // comes close.
  EXPECT_EQ(far.err, "jiv inbox law history: no decision under \"\\\"quoted\\\"\".\n");
}

TEST(LawHistory, TheLaneRunsTheRecordAndHistoryModes) {
  HistoryRows h;
  h.stores.seed({hist_row("d-00000001", "rounds", "2026-09-01T00:00:00Z")});
  auto history = captured([] { return run_law_match_str(R"({"mode":"history","argv":["rounds"]})"); });
  ASSERT_EQ(history.code, 0) << history.err;
  EXPECT_EQ(Json::parse(history.out)["live"]["decision_id"], "d-00000001");
  // The command line is read before any caller is looked for.
  auto record = captured([] { return run_law_match_str(R"({"mode":"record","argv":["s","--bogus"],"stdin":""})"); });
  EXPECT_EQ(record.code, 2);
  EXPECT_EQ(record.err, "jiv inbox law set: no such option: --bogus\n" + std::string(kSetUsage) + "\n");
  // Here argv is a string where a list is required, so the request fails while it is being
  // decoded. The message therefore carries the lane's own prefix and not that of the set command.
  auto bad = captured([] { return run_law_match_str(R"({"mode":"record","argv":"s"})"); });
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("jiv inbox law match: bad request: ")) << bad.err;
  EXPECT_NE(bad.err.find("RecordDoorRequest"), std::string::npos) << bad.err;
}

TEST(LawHistory, AnUnreadableIndexExitsOne) {
  DoorStores s;
  // Laid over the variables of DoorStores: neither the home, which is a plain file, nor the state
  // directory can supply an index. That must exit 1, apart from the 3 that means the index was
  // read and held nothing under the token.
  testing::EnvScope gone{{{"JIV_HOME", (testing::tree() / "home-file").string()},
                          {"JIV_STATE_DIR", (testing::tree() / "no-state").string()}}};
  testing::write_file(testing::tree() / "home-file", "x");
  auto ran = captured([] { return run_history({"rounds"}); });
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(ran.err.starts_with("jiv inbox law history: the decision index could not be read (no decision store"))
      << ran.err;
}

}  // namespace
}  // namespace jiv::law_match
