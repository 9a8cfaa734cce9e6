// The readiness report as `jiv doctor update --check` hands it over, read into
// its records, and the probe's failures of the command itself.
#include "mux/client/update_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/test_env.h"

namespace jiv::client::update_menu {
namespace {
namespace fs = std::filesystem;
namespace tk = ::jiv::testing;

// Unknown keys such as `extra` are passed over, and the white space around the object is accepted.
TEST(UpdateReadinessRead, TheSmallestReportHasEverythingElseNone) {
  auto r = read_readiness(R"( {"update_ready": false, "guidance": "up to date", "extra": [1]} )" "\n");
  ASSERT_TRUE(r) << r.error();
  // Only guidance is set, so comparing whole records also checks that each other field kept its
  // default.
  UpdateReadiness want;
  want.guidance = "up to date";
  EXPECT_EQ(*r, want);
}

// Covers both ways an optional field becomes none: `degraded` is null and `name` is absent. The
// group "empty" has no `lines` key, which reads as an empty list.
TEST(UpdateReadinessRead, AFullReport) {
  auto r = read_readiness(R"({"update_ready": true, "installed_rev": "abc", "source_rev": "def",
    "installed_version": "0.4.0", "source_prs_ahead": 3, "changelog": ["one", "two"],
    "release_notes": {"highlights": [{"text": "fast", "pr": 7, "url": "https://x/7"}],
                      "groups": [{"area": "mux", "lines": [{"text": "menu"}]}, {"area": "empty"}],
                      "hidden_line": "2 more"},
    "guidance": "restart", "degraded": null,
    "running": [{"component": "pane-keeper", "verdict": "stale", "on_restart": "reexec", "survives": "panes"}],
    "running_stale": 1, "source_pin": {"behind": 2}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->update_ready);
  EXPECT_EQ(r->source_prs_ahead, 3u);
  EXPECT_EQ(r->changelog, (std::vector<std::string>{"one", "two"}));
  ASSERT_TRUE(r->release_notes);
  // The expected values stand in member order (pr, url, text) although the report gives text
  // first: fields are read by key, not by place.
  EXPECT_EQ(r->release_notes->highlights, (std::vector<ReleaseNoteLine>{{7, "https://x/7", "fast"}}));
  EXPECT_EQ(r->release_notes->groups,
            (std::vector<ReleaseNotesGroup>{{"mux", {{std::nullopt, std::nullopt, "menu"}}}, {"empty", {}}}));
  EXPECT_EQ(r->release_notes->hidden_line, "2 more");
  EXPECT_EQ(r->degraded, std::nullopt);
  EXPECT_EQ(r->running, (std::vector<RunningRow>{{"pane-keeper", std::nullopt, "stale", "reexec", "panes"}}));
  EXPECT_EQ(r->running_stale, 1u);
  EXPECT_EQ(r->source_pin, SourcePinView{2});
}

// The cases break one rule at a time: a missing key, a null where only absence is allowed, a wrong
// type, a negative count, or a value that is not an object. The nested cases also pin the path,
// down to the list index.
TEST(UpdateReadinessRead, RefusalsNameTheKeyAndItsRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"update_ready": false})", "missing field `guidance` in struct UpdateReadiness at the top level"},
      {R"({"update_ready": false, "guidance": "g", "changelog": null})", "`changelog` in struct UpdateReadiness"},
      {R"({"update_ready": false, "guidance": "g", "running_stale": null})", "`running_stale` in struct UpdateReadiness"},
      {R"({"update_ready": "yes", "guidance": "g"})", "`update_ready` in struct UpdateReadiness"},
      {R"({"update_ready": false, "guidance": "g", "source_prs_ahead": -1})", "`source_prs_ahead`"},
      {R"({"update_ready": false, "guidance": "g", "running": [{"component": "c", "verdict": "v", "on_restart": "r"}]})",
       "missing field `survives` in struct RunningRow at running[0]"},
      {R"({"update_ready": false, "guidance": "g", "release_notes": {"groups": [{"area": "a", "lines": [{"pr": 1}]}]}})",
       "missing field `text` in struct ReleaseNoteLine at release_notes.groups[0].lines[0]"},
      {R"({"update_ready": false, "guidance": "g", "release_notes": {"groups": [{"lines": []}]}})",
       "missing field `area` in struct ReleaseNotesGroup"},
      {R"({"update_ready": false, "guidance": "g", "release_notes": []})", "struct ReleaseNotes"},
      {R"({"update_ready": false, "guidance": "g", "source_pin": {"behind": "x"}})", "struct SourcePinView"},
      {R"([1])", "struct UpdateReadiness"},
  };
  for (const auto& [text, want] : cases) {
    auto r = read_readiness(text);
    ASSERT_FALSE(r) << text;
    // A substring is enough, so a case states only the part of the message it is about.
    EXPECT_NE(r.error().find(want), std::string::npos) << text << " -> " << r.error();
  }
  // Two objects in a row are refused although each is valid JSON by itself, and empty text holds
  // no value to parse.
  EXPECT_FALSE(read_readiness(R"({"update_ready": false, "guidance": "g"} {"update_ready": true})"));
  EXPECT_FALSE(read_readiness(""));
}

/// A `jiv` that runs `body` as a shell script, for one scope.
class FakeJiv {
 public:
  // The script is written while env_ is being initialised, so it exists before JIV_BIN names it.
  // The variable holds for as long as this object lives.
  explicit FakeJiv(const std::string& body) : env_("JIV_BIN", write(body)) {}

 private:
  static std::string write(const std::string& body) {
    const fs::path p = tk::tree() / "jiv-check";
    // The script exits 9 unless it gets exactly the expected arguments, so a change to the probe's
    // command line shows up as a failed case.
    tk::write_file(p, "#!/bin/sh\n[ \"$*\" = \"doctor update --check\" ] || exit 9\n" + body + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  tk::EnvScope env_;
};

// Follows a failure from the child to the text shown. The shell that kills itself leaves no exit
// code, hence -1. The one that exits 0 prints nothing, so it passes the exit check and fails in
// the parser.
TEST(UpdateProbeRun, CommandFailuresBecomeTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit 3", "update --check: exit 3"},
      {"kill -KILL $$", "update --check: exit -1"},
      {"exit 0", "update --check: unparseable output ("},
      {"echo '{\"update_ready\": true}'", "update --check: unparseable output (missing field `guidance`"},
  };
  for (const auto& [body, want] : cases) {
    FakeJiv jiv(body);
    const UpdateOutcome got = probe_update_readiness();
    ASSERT_TRUE(std::holds_alternative<UpdateFailed>(got)) << body;
    const std::string& text = std::get<UpdateFailed>(got).text;
    // An expected text without a parenthesis is compared whole. The others are compared by their
    // start and closing parenthesis, because the middle holds the parser's or reader's message.
    if (want.find('(') == std::string::npos) {
      EXPECT_EQ(text, want);
    } else {  // the reader's own words sit inside the parentheses
      EXPECT_TRUE(text.starts_with(want)) << text;
      EXPECT_TRUE(text.ends_with(")")) << text;
    }
  }
  // Nothing exists at this path. Only the prefix is checked, since the rest depends on how the
  // failed start is reported.
  tk::EnvScope gone("JIV_BIN", (tk::tree() / "no-such-jiv").string());
  const UpdateOutcome got = probe_update_readiness();
  ASSERT_TRUE(std::holds_alternative<UpdateFailed>(got));
  EXPECT_TRUE(std::get<UpdateFailed>(got).text.starts_with("update --check: ")) << std::get<UpdateFailed>(got).text;
}

// The two halves are independent: a failed release check neither hides nor changes a good
// readiness report. The lambda stands in for the release half, so no real release check runs.
TEST(UpdateProbeRun, AFailedReleaseHalfLeavesTheReadinessRead) {
  FakeJiv jiv("echo '{\"update_ready\": true, \"guidance\": \"take it\"}'");
  const UpdateProbe p =
      probe_update_with([] { return release_check::ReleaseOutcome(release_check::Failed{"brew outdated: exit 1"}); });
  ASSERT_TRUE(std::holds_alternative<UpdateReadiness>(p.update));
  EXPECT_EQ(std::get<UpdateReadiness>(p.update).guidance, "take it");
  EXPECT_EQ(p.release, release_check::ReleaseOutcome(release_check::Failed{"brew outdated: exit 1"}));
}

}  // namespace
}  // namespace jiv::client::update_menu
