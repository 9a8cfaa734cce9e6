#include "needs/attention_arm/sink_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::attention_arm::pass {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AttentionSinkIo, CreateNewNeverOverwritesAndLeavesNoTemporary) {
  RealIo io(tree());
  const fs::path page = tree() / "questions" / "deep" / "q-1.md";
  auto made = io.create_new(page, "first");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(*made);
  auto again = io.create_new(page, "second");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_file(page), "first");
  // The second call had text to write as well, so a listing with only q-1.md shows that neither
  // call left a temporary behind.
  EXPECT_EQ(names_in(page.parent_path()), (std::vector<std::string>{"q-1.md"}));
  auto text = io.read(page);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "first");
}

TEST(AttentionSinkIo, WriteAtomicKeepsTheModeOfTheFileItReplaces) {
  // A mask of 022 turns a default 0666 into 0644, so the mode expected of the new page does not
  // depend on who runs the test.
  jiv::testing::UmaskScope umask(022);
  RealIo io(tree());
  const fs::path page = tree() / "q" / "private.md";
  write_file(page, "old");
  // 0600 differs from the default 0644, so finding it after the write proves it was carried over.
  ASSERT_EQ(::chmod(page.c_str(), 0600), 0);
  ASSERT_TRUE(io.write_atomic(page, "new"));
  EXPECT_EQ(read_file(page), "new");
  EXPECT_EQ(jiv::testing::mode_of(page), 0600u);
  const fs::path fresh = tree() / "q" / "fresh.md";
  ASSERT_TRUE(io.write_atomic(fresh, "x"));
  EXPECT_EQ(jiv::testing::mode_of(fresh), 0644u) << "a new page gets the default mode";
  EXPECT_EQ(names_in(page.parent_path()), (std::vector<std::string>{"fresh.md", "private.md"}));
}

TEST(AttentionSinkIo, ListMdTakesTheExactExtensionInByteOrder) {
  RealIo io(tree());
  const fs::path dir = tree() / "pages";
  for (const char* f : {"a.md", "B.md", "c.MD", "d.md.tmp"}) write_file(dir / f, "x");
  fs::create_directories(dir / "e.md");
  std::vector<std::string> got;
  for (const auto& p : io.list_md(dir)) got.push_back(p.filename().string());
  // Byte order puts "B" (0x42) before "a" (0x61). c.MD and d.md.tmp fall out because their
  // extensions are not exactly "md", while e.md stays although it is a directory: only the name
  // counts.
  EXPECT_EQ(got, (std::vector<std::string>{"B.md", "a.md", "e.md"}));
  EXPECT_TRUE(io.list_md(tree() / "missing").empty());
  EXPECT_TRUE(io.path_exists(dir / "a.md"));
  EXPECT_FALSE(io.path_exists(dir / "z.md"));
  // The directory "done" does not exist yet, so this passes only if the rename makes the parent
  // first.
  ASSERT_TRUE(io.rename(dir / "a.md", dir / "done" / "q-1.md"));
  EXPECT_EQ(read_file(dir / "done" / "q-1.md"), "x");
}

TEST(AttentionSinkIo, TheClearCommandAnswersItsReceiptOrItsExit) {
  // A case with a receipt expects success; one without expects `error`. In the first case stderr
  // is "working", then "  cleared q-1 \r", then blank lines: the last line with text wins, trimmed
  // to "cleared q-1".
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::string> receipt;
    std::string error;
  } cases[] = {
      {"the receipt line without the blank lines after it",
       {{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDERR", "working\n  cleared q-1 \r\n\n  \n"}},
       "cleared q-1",
       ""},
      {"a failing clear", {{"FAKE_JIV_EXIT", "2"}, {"FAKE_JIV_STDERR", "no such question\n"}}, std::nullopt,
       "clear exited 2"},
      {"a clear ended by a signal", {{"FAKE_JIV_CRASH", "1"}}, std::nullopt, "clear exited -1"},
      {"a clear past its bound is killed", {{"FAKE_JIV_DELAY_MS", "30000"}}, std::nullopt, "clear exited -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call log of the previous case must go, or its identical entry would satisfy the check at
    // the end of this one.
    fs::remove_all(tree() / "fake");
    jiv::testing::JivStandIn jiv(c.knobs);
    // The one-second bound is far below the 30000 ms delay of the last case, so that case ends by
    // the kill and not by itself.
    RealIo io(tree(), 1);
    auto got = io.clear("q-1", "b; rm -rf ~ \"x\"");
    if (c.receipt) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.receipt);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    // The id and the answer reach the command as single arguments.
    const std::string calls = read_file(tree() / "fake" / "calls.jsonl");
    EXPECT_NE(calls.find(R"(["inbox","outstanding","clear","q-1","--answer","b; rm -rf ~ \"x\""])"), std::string::npos)
        << calls;
  }
}

TEST(AttentionSinkIo, TheNoticeSaysWhetherItWasDelivered) {
  {
    jiv::testing::JivStandIn jiv;
    RealIo io(tree());
    EXPECT_TRUE(io.notify("Two options ticked", "q-1: tick one"));
    // The "--" ends the options, so a subject that starts with a dash still arrives as text.
    EXPECT_NE(read_file(tree() / "fake" / "calls.jsonl").find(R"(["inbox","notify","--","Two options ticked","q-1: tick one"])"),
              std::string::npos);
  }
  jiv::testing::JivStandIn failing(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_EXIT", "1"}});
  RealIo io(tree());
  EXPECT_FALSE(io.notify("s", "b"));
}

// A failed router load is kept: the registry is read once per seam, and every
// route of that seam answers the same error.
TEST(AttentionSinkIo, TheRouterIsLoadedOncePerSeam) {
  const fs::path registry = paths::AgentsHome::from_env().path() / "registry.json";
  // A directory where the file should be makes the registry unreadable, so the first load fails.
  fs::create_directories(registry);
  RealIo io(tree());
  attention::AttentionItem item;
  item.id = "q-1";
  auto first = io.route(item);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("attention_route: registry unreadable (", 0), 0u) << first.error();
  // With the obstacle gone a fresh load succeeds, as the new seam shows below, so the same error
  // here can only be the kept one.
  fs::remove_all(registry);
  auto second = io.route(item);
  ASSERT_FALSE(second) << "the registry is not read again";
  EXPECT_EQ(second.error(), first.error());
  RealIo next(tree());
  EXPECT_TRUE(next.route(item)) << "the next step's seam loads afresh";
}

}  // namespace
}  // namespace jiv::attention_arm::pass
