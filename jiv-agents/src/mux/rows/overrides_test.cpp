/*
 * Checks how configuration files change the harness rows, down to the exact warning lines. Most
 * tests write small TOML files, apply them to a fresh copy of a tiny contract and compare the rows
 * and the warnings added meanwhile. The last two look instead at which files are chosen from the
 * environment and at the forms of the packaged contract.
 */
#include "mux/rows/overrides.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/rows/host.h"

namespace jiv::agents_view {
namespace overrides_test {

namespace fs = std::filesystem;
using agents_config::ConfigValue;

// Claude attaches by short id and resumes by session id, so a test can tell which form an override
// touched. The zed row has tokens but is marked unsupported, to show that the mark outlives a
// merge.
constexpr const char* kContract = R"(
[harness.claude]
bin = "claude"
[harness.claude.resume_strategy.forms.interactive_attach]
kind = "subcommand"
tokens = ["claude", "attach", "{short_id}"]
[harness.claude.resume_strategy.forms.interactive_resume]
kind = "flag"
tokens = ["claude", "--resume", "{session_id}"]
[harness.zed.resume_strategy.forms.interactive_attach]
kind = "unsupported"
tokens = ["zed"]
)";

Rows contract_rows() {
  auto doc = agents_config::parse_document(kContract);
  return *doc->get("harness")->as_table();
}

// The warning lines appended while `fn` ran.
template <class Fn>
std::vector<std::string> warnings_during(Fn fn) {
  // The list is shared across the process and may already hold lines from earlier tests, so only
  // those past the starting size are returned.
  auto& w = warnings_slot();
  size_t before;
  {
    std::lock_guard<std::mutex> g(w.lock);
    before = w.lines.size();
  }
  // Runs with the lock released, because the function under test appends to the same list and
  // std::mutex cannot be taken twice by one thread.
  fn();
  std::lock_guard<std::mutex> g(w.lock);
  return {w.lines.begin() + static_cast<long>(before), w.lines.end()};
}

fs::path write(const std::string& name, const std::string& text) {
  fs::path p = testing::tree() / "overrides" / name;
  testing::write_file(p, text);
  return p;
}

// An empty list stands for a form that is missing or does not parse.
std::vector<std::string> tokens_of(const Rows& rows, FormKind kind, const std::string& h) {
  auto f = declared_form_in(rows, kind, h);
  return f ? f->tokens : std::vector<std::string>{};
}

TEST(RowOverrides, GlobalAttachOverrideReplacesOnlyTheForm) {
  auto g = write("g1.toml", R"([harness.claude]
attach = {kind = "subcommand", tokens = ["claude", "attach", "{session_id}"]}
)");
  Rows rows = contract_rows();
  auto warned = warnings_during([&] { apply_row_overrides(rows, {{g, false}}); });
  EXPECT_TRUE(warned.empty());
  auto f = declared_form_in(rows, FormKind::Attach, "claude");
  ASSERT_TRUE(f);
  // The tokens array was replaced whole, so {session_id} took the place of {short_id} and the id
  // kind followed it.
  EXPECT_EQ(f->id_kind, AttachIdKind::SessionId);
  EXPECT_EQ(*rows.at("claude").get("bin")->as_string(), "claude");
  // The resume form was not mentioned in the override and has to survive the merge untouched.
  EXPECT_EQ(tokens_of(rows, FormKind::Resume, "claude"),
            (std::vector<std::string>{"claude", "--resume", "{session_id}"}));
}

// The project entry is refused outright and leaves the name open. The global entry gives only
// tokens, so its kind comes from the contract row it is merged into.
TEST(RowOverrides, ProjectMayNotChooseTheCommandAndTheGlobalStillApplies) {
  auto p = write("p2.toml", R"([harness.claude]
attach = {kind = "subcommand", tokens = ["sh", "-c", "evil", "{short_id}"]}
)");
  auto g = write("g2.toml", R"([harness.claude.resume_strategy.forms.interactive_attach]
tokens = ["claude", "attach", "--id", "{short_id}"]
)");
  Rows rows = contract_rows();
  auto warned = warnings_during([&] { apply_row_overrides(rows, {{p, true}, {g, false}}); });
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], p.string() +
                           ": harness \"claude\" override rejected: project files may not set tokens, pre_exec or "
                           "config_dir");
  EXPECT_EQ(tokens_of(rows, FormKind::Attach, "claude"),
            (std::vector<std::string>{"claude", "attach", "--id", "{short_id}"}));
}

// `bin` is not among the keys barred to project files, so this entry is accepted. The global entry
// is then skipped, not merged on top.
TEST(RowOverrides, ProjectEntryAcceptedHidesTheGlobalOne) {
  auto p = write("p3.toml", "[harness.claude]\nbin = \"claude-nightly\"\n");
  auto g = write("g3.toml", "[harness.claude]\nbin = \"claude-global\"\n");
  Rows rows = contract_rows();
  apply_row_overrides(rows, {{p, true}, {g, false}});
  EXPECT_EQ(*rows.at("claude").get("bin")->as_string(), "claude-nightly");
}

TEST(RowOverrides, RejectionsAndTheirLines) {
  struct Case {
    std::string toml;
    std::string line;  // after "{path}: harness "
  };
  // In order: unknown keys, listed ascending and without `attach`; a resume form whose kind stays
  // "flag" but whose {short_id} token no longer parses; a new harness without forms; and a name
  // containing a quote, which must come out escaped.
  const Case cases[] = {
      {"[harness.claude]\nbnn = 1\nzz = 2\nattach = {kind = \"subcommand\"}\n",
       "\"claude\" override rejected: unknown keys: bnn, zz"},
      {"[harness.claude.resume]\ntokens = [\"claude\", \"--resume\", \"{short_id}\"]\n",
       "\"claude\" override rejected: the merged interactive_resume form no longer parses"},
      {"[harness.newh]\nbin = \"x\"\n", "\"newh\" add rejected: no parsable form block"},
      {"[harness.\"a\\\"b\"]\nbin = \"x\"\n", "\"a\\\"b\" add rejected: no parsable form block"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto g = write("rej" + std::to_string(n++) + ".toml", c.toml);
    Rows rows = contract_rows();
    // A rejected entry must leave no trace, so the whole table is compared, not just the harness
    // named.
    Rows before = rows;
    auto warned = warnings_during([&] { apply_row_overrides(rows, {{g, false}}); });
    ASSERT_EQ(warned.size(), 1u) << c.toml;
    EXPECT_EQ(warned[0], g.string() + ": harness " + c.line);
    EXPECT_EQ(rows, before) << c.toml;
  }
}

TEST(RowOverrides, UnsupportedFormsAndAdditions) {
  // Three cases in one file: tokens merged into a form that stays unsupported, a new harness whose
  // only form is unsupported, and a new harness using the shorthand without a kind.
  auto g = write("g5.toml", R"([harness.zed.resume_strategy.forms.interactive_attach]
tokens = ["zed", "{session_id}"]
[harness.only.resume_strategy.forms.interactive_attach]
kind = "unsupported"
[harness.arr]
attach = {tokens = ["a", "{session_id}"]}
)");
  Rows rows = contract_rows();
  auto warned = warnings_during([&] { apply_row_overrides(rows, {{g, false}}); });
  EXPECT_TRUE(warned.empty());
  EXPECT_FALSE(declared_form_in(rows, FormKind::Attach, "zed"));  // still marked unsupported
  EXPECT_EQ(*rows.at("zed").get("resume_strategy")->get("forms")->get("interactive_attach")->get("tokens")->as_array(),
            (agents_config::ConfigArray{"zed", "{session_id}"}));
  // An unsupported form is enough for the row to be added, though looking it up still gives none.
  EXPECT_TRUE(rows.contains("only"));
  EXPECT_FALSE(declared_form_in(rows, FormKind::Attach, "only"));
  EXPECT_EQ(tokens_of(rows, FormKind::Attach, "arr"), (std::vector<std::string>{"a", "{session_id}"}));
}

TEST(RowOverrides, FileReadTwiceAndBadFiles) {
  auto same = write("same.toml", "[harness.claude]\nbin = \"c2\"\n[harness.nope]\nbin = 1\n");
  auto bad = write("bad.toml", "[harness.claude\n");
  auto odd = write("odd.toml", "harness = 3\n");
  auto entry = write("entry.toml", "[harness]\nclaude = 5\n");
  Rows rows = contract_rows();
  auto warned = warnings_during([&] {
    // Only three lines are expected: one for the broken TOML and one per reading of `nope`. The
    // non-table values in odd.toml and entry.toml are skipped silently, and claude, accepted on
    // the first reading of same.toml, is passed over on the second.
    apply_row_overrides(rows, {{bad, true}, {odd, false}, {entry, false}, {same, true}, {same, false}});
  });
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0], bad.string() + ": invalid TOML");
  EXPECT_EQ(warned[1], warned[2]);  // the rejected addition, once per reading
  EXPECT_NE(warned[1].find("\"nope\" add rejected"), std::string::npos);
  EXPECT_EQ(*rows.at("claude").get("bin")->as_string(), "c2");
  EXPECT_FALSE(rows.contains("nope"));
}

TEST(RowOverrides, MergeField) {
  auto doc = agents_config::parse_document("t = {a = {b = 1, c = 2}}\no = {a = {c = 3, d = 4}}\nn = {a = 5}\n");
  ConfigValue t = *doc->get("t");
  merge_field(t, *doc->get("o"));
  // b is kept, c goes from 2 to 3 and d is added, which shows the merge reaching into the nested
  // table.
  EXPECT_EQ(t, *agents_config::parse_document("a = {b = 1, c = 3, d = 4}"));
  merge_field(t, *doc->get("n"));
  // A plain value replaces the whole table.
  EXPECT_EQ(t, *agents_config::parse_document("a = 5"));
  ConfigValue arr = agents_config::ConfigArray{1, 2, 3};
  merge_field(arr, agents_config::ConfigArray{9});
  EXPECT_EQ(arr, ConfigValue(agents_config::ConfigArray{9}));
}

TEST(RowOverrides, CandidateFiles) {
  fs::path home = testing::tree() / "home";
  {
    // The empty settings variable must act as unset, which sends the global lookup to the home
    // directory.
    testing::EnvScope env({{"PWD", "/work/p"}, {"JIV_GLOBAL_SETTINGS_PATH", ""}});
    auto files = override_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, fs::path("/work/p/.jiv/config.toml"));
    EXPECT_TRUE(files[0].project);
    EXPECT_EQ(files[1].path, home / ".jiv" / "config.toml");
    EXPECT_FALSE(files[1].project);
  }
  testing::EnvScope env("JIV_GLOBAL_SETTINGS_PATH", "/etc/jiv/settings.yaml");
  // Only the directory of the settings path is used; its file name is replaced.
  EXPECT_EQ(override_files().back().path, fs::path("/etc/jiv/config.toml"));
}

TEST(RowOverrides, PackagedContractForms) {
  auto claude = declared_form(FormKind::Attach, "claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->id_kind, AttachIdKind::ShortId);
  EXPECT_EQ(*claude->render("1a2b3c4d"), (std::vector<std::string>{"claude", "attach", "1a2b3c4d"}));
  const auto& attach_table =
      *resolved_rows().at("claude").get("resume_strategy")->get("forms")->get("interactive_attach");
  // The same table parses as an attach form but not as a resume form, so the requested kind takes
  // part in parsing.
  EXPECT_FALSE(parse_form(FormKind::Resume, attach_table));
  auto codex = declared_form(FormKind::Attach, "codex");
  ASSERT_TRUE(codex);
  // The id lands inside one shell argument, in single quotes, between the other words of the
  // second command.
  EXPECT_EQ(*codex->render("X"),
            (std::vector<std::string>{
                "sh", "-c", "'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' 'X' '--remote' 'unix://'"}));
  EXPECT_FALSE(declared_form(FormKind::Resume, "no-such-harness"));
}

}  // namespace overrides_test
}  // namespace jiv::agents_view
