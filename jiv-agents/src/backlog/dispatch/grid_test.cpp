/*
 * Checks both halves of the grid lookup: the exact request text, and the lane or note made from
 * each kind of answer. A shell script stands in for this program, logging what it reads and
 * replying from files, so a test can set the output, error text, exit code and delay. Comparing
 * whole GridLane values also proves that the fields a case does not mention stay empty.
 */
#include "backlog/dispatch/grid.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::dispatch_resolve {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace at = advance::testing;
using Json = nlohmann::ordered_json;

// This program's `route-slot` as a fixture: the request is logged, the answer read from files.
struct GridSlot {
  fs::path dir = t::tree() / "grid";
  // Input is logged only when the verb is the sole argument, which proves that the request travels
  // on standard input. A `sleep` file delays the reply by 30 seconds, and a missing `code` file
  // means exit 0.
  at::OwnProgramScope own{[&] {
    fs::path p = dir / "own.sh";
    t::write_file(p, "#!/bin/sh\n[ \"$#\" = 1 ] && { cat; echo; } >> \"" + (dir / "log").string() + "\"\n[ -f \"" +
                         (dir / "sleep").string() + "\" ] && sleep 30\ncat \"" + (dir / "out").string() +
                         "\" 2>/dev/null\ncat \"" + (dir / "err").string() + "\" >&2 2>/dev/null\nexit $(cat \"" +
                         (dir / "code").string() + "\" 2>/dev/null || echo 0)\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }()};
  // All three files are rewritten on each call, so a case never sees the error text or exit code
  // of the one before.
  void answer(const std::string& out, int code = 0, const std::string& err = "") {
    t::write_file(dir / "out", out);
    t::write_file(dir / "code", std::to_string(code));
    t::write_file(dir / "err", err);
  }
  std::string log() const { return t::read_file(dir / "log"); }
};

// The arguments follow the member order of GridLane, because the aggregate is filled by position.
// A case passes {} for a field it expects to be empty.
GridLane lane(std::optional<std::string> harness, std::optional<std::string> model, std::optional<std::string> route,
              std::optional<std::string> account, std::optional<std::string> note) {
  return GridLane{std::move(harness), std::move(model), std::move(route), std::move(account), std::move(note)};
}

TEST(GridLane, TheRequestKeyForKey) {
  // Unset first, so that a value in the environment of whoever runs the tests cannot flip
  // `gate_bypassed`.
  t::EnvScope gate("JIV_SPAWN_GATE", std::nullopt);
  Json node{{"priority", "p1"}, {"model", 3}, {"plan_path", " p.md"}, {"effort", "high"}};
  // The missing difficulty is sent as null but the missing provider as "", the numeric model is
  // dropped to "", and " p.md" keeps its leading blank.
  EXPECT_EQ(grid_request(node, std::nullopt, "blueprint"),
            R"({"rung_base":"agents.profiles.blueprint","node":{"difficulty":null,"priority":"p1","plan_path":" p.md",)"
            R"("model":"","provider":"","effort":"high"},"substrate":null,"permission_mode":null,"constrain_harness":null,)"
            R"("explicit_lane":false,"gate_bypassed":false,"role":null,"protected_role":null,"model_occupied":false,)"
            R"("work_verb":"blueprint","explicit_model_value":null,"explicit_route_value":null,)"
            R"("explicit_vendor_value":null,"capacity_refresh":true})");
  // Only the exact text "0" reports a bypass; "00" and "false" do not.
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"0", true}, {"00", false}, {"false", false}, {std::nullopt, false}}) {
    t::EnvScope g("JIV_SPAWN_GATE", value);
    EXPECT_EQ(Json::parse(grid_request(Json::object(), "m", "target"))["gate_bypassed"], want) << value.value_or("-");
  }
}

TEST(GridLane, AxisSkipAndWorkVerbs) {
  GridSlot g;
  g.answer(R"({"candidate":{"harness":"claude"}})");
  // Equality with an empty lane also checks that the skip leaves no note.
  EXPECT_EQ(grid_lane_for(Json::object(), std::nullopt, "codex", std::nullopt), GridLane{});
  EXPECT_EQ(g.log(), "") << "a named axis runs no child";
  EXPECT_EQ(grid_lane_for(Json::object(), std::nullopt, "  ", "/blueprint").harness, "claude");
  (void)grid_lane_for(Json::object(), std::nullopt, std::nullopt, "///");
  (void)grid_lane_for(Json::object(), std::nullopt, std::nullopt, std::nullopt);
  // By now three requests are logged: one for "/blueprint", one for "///" and one without a verb.
  // The last two must both have become "target".
  std::string log = g.log();
  EXPECT_NE(log.find(R"("rung_base":"agents.profiles.blueprint")"), std::string::npos);
  EXPECT_EQ(log.find(R"("work_verb":"")"), std::string::npos);
  size_t targets = 0;
  // Starts each search one character past the last hit, so every occurrence is counted once.
  for (size_t p = log.find(R"("work_verb":"target")"); p != std::string::npos; p = log.find(R"("work_verb":"target")", p + 1))
    ++targets;
  EXPECT_EQ(targets, 2u);
}

TEST(GridLane, Answers) {
  GridSlot g;
  struct Case {
    std::string name, out;
    int code;
    std::string err;
    std::optional<std::string> model;
    GridLane want;
  };
  // The cases with a model show the pin rule: the same codex candidate is refused without
  // `pin_row` and accepted with true, and an empty model string still asks for a pinned row. The
  // exit 3 case prints 200 characters of error text, of which the note keeps 80.
  for (const Case& c : std::vector<Case>{
           {"exit 3", "", 3, std::string(200, 'e'), std::nullopt,
            lane({}, {}, {}, {}, "grid=unreadable (exit 3 " + std::string(80, 'e') + ")")},
           {"no candidate", R"({"chain":["a","b"],"candidate":null})", 0, "", std::nullopt, lane({}, {}, {}, {}, "b")},
           {"empty answer", "{}", 0, "", std::nullopt, lane({}, {}, {}, {}, "grid=no-reason-recorded")},
           {"not json", "garbage", 0, "", std::nullopt, lane({}, {}, {}, {}, "grid=no-reason-recorded")},
           {"number last", R"({"chain":["a",7]})", 0, "", std::nullopt, lane({}, {}, {}, {}, "7")},
           {"unpinned row", R"({"chain":["x"],"candidate":{"harness":"codex"}})", 0, "", "opus",
            lane({}, {}, {}, {}, "x")},
           {"pinned row", R"({"chain":["x"],"candidate":{"harness":"codex","pin_row":true}})", 0, "", "opus",
            lane("codex", {}, {}, {}, {})},
           {"pin_row false", R"({"candidate":{"harness":"codex","pin_row":false}})", 0, "", "",
            lane({}, {}, {}, {}, "grid=no-reason-recorded")},
           {"fields", R"({"chain":["x"],"candidate":{"harness":" codex ","model":"","route":7,"account":"a"}})", 0, "",
            std::nullopt, lane("codex", {}, {}, "a", {})},
       }) {
    g.answer(c.out, c.code, c.err);
    EXPECT_EQ(grid_lane_for(Json::object(), c.model, std::nullopt, std::nullopt), c.want) << c.name;
  }
}

TEST(GridLane, NoProgramAndAHang) {
  {
    // The inner block ends this override before GridSlot below installs its own program.
    at::OwnProgramScope none("");
    EXPECT_EQ(grid_lane_for(Json::object(), std::nullopt, std::nullopt, std::nullopt).note,
              "grid=unreadable (no binary)");
  }
  GridSlot g;
  g.answer(R"({"candidate":{"harness":"claude"}})");
  t::write_file(g.dir / "sleep", "");
  // One second against the 30-second sleep, so the child is stopped before it prints its valid
  // candidate.
  at::BoundsScope quick({.grid = 1});
  auto r = grid_lane_for(Json::object(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(r.harness);
  // Must hold before the next line, which dereferences the note. Only the prefix is compared
  // there, because the rest is the runner's own error text.
  ASSERT_TRUE(r.note);
  EXPECT_EQ(r.note->rfind("grid=unreadable (", 0), 0u) << *r.note;
}

}  // namespace
}  // namespace jiv::backlog::dispatch_resolve
