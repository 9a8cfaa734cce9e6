/*
 * Pins down what filing accepts and prints, by comparing whole results with expected ones. The
 * grammar tests feed word lists to `parse` and `parse_idea` and compare the variant that comes
 * back, so a wrong alternative fails as surely as a wrong value. The help tests check layout by
 * column, and the rule tests cover the small helpers with tables of input and outcome. Tests that
 * need plan files or a git repository build them under `testing::tree()`, and environment changes
 * are held in scope objects.
 */
#include "backlog/create/create_cli.h"
#include "backlog/update_args/update_args.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::create_cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using json_text::Json;

// Starts from the defaults of `AddArgs`, so an expected value spells out just the fields that the
// words of a case change.
AddArgs titled(std::string title) {
  AddArgs a;
  a.title = std::move(title);
  return a;
}

TEST(CreateGrammar, Cases) {
  using Out = std::variant<AddArgs, Help, Refusal>;
  // The outcome of the long case below: `-p p1` followed by `-p p0` leaves p0, while the two
  // `--related` values are both kept, the first with its comma unsplit. The tag keeps its capital,
  // since normalizing is left to `validate`.
  AddArgs full = titled("T");
  full.priority = "p0";
  full.blocks_everything = true;
  full.details = "-starts with a dash";
  full.related = {"ab-1, ab-2", "ab-3"};
  full.tags = {"Foo"};
  full.type = "bug";
  full.cwd = "/w";
  // The word after a value flag is its value even when it looks like a flag, so `-p --help` yields
  // a priority of "--help" and no help request. `validate` is what later rejects such a priority.
  AddArgs help_priority = titled("T");
  help_priority.priority = "--help";
  AddArgs dash = titled("-");
  AddArgs empty = titled("");
  // A list flag as the last word, with no value after it, is dropped without an error. `-p` and
  // `--details` in the same place are refused with exit 2.
  AddArgs trailing = titled("T");
  struct Case {
    Args args;
    Out out;
  };
  // The order of the words decides between help and refusal. An unknown option stops the scan at
  // once, so `--bogus --help` is refused, while a surplus title is reported after the scan, so `a
  // b -h` still gives help.
  for (const Case& c : std::vector<Case>{
           {{}, Refusal{"Error: Missing argument 'TITLE'", 2}},
           {{"a", "b"}, Refusal{"Error: Got unexpected extra argument(s)", 2}},
           {{"--help"}, Help{}},
           {{"a", "b", "-h"}, Help{}},  // help anywhere, even past an error to come
           {{"--bogus", "--help"}, Refusal{"Error: No such option: --bogus", 2}},
           {{"-p"}, Refusal{"Error: Option '--priority' requires an argument", 2}},
           {{"T", "--details"}, Refusal{"Error: Option '--details' requires an argument", 2}},
           {{"--priority=p1", "T"}, Refusal{"Error: No such option: --priority=p1", 2}},
           {{"T", "-p", "--help"}, help_priority},
           {{"-p", "p1", "-t", "bug", "--blocks-everything", "-d", "-starts with a dash", "--related", "ab-1, ab-2",
             "--tag", "Foo", "-p", "p0", "--related", "ab-3", "T", "-c", "/w"},
            full},
           {{"T", "--related"}, trailing},
           {{"T", "--tag"}, trailing},
           {{"-"}, dash},
           {{""}, empty},
       }) {
    EXPECT_EQ(parse(c.args), c.out) << ::testing::PrintToString(c.args);
  }
  // The grammar stores list values raw and `parse_list` splits them later: the two values "ab-1,
  // ab-2" and "ab-3" come out as three ids in the order typed.
  EXPECT_EQ(
      update_cli::parse_list(std::get<AddArgs>(parse({"T", "--related", "ab-1, ab-2", "--related", "ab-3"})).related),
      (Args{"ab-1", "ab-2", "ab-3"}));
}

TEST(CreateGrammar, FlagNames) {
  // A switch that takes no value, such as `--blocks-everything` or `--help`, gives nothing, just
  // as an unknown word does. Matching is case-sensitive, so `-P` is not `-p`.
  for (const auto& [word, name] :
       std::vector<std::pair<std::string, std::optional<std::string_view>>>{{"-p", "--priority"},
                                                                            {"-t", "--type"},
                                                                            {"-c", "--cwd"},
                                                                            {"-d", "--details"},
                                                                            {"-e", "--evidence"},
                                                                            {"--tag", "--tag"},
                                                                            {"--origin-evidence", "--origin-evidence"},
                                                                            {"--blocks-everything", std::nullopt},
                                                                            {"--help", std::nullopt},
                                                                            {"-P", std::nullopt},
                                                                            {"--Priority", std::nullopt},
                                                                            {"-x", std::nullopt}})
    EXPECT_EQ(flag_name(word), name) << word;
}

TEST(CreateGrammar, IdeaFlags) {
  // Mixes the idea's own flags with a shared one: `--domain ops` must reach the shared grammar
  // untouched. The "-" after `--details-file` is kept as a plain value at this stage.
  auto got = parse_idea({"-J", "T", "--wave-of", "ab-1", "--separate", "--details-file", "-", "--domain", "ops"});
  ASSERT_TRUE(std::holds_alternative<IdeaArgs>(got));
  IdeaArgs want;
  want.add = titled("T");
  want.add.domain = "ops";
  want.json = true;
  want.wave_of = "ab-1";
  want.separate = true;
  want.details_file = "-";
  EXPECT_EQ(std::get<IdeaArgs>(got), want);
  // `std::get` throws when the variant holds another alternative, so a parse that wrongly succeeds
  // fails the test here as well.
  EXPECT_EQ(std::get<Refusal>(parse_idea({"T", "--wave-of"})),
            (Refusal{"Error: Option '--wave-of' requires an argument", 2}));
  EXPECT_EQ(std::get<Refusal>(parse_idea({"T", "--details-file"})),
            (Refusal{"Error: Option '--details-file' requires an argument", 2}));
  // `--json` is taken out first, and the `-h` that remains is answered by the shared grammar.
  EXPECT_TRUE(std::holds_alternative<Help>(parse_idea({"--json", "-h"})));
  // A value is the next word whatever it is, and a later one replaces it.
  auto taken = parse_idea({"--wave-of", "--separate", "T", "--wave-of", "ab-2", "--details-file", "--json"});
  // Stops the test here on a refusal, because the `std::get` calls below would throw.
  ASSERT_TRUE(std::holds_alternative<IdeaArgs>(taken));
  // The first `--wave-of` swallows "--separate" as its value, and the second replaces that with
  // "ab-2". The swallowed word therefore does not count as a switch, which the next check
  // confirms.
  EXPECT_EQ(std::get<IdeaArgs>(taken).wave_of, "ab-2");
  EXPECT_FALSE(std::get<IdeaArgs>(taken).separate);
  EXPECT_FALSE(std::get<IdeaArgs>(taken).json);
  // Here "--json" is the value of `--details-file`, which is why `json` stayed false above.
  EXPECT_EQ(std::get<IdeaArgs>(taken).details_file, "--json");
  // The idea's words are taken out wherever they stand, even where the add
  // grammar would have read them as a value.
  EXPECT_EQ(std::get<Refusal>(parse_idea({"T", "-d", "--json"})),
            (Refusal{"Error: Option '--details' requires an argument", 2}));
  // With `--separate` gone, `T --bogus` is left for the shared grammar, and its refusal comes back
  // unchanged.
  EXPECT_EQ(std::get<Refusal>(parse_idea({"T", "--separate", "--bogus"})), (Refusal{"Error: No such option: --bogus", 2}));
}

// Splits at line feeds and drops whatever follows the last one. "a\n\nb\n" gives "a", "" and "b",
// but "a\nb" gives just "a", so the help texts must end with a line feed for their last line to be
// seen.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

TEST(CreateHelp, LayoutRules) {
  for (const std::string* help : {&add_help(), &idea_help()}) {
    auto ls = lines(*help);
    // Also guards `ls.back()` below, which must not be called on an empty list.
    ASSERT_GT(ls.size(), 10u);
    EXPECT_EQ(help->back(), '\n');
    EXPECT_EQ(ls.back(), "  Paired verb: `jiv backlog remove <id>` deletes it (hidden; run its own --help).");
    // Turns true at the "Options:" heading and stays so. The usage line and the prose before it
    // are thus exempt from the width and column checks.
    bool options = false;
    for (const auto& l : ls) {
      if (l == "Options:") options = true;
      // The closing paragraph is a paragraph, not an option line.
      if (l.rfind("  Paired verb:", 0) == 0) continue;
      if (options) {
        // The width is counted in bytes, without the line feed that `lines` cut off.
        EXPECT_LE(l.size(), 78u) << l;
      }
      // A non-blank at column 2 tells an option line from a wrapped continuation, which is blank
      // there. In "  -p, --priority TEXT     p0|p1|p2|p3" the name ends at column 20 and the
      // description begins at column 26.
      if (options && l.size() > 2 && l[2] != ' ' && l != "Options:") {
        // An option line: its description starts at column 26, after the 24-column field.
        EXPECT_EQ(l.substr(0, 2), "  ") << l;
        EXPECT_NE(l[26], ' ') << l;
        EXPECT_EQ(l.substr(24, 2), "  ") << l;
      }
    }
  }
  const std::string& add = add_help();
  // `rfind` with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(add.rfind("Usage: jiv-py backlog add [OPTIONS] TITLE\n\nArguments:\n", 0), 0u) << add;
  EXPECT_NE(add.find("\n  TITLE                   Feature title  [required]\n"), std::string::npos);
  EXPECT_NE(add.find("\n  --domain TEXT           Domain profile  [default: code]\n"), std::string::npos);
  EXPECT_NE(add.find("\n  -p, --priority TEXT     p0|p1|p2|p3  [default: p2]\n"), std::string::npos);
  EXPECT_NE(add.find("\n  --blocks-everything     Acknowledge that p0 blocks all downstream work.\n"),
            std::string::npos);
  // A long description wraps with its continuation under the description column.
  EXPECT_NE(add.find("\n  --project TEXT          Project name. Defaults to the project whose `path:`\n"
                     "                          in settings.yaml matches the current working\n"
                     "                          directory.\n"),
            std::string::npos)
      << add;
  // A default that does not fit goes to the next line; a word wider than the column is broken.
  EXPECT_NE(add.find("\n  -t, --type TEXT         Node type: feature|epic|bug|roadmap\n"
                     "                          [default: feature]\n"),
            std::string::npos);
  EXPECT_NE(add.find("\n  --source-kind TEXT      organic|from_inbox|from_observation|from_supervisor|\n"
                     "                          operator_request. Mark an operator ask with\n"
                     "                          operator_request.  [default: organic]\n"),
            std::string::npos)
      << add;
  EXPECT_NE(add.find("\n  --help                  Show this message and exit.\n\n  Paired verb:"), std::string::npos);
  // `parse` accepts `--tag`, yet the help must not list it. `--wave-of` belongs to the idea verb
  // and must not leak into this text.
  EXPECT_EQ(add.find("--tag"), std::string::npos);
  EXPECT_EQ(add.find("--wave-of"), std::string::npos);
  const std::string& idea = idea_help();
  EXPECT_EQ(idea.rfind("Usage: jiv-py backlog idea [OPTIONS] TITLE\n\n  Capture an idea (a plan-less backlog node) "
                       "with minimal ceremony.\n\n  Equivalent to",
                       0),
            0u)
      << idea;
  EXPECT_NE(idea.find("Idea title - what is this?  [required]"), std::string::npos);
  EXPECT_NE(idea.find("-c, --cwd TEXT          Working directory. Defaults to the current working\n"),
            std::string::npos)
      << idea;
  // The idea flags sit where the verb's help places them.
  auto at = [&](const char* s) { return idea.find(s); };
  // `find` gives the first offset of each flag. A flag that is absent gives `npos`, the largest
  // offset, and so fails the comparison in which it stands on the left.
  EXPECT_LT(at("--difficulty TEXT"), at("--wave-of TEXT"));
  EXPECT_LT(at("--wave-of TEXT"), at("--separate "));
  EXPECT_LT(at("--separate "), at("--blocked-by TEXT"));
  EXPECT_LT(at("--related TEXT"), at("-J, --json"));
  EXPECT_LT(at("-J, --json"), at("--details-file PATH"));
  EXPECT_LT(at("--details-file PATH"), at("--help  "));
}

TEST(CreateRules, TrackerRefusal) {
  {
    // A value of blanks counts as no tracker backend. The braces end this object's life before the
    // next value is set.
    testing::EnvScope blank("JIV_TRACKER_BACKEND", std::string("  "));
    EXPECT_FALSE(refuse_tracker_owned("add"));
  }
  testing::EnvScope linear("JIV_TRACKER_BACKEND", std::string("linear"));
  // The text names both the verb asked for and the backend in force, and the exit code is 1.
  EXPECT_EQ(refuse_tracker_owned("add"),
            (Refusal{"jiv backlog add: this verb owns graph state; under the linear tracker backend it is refused. "
                     "Track the item in the tracker by its id.",
                     1}));
}

TEST(CreateRules, CommaLists) {
  // Items are trimmed and empty ones dropped, but duplicates stay: the five pieces between the
  // commas here leave three ids, with ab-1 twice.
  EXPECT_EQ(parse_blocker_list(std::string(" ab-1,, ab-2 ,ab-1,")), (Args{"ab-1", "ab-2", "ab-1"}));
  EXPECT_TRUE(parse_blocker_list(std::nullopt).empty());
  // Several values are flattened into one list in order, and an empty value adds nothing.
  EXPECT_EQ(update_cli::parse_list({"a, b", "c", ""}), (Args{"a", "b", "c"}));
}

TEST(CreateRules, PlanFrontMatterStatus) {
  struct Case {
    std::string doc;
    std::optional<std::string> status;
  };
  // A `status:` line counts only between the fences, and one without a value is passed over for
  // the next. Quotes, outer blanks and a carriage return are stripped while letter case is kept.
  // The last case shows that neither a blank after the colon nor a closing fence is needed.
  for (const Case& c : std::vector<Case>{
           {"---\nstatus: 'design'\n---\n", "design"},
           {"# title\n\n---\r\n  status: \"Ready\" \r\n---\n", "Ready"},  // need not start on line one
           {"status: idea\n", std::nullopt},
           {"---\nstatus:\nstatus:   \nstatus: idea\n---\n", "idea"},
           {"---\ntitle: x\n---\nstatus: idea\n", std::nullopt},
           {"---\nstatuses: x\n---\n", std::nullopt},
           {"---\nstatus:x\n", "x"},
       })
    EXPECT_EQ(plan_frontmatter_status(c.doc), c.status) << c.doc;
}

TEST(CreateRules, DerivedStatus) {
  // Three plans, two with a status that `derive_status` passes on and one, "shipped", that it does
  // not.
  const fs::path repo = testing::tree() / "repo";
  testing::write_file(repo / "plans" / "idea.md", "---\nstatus: idea\n---\n");
  testing::write_file(repo / "plans" / "design.md", "---\nstatus: design\n---\n");
  testing::write_file(repo / "plans" / "other.md", "---\nstatus: shipped\n---\n");
  struct Case {
    Json row;
    std::string status;
  };
  // Completion outranks supersession. A null field counts as absent, but `false` and 0 count as
  // set, whereas an empty blocker list or an empty session id does not. A plan yields "idea" or
  // "design" when its front matter says so; another status, or a plan that cannot be read, yields
  // "ready".
  for (const Case& c : std::vector<Case>{
           {Json::object(), "idea"},
           {{{"completed_at", "t"}, {"superseded_by", "x"}}, "done"},
           {{{"completed_at", nullptr}, {"superseded_by", "x"}}, "superseded"},
           {{{"deferred_at", false}}, "deferred"},
           {{{"pr_number", 0}}, "in_review"},
           {{{"blocked_by", Json::array({"x"})}}, "blocked"},
           {{{"blocked_by", Json::array()}, {"session_id", "s"}}, "in_progress"},
           {{{"locked_by", ""}, {"session_id", ""}}, "idea"},
           {{{"plan_path", "plans/idea.md"}, {"cwd", repo.string()}}, "idea"},
           {{{"plan_path", (repo / "plans" / "design.md").string()}}, "design"},
           {{{"plan_path", "plans/other.md"}, {"cwd", repo.string()}}, "ready"},
           {{{"plan_path", "plans/idea.md"}}, "ready"},  // relative with no cwd
           {{{"plan_path", "plans/missing.md"}, {"cwd", repo.string()}}, "ready"},
           {{{"plan_path", "plans"}, {"cwd", repo.string()}}, "ready"},  // a directory
       })
    EXPECT_EQ(derive_status(c.row), c.status) << c.row.dump();
}

TEST(CreateRules, ShellQuote) {
  // An empty text becomes '' so that the shell still sees an argument. A single quote closes the
  // quoting, adds an escaped quote and opens it again, and bytes outside ASCII force quoting.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"", "''"},
                                                                                {"/a/b:c", "/a/b:c"},
                                                                                {"ab-1@x%+,-./:=_", "ab-1@x%+,-./:=_"},
                                                                                {"it's", "'it'\\''s'"},
                                                                                {"two words", "'two words'"},
                                                                                {"caf\xc3\xa9", "'caf\xc3\xa9'"}})
    EXPECT_EQ(shlex_quote(in), out) << in;
}

TEST(CreateRules, RepoRootIsTheMainCheckout) {
  const fs::path main = testing::tree() / "main";
  const fs::path linked = testing::tree() / "linked";
  fs::create_directories(main);
  // Runs git inside `main` with its output silenced and returns the status of `std::system`, which
  // is 0 on success. The quotes keep a path with blanks in one piece.
  auto git = [&](const std::string& args) {
    return std::system(("git -C '" + main.string() + "' " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(git("init -q"), 0);
  // The identity is given on the command line, so the test does not depend on the user's git
  // configuration. The empty commit gives the linked worktree something to start from.
  ASSERT_EQ(git("-c user.email=t@t -c user.name=t commit -q --allow-empty -m init"), 0);
  ASSERT_EQ(git("worktree add -q '" + linked.string() + "'"), 0);
  // git reports resolved paths, so the expected side is resolved too, in case the temporary tree
  // is reached through a symbolic link.
  EXPECT_EQ(repo_root(linked), fs::canonical(main).string());
  EXPECT_EQ(repo_root(main), fs::canonical(main).string());
  const fs::path plain = testing::tree() / "plain";
  fs::create_directories(plain);
  // Outside any repository (the temporary tree has none above it) the answer is the directory itself.
  testing::EnvScope ceiling("GIT_CEILING_DIRECTORIES", testing::tree().string());
  // The fallback hands back the path as given, hence no `canonical` here. The directory that does
  // not exist, checked next, takes the same way out.
  EXPECT_EQ(repo_root(plain), plain.string());
  EXPECT_EQ(repo_root(testing::tree() / "missing"), (testing::tree() / "missing").string());
}

}  // namespace
}  // namespace jiv::backlog::create_cli
