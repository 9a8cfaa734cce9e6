// The mux member retirement against the `jiv` stand-in and a real workspace
// store file: which rows ask the mux at all, and what each reply means.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "gc/native/gc_native.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_native::mux_member_tests {
namespace {

namespace t = jiv::testing;
using Kind = receipt::CascadeOutcome::Kind;

// Folds kind and detail into one string so a single comparison checks both. The ": " is added only
// when there is a detail, so an expected "confirmed-removed" also proves that the detail was
// empty.
std::string shown(const receipt::CascadeOutcome& o) { return o.word() + (o.detail.empty() ? "" : ": " + o.detail); }

// Parses the call log, one JSON object per line. A log that does not exist gives an empty list,
// which is how a test can assert that the mux was not asked.
std::vector<nlohmann::json> calls() {
  std::vector<nlohmann::json> out;
  const auto path = t::tree() / "fake" / "calls.jsonl";
  if (!std::filesystem::exists(path)) return out;
  std::istringstream in(t::read_file(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(RunMuxRetireSession, EachReplyAndExit) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // the reply file, or the stand-in's default
    std::map<std::string, std::optional<std::string>> knobs;
    std::string want;  // a trailing "…" matches a prefix
  };
  const Case cases[] = {
      {"three retired", R"({"retired":3})", {}, "confirmed-removed"},
      {"none retired", std::nullopt, {}, "confirmed-already-absent: the mux store retired 0 members for this session"},
      {"a negative count", R"({"retired":-1})", {}, "failed: mux retire-session reply carried no retired count"},
      {"a fraction", R"({"retired":1.5})", {}, "failed: mux retire-session reply carried no retired count"},
      {"a text", R"({"retired":"3"})", {}, "failed: mux retire-session reply carried no retired count"},
      {"no count", R"({"ok":true})", {}, "failed: mux retire-session reply carried no retired count"},
      {"not JSON", "retired three", {}, "failed: mux retire-session reply unparsable: …"},
      {"exit 2", std::nullopt,
       {{"FAKE_JIV_RETIRE_EXIT", "2"}, {"FAKE_JIV_RETIRE_STDERR", "  workspace locked  \nsecond line\n"}},
       "failed: mux retire-session exited 2: workspace locked"},
      {"a signal", std::nullopt, {{"FAKE_JIV_RETIRE_CRASH", "1"}}, "failed: mux retire-session exited -1: …"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(t::tree() / "fake");
    if (c.answer) t::write_file(t::tree() / "fake" / "answers" / "mux-retire", *c.answer);
    t::JivStandIn jiv(c.knobs);
    const std::string got = shown(run_mux_retire_session("work", "codex", "s1"));
    // The "…" takes several bytes in UTF-8, so its length is measured with std::string and not
    // assumed to be 1. The text before it has to match exactly.
    if (c.want.ends_with("…"))
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - std::string("…").size()))) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
  const auto log = calls();
  // Stops the test here on an empty log, since back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["argv"].dump(),
            R"(["mux","retire-session","work","--harness","codex","--session-id","s1","--json"])")
      << log.back().dump();
}

// A `jiv` that never answers is ended at the 15 s bound.
TEST(RunMuxRetireSession, AHungMuxIsEndedAtTheBound) {
  std::filesystem::remove_all(t::tree() / "fake");
  // The delay of 40000 ms is far above the bound, so the expected text can come only from the
  // timeout and not from a late reply.
  t::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_RETIRE_DELAY_MS", "40000"}});
  EXPECT_EQ(shown(run_mux_retire_session("work", "codex", "s1")), "failed: mux retire-session timed out");
}

TEST(ApplyMuxMemberRetirement, OnlyALiveMemberAsksTheMux) {
  t::EnvScope home("HOME", (t::tree() / "home").string());
  // The store holds s1 as a live member and s2 with a tombstone; s9, used below, is not in it at
  // all.
  t::write_file(t::tree() / "home" / ".jiv" / "mux" / "squads.json", R"({"squads":[
    {"members":[{"harness":"codex","harness_session_id":"s1"},
                {"harness":"codex","harness_session_id":"s2","tombstone":true}]}]})");
  t::write_file(t::tree() / "fake" / "answers" / "mux-retire", R"({"retired":1})");
  t::JivStandIn jiv;
  // Fills either the harness or the legacy provider, not both, so the fallback is tested with the
  // harness left unset.
  auto row_of = [](std::string sid, bool mux, bool legacy) {
    state::RegistryEntry r;
    r.name = "w";
    r.harness_session_id = std::move(sid);
    if (legacy)
      r.legacy_provider = "codex";
    else
      r.harness = "codex";
    if (mux) r.mux = state::MuxRef{"team", 3};
    return r;
  };
  EXPECT_EQ(apply_mux_member_retirement(row_of("s9", false, false)).kind, Kind::NotApplicable);
  EXPECT_EQ(shown(apply_mux_member_retirement(row_of("s2", true, false))),
            "confirmed-already-absent: no live workspace member for codex:s2")
      << "a tombstoned member is no live member";
  // Has to run before the s1 rows below, which do reach the mux and fill the log.
  EXPECT_TRUE(calls().empty()) << "no member, no mux asked";

  EXPECT_EQ(apply_mux_member_retirement(row_of("s1", false, true)).kind, Kind::ConfirmedRemoved)
      << "the harness falls back to the legacy provider";
  EXPECT_EQ(apply_mux_member_retirement(row_of("s1", true, false)).kind, Kind::ConfirmedRemoved);
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  // Index 2 is the workspace, after "mux" and "retire-session".
  EXPECT_EQ(log[0]["argv"][2], "main") << "a row without a mux reference is retired in main";
  EXPECT_EQ(log[1]["argv"][2], "team");

  t::write_file(t::tree() / "home" / ".jiv" / "mux" / "squads.json", "{not json");
  // The same row was confirmed removed a moment ago, so the failure comes from the store's text
  // alone.
  auto broken = apply_mux_member_retirement(row_of("s1", true, false));
  EXPECT_EQ(broken.kind, Kind::Failed);
  EXPECT_TRUE(broken.detail.starts_with("squads.json malformed: ")) << broken.detail;
}

}  // namespace
}  // namespace jiv::gc_native::mux_member_tests
