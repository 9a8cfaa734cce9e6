/*
 * Runs the command in-process through string streams and compares exit status, out and err. Tests
 * that touch the disk use a fixture with its own temporary directory. The last test calls fix and
 * apply_fixes directly, to pin the rewrite passes and the residue they leave apart from the
 * command around them. Many expectations are exact strings, so a change of wording in the messages
 * has to be made here as well.
 */
#include "backlog/style_check/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backlog/style_check/fix.h"

namespace jiv::backlog::style_check {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int code;
  std::string out, err;
};

// Out and err are captured apart because which stream a line lands on is part of what the tests
// check. With no input given, standard input is empty.
CliRun run_style(std::vector<std::string> args, std::string input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = run_cli(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Gives each test a fresh directory and removes it afterwards. Files are written and read in
// binary mode, so comparisons see the exact bytes.
class StyleFiles : public ::testing::Test {
 protected:
  fs::path dir_;
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("style_cli_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << body;
    return (dir_ / name).string();
  }
  std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

TEST(StyleCli, ArgumentsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_prefix;
  };
  // The rows cover each refusal in the argument loop and the combination checks after it. The
  // overflow row uses 99999999999999999999, which is above the 64-bit maximum of
  // 18446744073709551615. The last row is a passing run, to show that success also writes its
  // "inspected" line to err.
  const Case cases[] = {
      {{}, 2, "style: pass --stdin, --files, or --diff-base.\n"},
      {{"--bogus", "-h"}, 2, "style: unknown argument \"--bogus\"\n"},
      {{""}, 2, "style: unknown argument \"\"\n"},
      {{"--surface=mail"}, 2, "style: unknown argument \"--surface=mail\"\n"},
      {{"--word-cap"}, 2, "style: --word-cap requires a value\n"},
      {{"--word-cap", "-1"}, 2, "style: --word-cap expects an integer, got \"-1\"\n"},
      {{"--word-cap", "+"}, 2, "style: --word-cap expects an integer, got \"+\"\n"},
      {{"--word-cap", "12x"}, 2, "style: --word-cap expects an integer, got \"12x\"\n"},
      {{"--word-cap", ""}, 2, "style: --word-cap expects an integer, got \"\"\n"},
      {{"--word-cap", "99999999999999999999"}, 2, "style: --word-cap expects an integer"},
      {{"--surface"}, 2, "style: unknown surface '' (mail, encounter, pr-body, markdown, comment)\n"},
      {{"--surface", "Mail", "--stdin"}, 2, "style: unknown surface 'Mail'"},
      {{"--text", "a", "--text"}, 2, "style: pass --stdin, --files, or --diff-base.\n"},
      {{"--diff-base", "main"}, 2, "style: --diff-base applies to --surface markdown only.\n"},
      {{"--diff-base", "main", "--surface", "markdown", "--fix"}, 2,
       "style: --fix rewrites whole inputs; it does not combine with --diff-base.\n"},
      {{"--text", "Plain words."}, 0, "style: inspected 1 line(s) across 1 input(s).\n"},
  };
  for (const auto& c : cases) {
    auto r = run_style(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test. Rows may leave off the end of a message.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  // Help wins here because it comes before the unknown word. The first row of the table with both
  // words shows the reverse order.
  auto help = run_style({"-h", "--bogus"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("Check text against the eight style rules in docs/style-rules.md.\n\nUsage:"));
  EXPECT_TRUE(help.out.ends_with("because every input carried a style-exception.\n"));
}

TEST(StyleCli, WordCapsAndBodies) {
  std::string forty_one;
  // Every tenth word ends a sentence and a paragraph, so indexes 9, 19, 29 and 39 close four
  // groups of ten and index 40 stands alone: 41 words. Keeping sentences short leaves the word cap
  // as the rule that can fail.
  for (int i = 0; i < 41; ++i) forty_one += i % 10 == 9 ? "w.\n\n" : "w ";
  EXPECT_EQ(run_style({"--text", forty_one, "--word-cap", "+40"}).code, 1);
  EXPECT_EQ(run_style({"--text", forty_one, "--word-cap", "0"}).code, 0);  // 0 keeps the cap of 80
  // --text beats --stdin and leaves standard input unread; --stdin beats --files.
  EXPECT_EQ(run_style({"--stdin", "--text", "Plain."}, "It could be.").code, 0);
  // The named file does not exist, so a status of 0 shows that it was not opened.
  EXPECT_EQ(run_style({"--stdin", "--files", "/nonexistent/x.md"}, "Plain.").code, 0);
  // An empty body without an exception passes with 0. The "read 0 lines" refusal needs an
  // exception as well.
  auto empty = run_style({"--stdin"}, "");
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.err, "style: inspected 0 line(s) across 1 input(s).\n");
  // The byte 0xff cannot occur in valid UTF-8.
  EXPECT_EQ(run_style({"--stdin"}, "bad \xff byte").err, "style: could not read stdin\n");
  // --text followed by --json makes "--json" the body.
  EXPECT_EQ(run_style({"--text", "--json"}).code, 0);
}

TEST(StyleCli, DoorReceipt) {
  // With --files the door receipt still reads standard input.
  auto r = run_style({"--json", "--files", "/nonexistent/x.md", "--surface", "comment"},
                     "It could pass.\nstyle-exception: quoted from a user");
  // The status is 0 although the receipt below lists a rule 3 violation beside the exception.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(R"({"exception":"quoted from a user","word_count":8,"violations":[{"rule":3,)")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\"}\n"));
  EXPECT_NE(r.out.find(R"("report":"message blocked by the style rules.\n\nrule 3 (modal))"), std::string::npos);
}

TEST(StyleCli, ExceptionsSkipAndFixEchoes) {
  const std::string body = "It could; be.\nstyle-exception: verbatim log\n";
  auto r = run_style({"--stdin", "--fix"}, body);
  EXPECT_EQ(r.code, 2);
  // The semicolon is one that fix would otherwise rewrite, so equality with the input shows that
  // the exception was honoured before any fixing.
  EXPECT_EQ(r.out, body);
  EXPECT_EQ(r.err,
            "style: skipped 1 input(s) by style-exception, so no line in them was read:\n  <stdin>\n"
            "style: read 0 lines, because every input carried a style-exception, so nothing was checked.\n");
}

TEST_F(StyleFiles, FilesAreReadAndRewrittenInPlace) {
  const std::string clean = put("clean.md", "Plain words.\n");
  const std::string wrapped = put("wrapped.md", "Run it; then stop.\nIt could go.\n");
  ::chmod(wrapped.c_str(), 0640);
  // Both files go through one run: the first needs no rewrite, and the second has a semicolon, a
  // wrap and a modal.
  auto r = run_style({"--surface", "markdown", "--fix", "--files", clean, "--files", wrapped});
  EXPECT_EQ(r.code, 1) << r.err;  // the modal stays as residue
  // One line plus two lines gives 3, counted before the rewrite joins the second file into a
  // single line.
  EXPECT_EQ(r.out, "style: inspected 3 line(s) across 2 input(s).\n");
  EXPECT_EQ(read(clean), "Plain words.\n");
  EXPECT_EQ(read(wrapped), "Run it. Then stop. It could go.\n");
  struct stat st {};
  ASSERT_EQ(::stat(wrapped.c_str(), &st), 0);
  // The 0640 set above must survive the replacement of the file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(r.err.find("rule 3 (modal)"), std::string::npos);
  // Checks that the replacement leaves no dot-named file behind in the directory.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();

  const std::string excepted = put("ex.md", "style-exception: kept\n");
  // The empty file counts as an inspected input but adds no lines. The total stays 0 with one
  // input skipped, which is the case that exits 2.
  const std::string empty = put("empty.md", "");
  auto skip = run_style({"--files", excepted, "--files", empty});
  EXPECT_EQ(skip.code, 2);
  EXPECT_EQ(skip.out, "style: skipped 1 input(s) by style-exception, so no line in them was read:\n  " + excepted +
                          "\nstyle: inspected 0 line(s) across 1 input(s).\n");

  auto missing = run_style({"--files", (dir_ / "nope.md").string()});
  // A file that cannot be read gives 1, not the 2 used for bad usage.
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("style: could not read " + (dir_ / "nope.md").string() + ": ")) << missing.err;
}

// Each row gives the input, the expected text and the rules still broken afterwards, in order. A
// modal is left alone and reported. The row with a code span keeps both semicolons and reports a
// single violation, and the last row shows a join replacing the newline and the indent with one
// space.
TEST(StyleFix, PassesAndResidue) {
  struct Case {
    std::string in, out;
    std::vector<std::uint32_t> residue;
  };
  const Case cases[] = {
      {"Plain words.\n", "Plain words.\n", {}},
      {"It could pass.", "It could pass.", {kModal}},
      {"Run it; then stop", "Run it. Then stop", {}},
      {"Run `x`; then stop; now.", "Run `x`; then stop; now.", {kSemicolon}},
      {"One line.\n  Two line.\nThree line.\n", "One line. Two line. Three line.\n", {}},
  };
  for (const auto& c : cases) {
    auto f = fix(c.in, "markdown");
    EXPECT_EQ(f.text, c.out) << c.in;
    std::vector<std::uint32_t> rules;
    for (const auto& v : f.residue) rules.push_back(v.rule);
    EXPECT_EQ(rules, c.residue) << c.in;
  }
  // A wrap at index 0 joins nothing; an index past the end is skipped.
  EXPECT_EQ(apply_fixes("a\nb", {{kWrap, 0, "", ""}, {kWrap, 9, "", ""}}), "a\nb");
  // The fixer holds mail to the default cap whatever the command was told.
  std::string long_mail;
  // Eight groups of ten words and one more make 81, a single word over the default cap of 80.
  for (int i = 0; i < 81; ++i) long_mail += i % 10 == 9 ? "w.\n\n" : "w ";
  auto f = fix(long_mail, "mail");
  // The size is asserted first so that the index on the following line is valid.
  ASSERT_EQ(f.residue.size(), 1u);
  EXPECT_EQ(f.residue[0].rule, kWordcap);
}

}  // namespace
}  // namespace jiv::backlog::style_check
