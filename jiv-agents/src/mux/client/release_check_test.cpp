// The release check against the Homebrew and uv stand-ins on a PATH of their
// own, the parsers of their outputs, and the upgrade's one result line.
#include "mux/client/release_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"
#include "install/update_prebuilt/testing/release_bases.h"

namespace jiv::client::release_check {
namespace {
namespace fs = std::filesystem;
namespace tk = ::jiv::testing;
using tk::EnvScope;

/// A PATH holding only the named stand-ins and the system's tools, their knobs set.
std::map<std::string, std::optional<std::string>> installer_env(
    std::initializer_list<std::string> tools, std::map<std::string, std::optional<std::string>> knobs = {}) {
  // Builds the directory of links and returns the variables to set; nothing takes effect until a
  // test hands the map to an EnvScope. Link errors are ignored, so calling it again over an
  // existing directory does no harm.
  const fs::path bin = tk::tree() / "installer-bin";
  fs::create_directories(bin);
  // Linked for every caller, because a probe that finds a newer version goes on to fetch its notes
  // with curl.
  for (const auto& t : {std::string("curl")}) {
    std::error_code ec;
    fs::create_symlink(tk::fake_bin(t), bin / t, ec);
  }
  for (const auto& t : tools) {
    std::error_code ec;
    fs::create_symlink(tk::fake_bin(t == "uv" ? "uv-bin/uv" : t), bin / t, ec);
  }
  knobs["PATH"] = bin.string() + ":/usr/bin:/bin";
  knobs["JIV_FAKE_DIR"] = (tk::tree() / "fake").string();
  knobs["JIV_RELEASE_REPO"] = "owner/jiv";
  // Must name the same "tools" directory that `write_receipt` writes under, since the code under
  // test builds the receipt's path from uv's answer.
  knobs["FAKE_UV_TOOL_DIR"] = (tk::tree() / "tools").string();
  return knobs;
}

void write_receipt(const std::string& requirement) {
  // Another requirement comes first, so the receipt reader has to go past it to find jiv.
  tk::write_file(tk::tree() / "tools/jiv/uv-receipt.toml",
                      "[tool]\nrequirements = [{ name = \"other\" }, " + requirement + "]\n");
}

TEST(ReleaseStripAnsi, DropsEscapesUpToTheirLetter) {
  EXPECT_EQ(strip_ansi("a\x1b[31mred\x1b[0m"), "ared");
  // An escape cut short by the end of the text is dropped along with its opening.
  EXPECT_EQ(strip_ansi("x\x1b["), "x");
  EXPECT_EQ(strip_ansi("\x1b]0;title\x07\x1b[1mok"), "itle\aok");  // an OSC ends at its first letter
  EXPECT_EQ(strip_ansi("plain"), "plain");
}

/// A parser's answer against the case: the versions (none: no newer one), or the error when one is named.
void expect_parsed(const Parsed& p, const std::optional<Versions>& versions, const std::string& error,
                   const std::string& input) {
  // An empty `error` means the parse must succeed. The ASSERT macros need a void function and
  // leave only this helper, so the caller's loop goes on to its next row.
  if (error.empty()) {
    ASSERT_TRUE(p) << input << ": " << p.error();
    EXPECT_EQ(*p, versions) << input;
  } else {
    ASSERT_FALSE(p) << input;
    EXPECT_EQ(p.error(), error) << input;
  }
}

// A row with neither versions nor an error is the "up to date" answer. The row with " 1 " and "3 "
// shows that versions come back untrimmed, and that the first of several installed versions is
// used.
TEST(ReleaseParseBrew, Table) {
  struct Case {
    std::string json;
    std::optional<Versions> versions;
    std::string error;
  } cases[] = {
      {R"({"formulae":[]})", std::nullopt, ""},
      {R"({"formulae":[{"name":"jiv","installed_versions":["0.3.1"],"current_version":"0.4.0"}]})",
       Versions{"0.3.1", "0.4.0"}, ""},
      {R"({"formulae":[{"name":"owner/tap/jiv","installed_versions":[" 1 ","2"],"current_version":"3 "}]})",
       Versions{" 1 ", "3 "}, ""},
      {R"({"formulae":[{"name":"jiv-nightly"}]})", std::nullopt, "unexpected formula in jiv outdated output: jiv-nightly"},
      {R"({"formulae":[{"name":"jiv","installed_versions":["1"],"current_version":"  "}]})", std::nullopt,
       "jiv formula has an empty version"},
      {R"({"formulae":[{"name":"jiv","installed_versions":[],"current_version":"1"}]})", std::nullopt,
       "jiv formula is missing an installed version"},
      {R"({"formulae":[{"name":"jiv","installed_versions":["1"]}]})", std::nullopt,
       "jiv formula is missing the current version"},
      {R"({"formulae":[{"installed_versions":["1"]}]})", std::nullopt, "formula row is missing its name"},
      {R"({"casks":[]})", std::nullopt, "missing formulae array"},
  };
  for (const auto& c : cases) expect_parsed(parse_brew_outdated(c.json), c.versions, c.error, c.json);
  // Kept out of the table because the rest of the message is the JSON library's own wording; only
  // the prefix is fixed.
  const Parsed bad = parse_brew_outdated("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON: ")) << bad.error();
}

// The rows cover colour codes with CRLF endings, a jiv row indented below another tool's, and a
// program line "- jiv" that must not pass for a tool row. A malformed jiv row is an error and not
// "no newer version".
TEST(ReleaseParseUv, Table) {
  struct Case {
    std::string text;
    std::optional<Versions> versions;
    std::string error;
  } cases[] = {
      {"jiv v0.3.1 [latest: 0.4.0]\n- jiv-py\n", Versions{"0.3.1", "0.4.0"}, ""},
      {"\x1b[1mjiv\x1b[0m v0.3.1 \x1b[2m[latest: 0.4.0]\x1b[0m\r\n", Versions{"0.3.1", "0.4.0"}, ""},
      {"ruff v0.1 [latest: 0.2]\n- ruff\n  jiv v1 [latest:  2 ]\n", Versions{"1", "2"}, ""},
      {"ruff v0.1 [latest: 0.2]\n- jiv\n", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"jiv v0.3.1\n", std::nullopt, "missing latest version"},
      {"jiv v0.3.1 latest 0.4.0\n", std::nullopt, "missing latest version"},
      {"jiv 0.3.1 [latest: 0.4.0]\n", std::nullopt, "unrecognized jiv outdated row"},
      {"jiv v [latest: 0.4.0]\n", std::nullopt, "empty version in jiv outdated row"},
      {"jiv v1 [latest:  ]\n", std::nullopt, "empty version in jiv outdated row"},
      {"jiv v1 bad\njiv v1 [latest: 2]\n", std::nullopt, "missing latest version"},  // the first row is final
  };
  for (const auto& c : cases) expect_parsed(parse_uv_outdated(c.text), c.versions, c.error, c.text);
}

// The path on requirement "x" does not count against jiv, while a jiv entry with `editable =
// false` does. The last three rows, with no jiv entry, a value of the wrong type and broken TOML,
// all give none.
TEST(ReleaseReceipt, OnlyAnIndexRequirementIsYes) {
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"[tool]\nrequirements = [{ name = \"jiv\" }]\n", true},
      {"[tool]\nrequirements = [{ name = \"x\", path = \"/p\" }, { name = \"jiv\", specifier = \">=1\" }]\n", true},
      {"[tool]\nrequirements = [{ name = \"jiv\", editable = false }]\n", false},
      {"[tool]\nrequirements = [{ name = \"jiv\", directory = \"/src\" }]\n", false},
      {"[tool]\nrequirements = [{ name = \"jiv\", git = \"https://g/x\" }]\n", false},
      {"[tool]\nrequirements = [{ name = \"jiv\", url = \"https://x/jiv.whl\" }]\n", false},
      {"[tool]\nrequirements = [{ name = \"other\" }]\n", std::nullopt},
      {"[tool]\nrequirements = \"jiv\"\n", std::nullopt},
      {"not = [toml\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(receipt_is_index(text), want) << text;
}

TEST(ReleaseRun, MapsExitSignalAndTimeout) {
  // The shell's printf turns \377 into the byte ff, which is not valid UTF-8 anywhere, so U+FFFD
  // is expected in its place.
  const auto lossy = run("/bin/sh", {"-c", "printf 'a\\377b'"}, kProbeTimeout);
  ASSERT_TRUE(lossy) << lossy.error();
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(*lossy, "a\xEF\xBF\xBD" "b");
  // The error holds the status alone; what the child printed on either stream is not in it.
  EXPECT_EQ(run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, kProbeTimeout).error(), "exit 3");
  // A child ended by a signal has no exit code, which is reported as -1.
  EXPECT_EQ(run("/bin/sh", {"-c", "kill -TERM $$"}, kProbeTimeout).error(), "exit -1");
  // With exec the shell becomes the sleep itself, so the process being timed has no child left
  // behind it.
  EXPECT_EQ(run("/bin/sh", {"-c", "exec sleep 30"}, std::chrono::seconds(1)).error(), "timed out after 1s");
  // The wording is the system's, so the test asks only that there is some.
  EXPECT_FALSE(run((tk::tree() / "missing").string(), {}, kProbeTimeout).error().empty());
}

TEST(ReleaseProbe, HomebrewAloneDecidesABrewInstall) {
  // A uv with a newer version and a good receipt are laid out as bait: if the code turned to uv,
  // 9.9 or a logged uv call would show it.
  EnvScope env(installer_env({"brew", "uv"}, {{"FAKE_BREW_LATEST", "0.4.0"}, {"FAKE_UV_LATEST", "9.9"}}));
  write_receipt("{ name = \"jiv\" }");
  const InstallerFacts brew{true, (tk::tree() / "installer-bin/uv").string()};
  EXPECT_EQ(probe_release_with(brew), ReleaseOutcome(Current{true}));  // jiv is not in the Cellar
  tk::write_file(tk::tree() / "fake/brew/Cellar/jiv", "0.3.1\n");
  EXPECT_EQ(probe_release_with(brew), ReleaseOutcome(Available{"0.3.1", "0.4.0", true, {}}));
  EXPECT_EQ(tk::read_file(tk::tree() / "fake/calls.jsonl").find("\"uv\""), std::string::npos);
  // Even a failing brew must be reported as a failure and not be covered by uv's answer.
  EnvScope fail("FAKE_BREW_EXIT", "1");
  EXPECT_EQ(probe_release_with(brew), ReleaseOutcome(Failed{"brew outdated: exit 1"}));
}

// Takes the steps in order: no receipt, a receipt that is not from an index, a good one, then
// failures of the two uv commands in turn.
TEST(ReleaseProbe, UvBranchReadsItsReceipt) {
  EnvScope env(installer_env({"uv"}, {{"FAKE_UV_LATEST", "0.5.0"}}));
  const InstallerFacts uv{false, "uv"};
  EXPECT_EQ(probe_release_with(uv), ReleaseOutcome(Unknown{}));  // no receipt
  write_receipt("{ name = \"jiv\", editable = false }");
  EXPECT_EQ(probe_release_with(uv), ReleaseOutcome(Unknown{}));
  write_receipt("{ name = \"jiv\" }");
  EXPECT_EQ(probe_release_with(uv), ReleaseOutcome(Available{"0.4.0", "0.5.0", false, {}}));
  {
    // Set for this block only, so the later cases see 0.5.0 again.
    EnvScope same("FAKE_UV_LATEST", "0.4.0");
    EXPECT_EQ(probe_release_with(uv), ReleaseOutcome(Current{false}));
  }
  {
    // A row without its latest version must surface as a failure naming the command, not as
    // Current.
    EnvScope garbage("FAKE_UV_OUTDATED_GARBAGE", "jiv v0.3.1\n");
    EXPECT_EQ(probe_release_with(uv), ReleaseOutcome(Failed{"uv tool list --outdated: missing latest version"}));
  }
  {
    EnvScope slow("FAKE_UV_TOOL_DIR_EXIT", "4");
    EXPECT_EQ(probe_release_with(uv), ReleaseOutcome(Failed{"uv tool dir: exit 4"}));
  }
  // Neither a Homebrew install nor a uv to ask, so there is nothing to probe.
  EXPECT_EQ(probe_release_with(InstallerFacts{false, std::nullopt}), ReleaseOutcome(Unknown{}));
}

TEST(ReleaseProbe, AScriptInTheCellarOfJivIsAHomebrewInstall) {
  const fs::path cellar = tk::tree() / "homebrew/Cellar/jiv/0.3.1/bin/jiv-py";
  tk::write_file(cellar, "#!/bin/sh\n");
  fs::permissions(cellar, fs::perms::owner_all);
  fs::create_directories(tk::tree() / "bin");
  // The link's own path does not mention the Cellar, so the script is recognised only if the link
  // is resolved.
  fs::create_symlink(cellar, tk::tree() / "bin/jiv-py");
  // The counterpart outside any Cellar, used for the negative check at the end.
  const fs::path plain = tk::tree() / "venv/bin/jiv-py";
  tk::write_file(plain, "#!/bin/sh\n");
  fs::permissions(plain, fs::perms::owner_all);
  auto env = installer_env({"brew", "uv"}, {{"FAKE_BREW_LATEST", "0.4.0"}, {"HOME", tk::tree().string()}});
  {
    env["JIV_PY"] = (tk::tree() / "bin/jiv-py").string();
    EnvScope scope(env);
    const InstallerFacts facts = installer_facts();
    EXPECT_TRUE(facts.brew_install);
    EXPECT_TRUE(facts.uv);
    tk::write_file(tk::tree() / "fake/brew/Cellar/jiv", "0.3.1\n");
    // The one call here through `probe_release` itself, joining the facts of the machine to the
    // probe.
    EXPECT_EQ(probe_release(), ReleaseOutcome(Available{"0.3.1", "0.4.0", true, {}}));
  }
  // The map is only data, so it can be changed and put in force again by a new scope.
  env["JIV_PY"] = plain.string();
  EnvScope scope(env);
  EXPECT_FALSE(installer_facts().brew_install);
}

// The default finder answers none, which makes the upgrade use "uv" from the PATH. An empty
// function would not do the same, because the code would then look for uv through the bootstrap.
std::string upgrade_line(bool via_brew, const std::function<std::optional<std::string>()>& find = [] {
  return std::optional<std::string>{};
}) {
  std::vector<std::string> lines;
  run_upgrade_verb(via_brew, [&](std::string l) { lines.push_back(std::move(l)); return true; }, find);
  // Exactly one line is due whatever the result, so each caller checks that too.
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? "" : lines.front();
}

TEST(ReleaseUpgrade, ReportsOneLine) {
  EnvScope env(installer_env({"brew", "uv"}, {{"FAKE_UV_LATEST", "0.5.0"}, {"FAKE_BREW_LATEST", "2.0"}}));
  EXPECT_EQ(upgrade_line(false), "upgrade ok: - jiv-py");
  tk::write_file(tk::tree() / "fake/brew/Cellar/jiv", "1.0\n");
  EXPECT_EQ(upgrade_line(true), "upgrade ok: 1.0 -> 2.0");
  EXPECT_EQ(upgrade_line(true), "upgrade ok: Warning: jiv 2.0 already installed");  // the tail falls back to stderr
  {
    // The coloured message is followed by an empty line, so the expected tail shows both that
    // blank lines are skipped and that escapes are removed.
    EnvScope fail({{"FAKE_UV_UPGRADE_EXIT", "2"}, {"FAKE_UV_UPGRADE_STDERR", "error: \x1b[31mno network\x1b[0m\n\n"}});
    EXPECT_EQ(upgrade_line(false), "upgrade failed (exit 2): error: no network");
  }
  {
    EnvScope quiet("FAKE_UV_UPGRADE_EXIT", "0");
    // With nothing printed on either stream the tail is empty, and the line ends right after its
    // prefix.
    EXPECT_EQ(upgrade_line(false), "upgrade ok: ");
  }
  const std::string missing = (tk::tree() / "nowhere/uv").string();
  // The message shows the standard command, not the missing path that was tried. What follows is
  // the system's error, so only the start is compared.
  EXPECT_TRUE(upgrade_line(false, [&] { return std::optional<std::string>(missing); })
                  .starts_with("upgrade failed (uv tool upgrade jiv): "));
}

TEST(ReleaseNotesBody, KeepsBulletsUnderHeadingsWithinItsLimits) {
  // The lead line loses its trailing blanks and carriage return. Under "Fixes" the plain line, the
  // bare dash and the indented bullet are left out, and "Empty" disappears because it has no
  // lines.
  const Digest d = parse_release_body(
      "Lead line  \r\n## Skipped\n\n### Fixes \n- one\n* two\nplain under a heading\n-   \n  - indented\n"
      "### Empty\n### Feat\n- three\n");
  EXPECT_EQ(d, (Digest{{"", {"Lead line"}}, {"Fixes", {"one", "two"}}, {"Feat", {"three"}}}));
  std::string many;
  // Twelve bullets against a limit of ten kept lines.
  for (int i = 0; i < 12; ++i) many += "- l" + std::to_string(i) + "\n";
  EXPECT_EQ(parse_release_body(many).front().lines.size(), 10u);
  std::string sections;
  // Seven headings, s0 to s6, with no lead text. The unseen lead takes one of the six places, so
  // s4 is the last title kept and five sections remain.
  for (int i = 0; i < 7; ++i) sections += "### s" + std::to_string(i) + "\n- x\n";
  const Digest capped = parse_release_body(sections);
  ASSERT_EQ(capped.size(), 5u);
  EXPECT_EQ(capped.back().title, "s4");
  // Four hashes match neither heading prefix, so the line stays in the lead as plain text, hashes
  // included; the indented bullet keeps its dash for the same reason.
  EXPECT_EQ(parse_release_body("#### deep\n  - indented\n"), (Digest{{"", {"#### deep", "- indented"}}}));
}

TEST(ReleaseNotesJson, OnlyAStringBodyWithSomethingInIt) {
  EXPECT_EQ(parse_release_json(R"({"body": "- a"})"), (Digest{{"", {"a"}}}));
  EXPECT_EQ(parse_release_json(R"({"message": "Not Found"})"), std::nullopt);
  EXPECT_EQ(parse_release_json(R"({"body": 3})"), std::nullopt);
  // The body is a proper string, but its only line is a skipped heading, so there is nothing worth
  // keeping.
  EXPECT_EQ(parse_release_json(R"({"body": "## only"})"), std::nullopt);
  EXPECT_EQ(parse_release_json("not json"), std::nullopt);
}

// The memo lasts for the whole process, so no other test may leave notes for version 7.0 behind,
// or the call count here would change.
TEST(ReleaseNotesAttach, FetchesOncePerVersionAndNotAFailure) {
  EnvScope env(installer_env({}));
  update_prebuilt::testing::ScopedReleaseBases bases{"https://releases.test", "https://releases.test/api"};
  const auto calls = [] {
    const std::string log = tk::read_file(tk::tree() / "fake/calls.jsonl");
    size_t n = 0;
    for (size_t at = log.find("releases/tags/v7.0"); at != std::string::npos; at = log.find("releases/tags/v7.0", at + 1)) ++n;
    return n;
  };
  const ReleaseOutcome bare = Available{"6.0", "7.0", false, {}};
  EXPECT_EQ(attach_notes(bare), bare);  // the source answers 404: no notes, nothing kept
  tk::write_file(tk::tree() / "fake/curl/body", R"({"body": "### Fixes\n- faster"})");
  const ReleaseOutcome want = Available{"6.0", "7.0", false, {{"Fixes", {"faster"}}}};
  EXPECT_EQ(attach_notes(bare), want);
  // With the reply gone a new fetch would bring no notes, so the same answer again can come only
  // from the memo.
  fs::remove(tk::tree() / "fake/curl/body");
  EXPECT_EQ(attach_notes(bare), want);  // from the memo
  // The fetch that found nothing and the one that succeeded; the third call made no request.
  EXPECT_EQ(calls(), 2u);
  EXPECT_NE(tk::read_file(tk::tree() / "fake/calls.jsonl").find("https://releases.test/api/repos/owner/jiv/releases/tags/v7.0"),
            std::string::npos);
  // An outcome without a newer version passes through unchanged.
  EXPECT_EQ(attach_notes(ReleaseOutcome(Current{true})), ReleaseOutcome(Current{true}));
}

}  // namespace
}  // namespace jiv::client::release_check
