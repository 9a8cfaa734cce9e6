/*
 * Checks the grammar of the update command and its value helpers against fixed expectations. Two
 * tables run UpdateArgs::parse on lists of words: one compares the whole Refusal, the other hands
 * the parsed result to a check belonging to the row. flag_value and the helpers are called
 * directly, and the help page is compared with a full copy. Only AbsExpand touches state shared by
 * the process, the current directory and HOME, which its expected paths depend on.
 */
#include "backlog/update_args/update_args.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::update_cli {
namespace {

using Args = std::vector<std::string>;
using O = std::optional<std::string>;

// Shared by the rows for unknown flags. What stands before it is the name cut from the word, not
// the word itself, so "--frob=1" is reported as "--frob".
const std::string kNoSuchTail =
    ". `jiv backlog update` carries one door per call: --status, --leave, and repeatable --set field=value (legacy "
    "one-flag-per-field spellings are retired).";

// Each row ends at its first fault. The two rows that mix "--help" with "--frob" are refused in
// either order, because help does not end the parse, and the empty word list gets as far as the
// check for the missing id.
TEST(UpdateGrammar, Refusals) {
  struct Case {
    Args args;
    std::string message;
  };
  // The "--fixes-pr" rows cover form and range: 9223372036854775808 is one above the largest
  // signed 64-bit value. The rows with "-5" and "--" show that any word with a leading dash is
  // looked up as a flag, with no special meaning for negative numbers or an end-of-options mark.
  for (const Case& c : std::vector<Case>{
           // The value rule: a word that begins with "-" is no value, unless it is "-" alone for a single flag.
           {{"ab-1", "--title", "-x"}, "Error: Option '--title' requires an argument."},
           {{"ab-1", "-t"}, "Error: Option '-t' requires an argument."},
           {{"ab-1", "--tag", "-"}, "Error: Option '--tag' requires an argument."},
           {{"ab-1", "--status"}, "Error: Option '--status' requires an argument."},
           {{"ab-1", "--set"}, "Error: Option '--set' requires an argument."},
           {{"ab-1", "--fixes-pr", "12a"}, "Error: Invalid value for '--fixes-pr': '12a' is not a valid integer."},
           {{"ab-1", "--fixes-pr", " 12"}, "Error: Invalid value for '--fixes-pr': ' 12' is not a valid integer."},
           {{"ab-1", "--fixes-pr=9223372036854775808"},
            "Error: Invalid value for '--fixes-pr': '9223372036854775808' is not a valid integer."},
           {{"ab-1", "--fixes-pr="}, "Error: Invalid value for '--fixes-pr': '' is not a valid integer."},
           {{"ab-1", "--force=maybe"}, "Error: Invalid value for '--force': 'maybe' is not a valid boolean."},
           {{"ab-1", "-F="}, "Error: Invalid value for '-F': '' is not a valid boolean."},
           {{"ab-1", "--no-public=2"}, "Error: Invalid value for '--no-public': '2' is not a valid boolean."},
           {{"ab-1", "ab-2"}, "Error: Got unexpected extra argument (ab-2)."},
           {{"ab-1", ""}, "Error: Got unexpected extra argument ()."},
           {{"ab-1", "--frob=1"}, "Error: no such option: --frob" + kNoSuchTail},
           {{"ab-1", "--"}, "Error: no such option: --" + kNoSuchTail},
           {{"ab-1", "-"}, "Error: no such option: -" + kNoSuchTail},
           {{"ab-1", "-5"}, "Error: no such option: -5" + kNoSuchTail},
           {{"ab-1", "--Title", "t"}, "Error: no such option: --Title" + kNoSuchTail},
           // "=" at the start does not split the word.
           {{"ab-1", "-=x"}, "Error: no such option: -" + kNoSuchTail},
           {{"--help", "--frob"}, "Error: no such option: --frob" + kNoSuchTail},
           {{"--frob", "--help"}, "Error: no such option: --frob" + kNoSuchTail},
           {{"--title", "t"}, "Error: Missing argument 'TASK_ID'."},
           {{}, "Error: Missing argument 'TASK_ID'."},
       }) {
    auto r = UpdateArgs::parse(c.args);
    // ASSERT rather than EXPECT, because r.error() below needs a failed result. The printed words
    // tell which row broke, since the rows share these lines.
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    // Message and code are compared together through the defaulted equality of Refusal, so a
    // changed exit code fails here as well.
    EXPECT_EQ(r.error(), (Refusal{c.message, 2})) << ::testing::PrintToString(c.args);
  }
}

// Each row must parse and then looks only at the fields it is about, so a new field needs a check
// of its own.
TEST(UpdateGrammar, Values) {
  struct Case {
    Args args;
    // Lets rows with different lambdas stand in one vector; a failed expectation is reported at
    // its line inside the lambda, which points to the row.
    std::function<void(const UpdateArgs&)> check;
  };
  for (const Case& c : std::vector<Case>{
           {{"ab-1", "--title", "-"}, [](const UpdateArgs& a) { EXPECT_EQ(a.title, O("-")); }},
           {{"ab-1", "--title=-x"}, [](const UpdateArgs& a) { EXPECT_EQ(a.title, O("-x")); }},
           {{"ab-1", "--title="}, [](const UpdateArgs& a) { EXPECT_EQ(a.title, O("")); }},
           {{"ab-1", "--title", ""}, [](const UpdateArgs& a) { EXPECT_EQ(a.title, O("")); }},
           {{"ab-1", "-t", "a", "--title", "b"}, [](const UpdateArgs& a) { EXPECT_EQ(a.title, O("b")); }},
           {{"ab-1", "--description=k=v=w"}, [](const UpdateArgs& a) { EXPECT_EQ(a.details, O("k=v=w")); }},
           {{"ab-1", "-d", "x", "-p", "p1", "-c", "/w"},
            [](const UpdateArgs& a) {
              // The short spellings have to land in the same fields as the long ones, which rests
              // on the shared branches of single_slot.
              EXPECT_EQ(a.details, O("x"));
              EXPECT_EQ(a.priority, O("p1"));
              EXPECT_EQ(a.cwd, O("/w"));
            }},
           {{"ab-1", "--tag", "a", "--tag=b,c", "--untag", ""},
            [](const UpdateArgs& a) {
              // Both ways of giving a value feed one list, in order. "b,c" stays one entry because
              // parse does not split at commas, and the empty word after "--untag" is kept as a
              // value.
              EXPECT_EQ(a.tags, (Args{"a", "b,c"}));
              EXPECT_EQ(a.untags, (Args{""}));
              // Absent rather than an empty list: the other list flags must not create blocked_by.
              EXPECT_FALSE(a.blocked_by);
            }},
           {{"ab-1", "--blocked-by="},
            [](const UpdateArgs& a) { EXPECT_EQ(a.blocked_by, std::optional<Args>(Args{""})); }},
           // The doors, in command-line order, with whatever follows them as their value.
           {{"ab-1", "--set", "-x=1", "--status=ready", "--leave", "--json", "--set=a=b"},
            [](const UpdateArgs& a) {
              // Inline doors stay one entry and the others take two. "-x=1" and "--json" show that
              // a door takes the next word without the dash rule.
              EXPECT_EQ(a.doors, (Args{"--set", "-x=1", "--status=ready", "--leave", "--json", "--set=a=b"}));
            }},
           {{"ab-1", "--fixes-pr", "+12"}, [](const UpdateArgs& a) { EXPECT_EQ(a.fixes_pr, O("+12")); }},
           {{"ab-1", "--fixes-pr=-3"}, [](const UpdateArgs& a) { EXPECT_EQ(a.fixes_pr, O("-3")); }},
           {{"ab-1", "--fixes-pr", "9223372036854775807"},
            [](const UpdateArgs& a) { EXPECT_EQ(a.fixes_pr, O("9223372036854775807")); }},
           // Booleans: bare spellings, inline words, and the negative spellings storing the opposite of what they read.
           {{"ab-1", "--public=no", "--force", "--blocks-everything=Yes"},
            [](const UpdateArgs& a) {
              // is_public can also be absent, so a stored false is not the same as a flag never
              // given.
              EXPECT_EQ(a.is_public, std::optional<bool>(false));
              // The bare flag is true although another word follows, since a boolean does not read
              // the next word as its value.
              EXPECT_TRUE(a.force);
              EXPECT_TRUE(a.blocks_everything);
            }},
           {{"ab-1", "-F=off", "--no-public"},
            [](const UpdateArgs& a) {
              EXPECT_FALSE(a.force);
              EXPECT_EQ(a.is_public, std::optional<bool>(false));
            }},
           {{"ab-1", "--no-public=true", "--no-reverted=0"},
            [](const UpdateArgs& a) {
              // The value read is turned round before it is stored: true on "--no-public" gives
              // false, and 0 on "--no-reverted" gives true.
              EXPECT_EQ(a.is_public, std::optional<bool>(false));
              EXPECT_EQ(a.reverted, std::optional<bool>(true));
            }},
           {{"ab-1", "--reverted", "--public", "--no-public"},
            [](const UpdateArgs& a) {
              EXPECT_EQ(a.reverted, std::optional<bool>(true));
              // The later spelling wins: "--public" stored true first, and "--no-public" then
              // replaced it with false.
              EXPECT_EQ(a.is_public, std::optional<bool>(false));
            }},
           // An empty word is the positional one; help needs no node id and ignores an inline value.
           {{"", "--title", "t"}, [](const UpdateArgs& a) { EXPECT_EQ(a.node_id, O("")); }},
           {{"--help"},
            [](const UpdateArgs& a) {
              EXPECT_TRUE(a.help);
              // Neither a node id nor a refusal, because help lifts the demand for TASK_ID.
              EXPECT_FALSE(a.node_id);
            }},
           {{"ab-1", "-h=whatever"},
            [](const UpdateArgs& a) {
              // "whatever" is no boolean word, yet it is not refused, because the help case does
              // not look at the inline value.
              EXPECT_TRUE(a.help);
              EXPECT_EQ(a.node_id, O("ab-1"));
            }},
           {{"--model-tier", "x", "ab-1", "--remove-pr", "7"},
            [](const UpdateArgs& a) {
              // The id is found between two flags because "x" has already been consumed as the
              // value of "--model-tier".
              EXPECT_EQ(a.model_tier, O("x"));
              // Exercises the final return of single_slot, which is reached when no branch has
              // matched.
              EXPECT_EQ(a.remove_pr, O("7"));
              EXPECT_EQ(a.node_id, O("ab-1"));
            }},
       }) {
    auto r = UpdateArgs::parse(c.args);
    // Ends the test at a row that is refused, because the check below reads *r, which needs a
    // successful result.
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().message;
    c.check(*r);
  }
}

TEST(UpdateGrammar, FlagValue) {
  Args args{"--x", "v", "--y", "-", "--z", "-w"};
  // pos starts on the flag itself, as it does when parse makes the call.
  std::size_t pos = 0;
  EXPECT_EQ(flag_value(args, pos), O("v"));
  // pos now stands on the value, not past it; the step of the caller's loop moves on from there.
  EXPECT_EQ(pos, 1u);
  pos = 2;
  EXPECT_EQ(flag_value(args, pos), O("-"));
  pos = 4;
  EXPECT_EQ(flag_value(args, pos), std::nullopt);
  // Unchanged after a miss, so "-w" has not been consumed.
  EXPECT_EQ(pos, 4u);
  // The last word has nothing after it: pos + 1 is 6, the size of args, so the bounds check must
  // answer before an element is read.
  pos = 5;
  EXPECT_EQ(flag_value(args, pos), std::nullopt);
}

TEST(UpdateValueHelpers, Lists) {
  // The values are flattened into one list: "a, b" gives two pieces and ",c,," one, since the
  // empty pieces around "c" are dropped.
  EXPECT_EQ(parse_list({"a, b", ",c,,"}), (Args{"a", "b", "c"}));
  // Repeats stay, and values made of nothing but blanks and commas add no entry.
  EXPECT_EQ(parse_list({" a ,a", "", " , "}), (Args{"a", "a"}));
}

TEST(UpdateValueHelpers, Words) {
  for (std::string_view t : {"1", "t", "Y", "TRUE", "yes", "On"}) EXPECT_EQ(parse_click_bool(t), true) << t;
  for (std::string_view t : {"0", "F", "n", "false", "NO", "off"}) EXPECT_EQ(parse_click_bool(t), false) << t;
  // The whole text has to match, so a leading blank, a longer word and a word that merely begins
  // with "no" all give nothing.
  for (std::string_view t : {"", " yes", "2", "truee", "nope"}) EXPECT_EQ(parse_click_bool(t), std::nullopt) << t;

  EXPECT_TRUE(is_digit_token(" 42\n"));
  EXPECT_FALSE(is_digit_token(""));
  EXPECT_FALSE(is_digit_token("4 2"));
  // A sign is refused here, unlike in the value of "--fixes-pr", where "+12" is accepted.
  EXPECT_FALSE(is_digit_token("+4"));
  EXPECT_FALSE(is_digit_token("\xd9\xa3"));  // an Arabic-Indic digit is not 0-9

  EXPECT_TRUE(model_token_ok("claude-opus-4.1:beta/x_y"));
  // The limit is inclusive: 64 bytes pass and 65 do not.
  EXPECT_TRUE(model_token_ok(std::string(64, 'a')));
  EXPECT_FALSE(model_token_ok(std::string(65, 'a')));
  EXPECT_FALSE(model_token_ok(""));
  // The last entry is one character of two bytes, both outside the ASCII ranges.
  for (std::string_view t : {"a b", "a*", "a;b", "$(x)", "a\tb", "\xc3\xa9"}) EXPECT_FALSE(model_token_ok(t)) << t;

  EXPECT_EQ(null_if("NULL"), std::nullopt);
  EXPECT_EQ(null_if("Null"), std::nullopt);
  // The leading blank makes it five bytes, so it is not the word null and comes back untouched.
  EXPECT_EQ(null_if(" null"), O(" null"));
  EXPECT_EQ(null_if("nul"), O("nul"));
}

TEST(UpdateValueHelpers, AbsExpand) {
  namespace fs = std::filesystem;
  // A directory made here gives the relative cases a known base, and "../x" a known parent.
  const fs::path w = jiv::testing::tree() / "w";
  fs::create_directories(w);
  // Kept so that the last line can put the current directory back; it belongs to the whole
  // process, and a later test would otherwise start in w.
  const fs::path old = fs::current_path();
  fs::current_path(w);
  testing::EnvScope home("HOME", "/h");
  // The relative cases hold only if the system reports the current directory in this same
  // spelling, so the path to w must not run through a symbolic link.
  const std::string here = w.string();
  // Traced: "a" is kept, "." skipped, "b" kept and then removed by "..", and "c" kept.
  EXPECT_EQ(abs_expand("a/./b/../c"), here + "/a/c");
  // The ".." removes the last part of the current directory, because the two are joined before the
  // parts are read.
  EXPECT_EQ(abs_expand("../x"), w.parent_path().string() + "/x");
  EXPECT_EQ(abs_expand("/a//b/./../c/"), "/a/c");
  // Each ".." at the root is dropped, which leaves "/" rather than empty text.
  EXPECT_EQ(abs_expand("/../.."), "/");
  EXPECT_EQ(abs_expand("~/p"), "/h/p");
  // Only the "~" is replaced, so no slash comes between "/h" and "p".
  EXPECT_EQ(abs_expand("~p"), "/hp");
  EXPECT_EQ(abs_expand("~"), "/h");
  // The byte 0xFF cannot occur in UTF-8; EF BF BD is the encoding of U+FFFD, the replacement
  // character.
  EXPECT_EQ(abs_expand("\xff/x"), here + "/\xef\xbf\xbd/x");
  {
    // Without HOME the "~" is an ordinary name, so the path is relative and goes under the current
    // directory.
    testing::EnvScope no_home("HOME", std::nullopt);
    EXPECT_EQ(abs_expand("~/p"), here + "/~/p");
  }
  fs::current_path(old);
}

// The page as the front end prints it, byte for byte.
const char* const kHelp = R"HELP(Usage: jiv-py backlog update [OPTIONS] TASK_ID

Arguments:
  TASK_ID  Feature ID (ab-XXXXXXXX)  [required]

Options:
  --locked-by TEXT                Lock owner id ('null' to release)
  --locked-by-harness TEXT        Holder's harness/provider
                                  (claude|codex|gemini). 'null' clears.
  --locked-by-harness-session TEXT
                                  Holder's harness session UUID. 'null'
                                  clears.
  --has-brief TEXT                Set has_brief flag
  --plan-path TEXT                Plan directory path. 'null' clears.
  --pr-number TEXT                PR number. 'null' clears.
  --pr-url TEXT                   PR URL. 'null' clears.
  --repo TEXT                     owner/name of the repo the PR lives in, when
                                  that differs from the cwd checkout; naming
                                  it makes the stamp an assertion.
  -p, --priority TEXT             New priority
  --blocks-everything             Acknowledge that p0 blocks all downstream
                                  work.
  -t, --title TEXT                Update display title
  -d, --details, --description TEXT
                                  Update free-form details/rationale (stored
                                  in `details`). Pass 'null' to clear.
  --details-file PATH             Read --details from a file ('-' = stdin)
                                  instead of the flag.
  --domain TEXT                   Update domain (e.g. code)
  --size TEXT                     Update size estimate: S|M|L
  --difficulty TEXT               Intrinsic work difficulty: low|medium|high.
                                  Not a model or capacity hint.
  --model TEXT                    Pin the model dispatchers launch this node's
                                  worker on (), e.g. fable|opus|sonnet or a
                                  full provider-model id. Single non-
                                  whitespace token. Pass 'null' to clear
                                  (revert to provider default).
  --batch TEXT                    Set the batch id this node is a member of
                                  (marks node.batch, batch-lane Wave 2). Pass
                                  'null' to clear (requeue for individual ship
                                  on abandon).
  --orphan-ok TEXT                Record why this node deliberately serves no
                                  mission, exempting it from the orphan
                                  metric, the board flag, and the ordering
                                  tiebreaker. Pass 'null' to clear.
  --dispatch-verb TEXT            Verb a dispatcher launches this node with
                                  (US3), e.g. /think. Refused at write when it
                                  is not one bare verb word; the
                                  config.dispatch allowlist still applies at
                                  dispatch. Pass 'null' to clear (revert to
                                  the /target --no-merge default).
  --dispatch-brief TEXT           Free-text brief carried to the worker via
                                  TARGET_BRIEF env at cold-start (US3), never
                                  the command line. Warns at write and is
                                  refused at dispatch when over the 8 KB env
                                  budget. Pass 'null' to clear.
  --type TEXT                     Update node type (feature|epic|bug)
  --public / --no-public          Mark node for the public roadmap (jiv
                                  backlog roadmap)
  --project TEXT                  Reproject this node (use for migrating
                                  wrong-scope nodes)
  -c, --cwd TEXT                  Update cwd (pair with --project for
                                  migration)
  --source-node TEXT              Origin node this node came out of (id, slug,
                                  or hex). 'null' clears; a self-reference or
                                  an unresolved id refuses.
  --related TEXT                  Replace the related list (asserted,
                                  symmetric, non-blocking); repeat or comma-
                                  separate. 'null' clears.
  --blocked-by TEXT               Replace blocked_by list
  --add-blocker TEXT              Append blocker IDs
  --remove-blocker TEXT           Remove blocker IDs
  --acknowledge-collisions TEXT   Comma-separated ab-IDs of collisions
                                  deliberately accepted. Pass
                                  '__skipped_check__' to record a skipped
                                  check.
  --parent TEXT                   Set parent node ID. Pass 'null' to clear
                                  (de-orphan to top-level). Validates target
                                  exists and rejects cycles. Moving a
                                  contained node away from its owner un-
                                  contains it.
  --completion-note TEXT          Append free-text completion note. Multiple
                                  calls append with ' + ' separator.
                                  Whitespace-only is a no-op. Pass 'null' to
                                  clear.
  --add-pr INTEGER                Append a follow-up PR number to
                                  additional_prs. Pair with --add-pr-url /
                                  --add-pr-note for context. Re-adding an
                                  existing number updates that entry in place.
  --add-pr-url TEXT               URL for the --add-pr entry (optional).
  --add-pr-note TEXT              One-line note for the --add-pr entry
                                  (optional).
  --remove-pr INTEGER             Remove a PR entry from additional_prs by
                                  number. No-op if absent. The primary
                                  pr_number is unaffected (use --pr-number to
                                  change that).
  --caused-by TEXT                Node id this node was created to address
                                  (causal link, W4). Pass 'null' to clear.
  --fixes-pr INTEGER              PR number this node fixes (causal link, W4).
                                  Pass 0 to clear.
  --reverted / --no-reverted      Mark this node's ship as reverted (manual
                                  fallback for reconcile's best-effort revert
                                  detection).
  -F, --force                     Escape the one-plan-one-node refusal on
                                  --plan-path: bind this node to a plan
                                  another node already owns (a deliberate
                                  repoint). The other holder is still named on
                                  stderr.
  --help                          Show this message and exit.
)HELP";

TEST(UpdateHelp, TheWholePage) {
  // help_text returns a std::string, so this compares contents rather than addresses, and a change
  // to just one of the two copies fails.
  EXPECT_EQ(help_text(), kHelp);
  // The doors, tags and the retired tier are parsed but not shown.
  for (std::string_view absent : {"--status", "--leave", "--set", "--tag", "--untag", "--model-tier"})
    EXPECT_EQ(help_text().find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace jiv::backlog::update_cli
