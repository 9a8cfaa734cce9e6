// The `harness-matrix` door through the built program, over fixture repositories
// of the layout it expects, and the skill scan the verb matrix reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/testkit/test_env.h"
#include "harness/matrix/harness_matrix.h"

namespace jiv::harness_matrix {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Runs the built program against fixture repositories and checks its output, exit status and
// files, and also calls skill_needs and sorted_entries directly. fixture_repo lays out a root,
// door runs the program with the given words, and fresh_documents renders the expected texts in
// this process. Those texts come from the same render functions that run_client calls, so
// comparing them tests how the door finds, reads and delivers, not the wording; a few literal rows
// in the print test pin some of the content.
const char* kTable = "crates/jiv-agents/src/harness_capabilities.toml";

// A repository of the door's layout: the packaged table as its canonical copy,
// and the given skills (directory name to SKILL.md text).
fs::path fixture_repo(const std::string& name, const std::map<std::string, std::string>& skills) {
  // Each test passes a name of its own, so fixtures do not overlap even if tree() were the same
  // for them all.
  const fs::path root = tree() / name;
  write_file(root / kTable, std::string(hc::packaged_text()));
  // Made explicitly so that a fixture without skills still has the directory, whose absence is an
  // error of its own.
  fs::create_directories(root / "skills");
  for (const auto& [dir, text] : skills) write_file(root / "skills" / dir / "SKILL.md", text);
  return root;
}

// Each entry covers one rule of the scan. zeta is named "alpha", so order by directory and order
// by name differ; beta has its name line indented, where it does not count; gamma writes its needs
// as an inline list, which is not collected.
const std::map<std::string, std::string> kThreeSkills = {
    {"zeta", "---\nname: \"alpha\"\nmetadata:\n  requires:\n    harness:\n      - loop\n      - claude\n---\nbody\n"},
    {"beta", "---\ndescription: x\n  name: not-a-name\n---\n"},
    {"gamma", "---\nname: gamma\nharness: [loop, claude]\n---\n"},
};

// Puts the program path and the verb in front, so callers pass only the words that come after
// them.
jiv::testing::ProcResult door(std::vector<std::string> words, std::optional<fs::path> cwd = std::nullopt) {
  words.insert(words.begin(), {jiv::testing::bin("jiv-agents").string(), "harness-matrix"});
  jiv::testing::RunOptions o;
  o.cwd = cwd;
  return jiv::testing::run(words, o);
}

// The two documents the fixture renders, from the same table the door reads.
std::pair<std::string, std::string> fresh_documents(const fs::path& root) {
  auto contract = hc::HarnessContract::parse(read_file(root / kTable));
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(contract);
  auto skills = skill_needs(root, need_vocabulary(*contract));
  EXPECT_TRUE(skills) << skills.error();
  const std::vector<std::string> columns(KNOWN_HARNESSES.begin(), KNOWN_HARNESSES.end());
  return {render_matrix(*contract, columns), render_verb_matrix(*contract, *skills)};
}

TEST(MatrixDoor, SkillsAreReadInByteOrderOfTheirDirectories) {
  const fs::path root = fixture_repo("scan", kThreeSkills);
  // This directory and the loose file below bring the entries to five, of which only three hold a
  // SKILL.md and may give a record.
  fs::create_directories(root / "skills" / "empty-dir");
  write_file(root / "skills" / "loose.md", "---\nname: loose\n---\n");
  auto contract = hc::HarnessContract::packaged();
  auto skills = skill_needs(root, need_vocabulary(*contract));
  ASSERT_TRUE(skills) << skills.error();
  // Fatal, because the lines below index three records.
  ASSERT_EQ(skills->size(), 3u);
  EXPECT_EQ((*skills)[0].name, "beta");  // no name line in the first column: the directory's name
  EXPECT_TRUE((*skills)[0].needs.empty());
  EXPECT_EQ((*skills)[1].name, "gamma");
  EXPECT_TRUE((*skills)[1].needs.empty());  // an inline list is not read
  EXPECT_EQ((*skills)[2].name, "alpha");
  EXPECT_EQ((*skills)[2].needs, (std::vector<std::string>{"loop", "claude"}));
}

TEST(MatrixDoor, TheDirectoryListingSortsByBytes) {
  const fs::path dir = tree() / "listing";
  for (const char* n : {"b", "a", "C"}) fs::create_directories(dir / n);
  auto entries = sorted_entries(dir);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.filename().string());
  // The byte of "C" (0x43) is below that of "a" (0x61), so a case-insensitive or locale-aware
  // order would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "a", "b"}));
  EXPECT_FALSE(sorted_entries(dir / "missing"));
}

TEST(MatrixDoor, SkillScanRefusals) {
  auto contract = hc::HarnessContract::packaged();
  const auto vocabulary = need_vocabulary(*contract);
  struct Case {
    std::string name, text, error_tail;
  };
  // "quoted" shows that needs keep their quotes, unlike names, so "loop" in quotes is not the word
  // loop. "huge" has 19 bytes of valid front matter and 1048576 more, so it is over the 1 MiB cap
  // and fails in the read, before its front matter is looked at.
  const Case cases[] = {
      {"nofront", "name: x\n", "no frontmatter"},
      {"quoted", "---\nharness:\n  - \"loop\"\n---\n",
       "SKILL.md: metadata.requires.harness value \"\\\"loop\\\"\" is outside the vocabulary"},
      {"unknown", "---\nharness:\n  - teleport\n---\n",
       "SKILL.md: metadata.requires.harness value \"teleport\" is outside the vocabulary"},
      {"huge", "---\nname: huge\n---\n" + std::string(1024 * 1024, 'x'), "SKILL.md: "},
  };
  for (const auto& c : cases) {
    const fs::path root = fixture_repo("refuse-" + c.name, {{"s", c.text}});
    auto skills = skill_needs(root, vocabulary);
    ASSERT_FALSE(skills) << c.name;
    EXPECT_NE(skills.error().find(c.error_tail), std::string::npos) << c.name << ": " << skills.error();
    // The three kinds of error start differently: a failed read has its own lead-in before the
    // path, a vocabulary error starts with the path, and "no frontmatter" names no file, so only
    // the search above applies to it.
    if (c.name == "huge") {
      EXPECT_TRUE(skills.error().starts_with("cannot read " + (root / "skills/s/SKILL.md").string() + ": "))
          << skills.error();
    } else if (c.name != "nofront") {
      EXPECT_TRUE(skills.error().starts_with((root / "skills/s/SKILL.md").string())) << skills.error();
    }
  }
  EXPECT_EQ(skill_needs(tree() / "no-such-root", vocabulary).error().rfind("cannot read the skills directory: ", 0), 0u);
}

TEST(MatrixDoor, PrintModeShowsBothDocuments) {
  const fs::path root = fixture_repo("print", kThreeSkills);
  // Unknown words are ignored, and a trailing --table falls back to the default path.
  auto r = door({"--root", root.string(), "--json", "--table"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto [matrix, verbs] = fresh_documents(root);
  EXPECT_EQ(r.out, matrix + "\n\n" + verbs + "\n");
  // Print mode must not even create the output directory.
  EXPECT_FALSE(fs::exists(root / "docs"));
  // The gemini row refuses the command surface, hermes has no row.
  EXPECT_NE(verbs.find("| alpha | loop, claude | native | absent | `absent` |"), std::string::npos) << verbs;
  EXPECT_NE(verbs.find("| `unmeasured` | `unmeasured` |"), std::string::npos);
}

TEST(MatrixDoor, TheRootIsFoundUpwardFromTheCurrentDirectory) {
  const fs::path root = fixture_repo("upward", kThreeSkills);
  fs::create_directories(root / "a" / "b");
  // --root as the last word has no value and counts as not given, so the search starts in a/b and
  // passes a before it finds the table in the root.
  auto from_below = door({"--root"}, root / "a" / "b");
  ASSERT_EQ(from_below.exit_code, 0) << from_below.err;
  // The way the root was found must not show in the output.
  EXPECT_EQ(from_below.out, door({"--root", root.string()}).out);
  // This project's own layout keeps the table elsewhere, so no ancestor holds it.
  fs::create_directories(tree() / "plain");
  auto none = door({}, tree() / "plain");
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err,
            "jiv doctor harness-matrix: cannot locate the repo root: no ancestor holds the canonical capability table\n");
  EXPECT_EQ(none.out, "");
}

TEST(MatrixDoor, FailuresPrintOneLineAndWriteNothing) {
  // Its table and skills are valid, so the two cases that use it can fail only through the file
  // named by --table.
  const fs::path root = fixture_repo("fail", kThreeSkills);
  write_file(tree() / "bad.toml", "map_version = \"x\"\n");
  const fs::path noskills = tree() / "noskills";
  // Writes the table alone, so this root has no skills directory.
  write_file(noskills / kTable, std::string(hc::packaged_text()));
  const fs::path nofront = fixture_repo("fail-front", {{"a", "plain text\n"}});
  struct Case {
    std::vector<std::string> words;
    std::string err_prefix;
  };
  // Every case passes --write, so the missing docs directories checked at the end show that all
  // input is read before the first write.
  const Case cases[] = {
      {{"--write", "--root", root.string(), "--table", (tree() / "absent.toml").string()},
       "jiv doctor harness-matrix: cannot read the capability table: "},
      {{"--write", "--root", root.string(), "--table", (tree() / "bad.toml").string()},
       "jiv doctor harness-matrix: capability contract error: harness capability contract: "},
      {{"--write", "--root", noskills.string()}, "jiv doctor harness-matrix: cannot read the skills directory: "},
      {{"--write", "--root", nofront.string()}, "jiv doctor harness-matrix: no frontmatter\n"},
  };
  for (const auto& c : cases) {
    auto r = door(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.err_prefix;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
    // One newline in all: a second diagnostic, or a message broken over two lines, would fail.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const auto& r : {root, noskills, nofront}) EXPECT_FALSE(fs::exists(r / "docs")) << r;
}

TEST(MatrixDoor, WriteModeWritesBothFilesWhole) {
  const fs::path root = fixture_repo("write", kThreeSkills);
  auto r = door({"--write", "--root", root.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "harness matrix written to docs/harnesses/capability-matrix.md\n"
            "harness matrix written to docs/harnesses/verb-matrix.md\n");
  auto [matrix, verbs] = fresh_documents(root);
  EXPECT_EQ(read_file(root / "docs/harnesses/capability-matrix.md"), matrix);
  EXPECT_EQ(read_file(root / "docs/harnesses/verb-matrix.md"), verbs);
  // A plain source file: the umask's mode, and no temporary left beside it.
  struct stat st {};
  ASSERT_EQ(::stat((root / "docs/harnesses/verb-matrix.md").c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once; in between it is 0 for the
  // whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, for instance, the expected mode is 0644. A temporary created with a
  // private mode such as 0600 would fail here, because the rename carries the mode along.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "docs/harnesses")) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"capability-matrix.md", "verb-matrix.md"}));
}

TEST(MatrixDoor, AFailedWriteStopsBeforeTheSecondFile) {
  const fs::path root = fixture_repo("write-fail", kThreeSkills);
  // A directory where the first document goes cannot be replaced by a file.
  write_file(root / "docs/harnesses/capability-matrix.md/keep", "x");
  auto r = door({"--write", "--root", root.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("jiv doctor harness-matrix: cannot write docs/harnesses/capability-matrix.md: ", 0), 0u)
      << r.err;
  // The success line follows a completed write, so a failure on the first document leaves stdout
  // empty.
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(root / "docs/harnesses/verb-matrix.md"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "docs/harnesses")) names.push_back(e.path().filename().string());
  // The blocking directory is the only entry, which shows that the temporary was removed after the
  // failed rename.
  EXPECT_EQ(names, std::vector<std::string>{"capability-matrix.md"});
}

// Runs two processes over the same targets. The temporary is opened with O_EXCL, so both can
// succeed only if they do not collide on its name.
TEST(MatrixDoor, TwoWritersTogetherLeaveWholeDocuments) {
  const fs::path root = fixture_repo("together", kThreeSkills);
  // Each thread writes only its own result, and both are read after the joins, so no lock is
  // needed.
  jiv::testing::ProcResult a, b;
  std::thread first([&] { a = door({"--write", "--root", root.string()}); });
  std::thread second([&] { b = door({"--write", "--root", root.string()}); });
  first.join();
  second.join();
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(b.exit_code, 0) << b.err;
  // Both processes render the same input, so the expected contents do not depend on which rename
  // came last.
  auto [matrix, verbs] = fresh_documents(root);
  EXPECT_EQ(read_file(root / "docs/harnesses/capability-matrix.md"), matrix);
  EXPECT_EQ(read_file(root / "docs/harnesses/verb-matrix.md"), verbs);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "docs/harnesses")) ++entries;
  // Just the two documents: a leftover temporary from either process would raise the count.
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace jiv::harness_matrix
