/*
 * Checks how a launch's model and harness are chosen and when the launch counts as pinned. The
 * NodeModel tests put a shell script in the place of this program, so that the request node_model
 * sends can be read from a log and the answer, exit code and delay are set through files. The
 * remaining tests call their functions directly, with the account records taken from the config of
 * the current directory.
 */
#include "backlog/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include "backlog/advance_base/testing/seams.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::advance_dispatch {
namespace {

namespace t = jiv::testing;
namespace at = advance::testing;
namespace fs = std::filesystem;

// This program's `route-slot` as a fixture: it logs the request it reads on
// standard input (the verb word its only argument) and answers from files.
struct RouteSlot {
  fs::path dir = t::tree() / "rs";
  // The script logs its input only when it has exactly one argument, so a request handed over as
  // an argument would leave no log. It then sleeps if the `sleep` file exists, prints `out` and
  // exits with `code`, or 0 without that file. The initializer uses `dir`, which must therefore be
  // declared first.
  at::OwnProgramScope own{[&] {
    fs::path p = dir / "own.sh";
    t::write_file(p, "#!/bin/sh\n[ \"$#\" = 1 ] && { cat; echo; } >> \"" + (dir / "log").string() + "\"\n" + "[ -f \"" +
                         (dir / "sleep").string() + "\" ] && sleep 30\n" + "cat \"" + (dir / "out").string() +
                         "\" 2>/dev/null\n" + "exit $(cat \"" + (dir / "code").string() + "\" 2>/dev/null || echo 0)\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }()};
  // Writes both files each time, so a failing exit code from one case does not leak into the next.
  void answer(const std::string& out, int code = 0) {
    t::write_file(dir / "out", out);
    t::write_file(dir / "code", std::to_string(code));
  }
  std::string requests() const { return t::read_file(dir / "log"); }
};

TEST(NodeModel, PinnedModelsRunNoChild) {
  RouteSlot rs;
  rs.answer(R"({"model":"from-route"})");
  // A pinned model comes back untrimmed, as " opus " shows. A blank explicit model is no pin and
  // lets the node's own model decide.
  EXPECT_EQ(node_model(Json::object(), " opus ", std::nullopt), " opus ");
  EXPECT_EQ(node_model(Json{{"model", "sonnet"}}, "  ", std::nullopt), "sonnet");
  EXPECT_EQ(rs.requests(), "");
}

TEST(NodeModel, TheRouteSlotRequestAndItsAnswers) {
  RouteSlot rs;
  rs.answer(R"({"model":"from-route","other":1})");
  EXPECT_EQ(node_model(Json::object(), std::nullopt, std::nullopt), "from-route");
  // Compared as text, so the key order matters too. Absent values are sent as null, and the
  // provider is "claude" when the caller names none. The final line feed comes from the script's
  // echo.
  EXPECT_EQ(rs.requests(), R"({"mode":"dispatch_model","explicit":null,"task_model":null,"task_difficulty":null,)"
                           R"("plan_model":null,"plan_difficulty":null,"provider":"claude"})"
                           "\n");
  struct Case {
    Json node;
    std::optional<std::string> explicit_model;
    std::string out;
    int code;
    std::optional<std::string> want;
  };
  // A failed child is not believed even when it printed a model: {"model":"x"} with exit 3 still
  // gives the node's " ". Unusable answers with exit 0 fall back the same way, to nothing when the
  // node has no model.
  for (const Case& c : std::vector<Case>{
           // A blank node model is sent as it is, and comes back when the route names none.
           {Json{{"model", "  "}}, std::nullopt, R"({})", 0, "  "},
           {Json::object(), std::nullopt, R"({"model":""})", 0, std::nullopt},
           {Json::object(), std::nullopt, R"({"model":5})", 0, std::nullopt},
           {Json::object(), std::nullopt, "not json", 0, std::nullopt},
           {Json{{"model", ""}}, "", "", 3, ""},
           {Json{{"model", " "}}, std::nullopt, R"({"model":"x"})", 3, " "},
           {Json::object(), std::nullopt, "", 3, std::nullopt},
       }) {
    rs.answer(c.out, c.code);
    EXPECT_EQ(node_model(c.node, c.explicit_model, "codex"), c.want) << c.node.dump() << " " << c.out;
  }
  // The log grows over all the cases above, so these look for a fragment rather than compare the
  // whole text.
  EXPECT_NE(rs.requests().find(R"("task_model":"  ")"), std::string::npos);
  EXPECT_NE(rs.requests().find(R"("provider":"codex")"), std::string::npos);
}

TEST(NodeModel, AHangingRouteSlotIsKilledForTheFallback) {
  RouteSlot rs;
  // One second against the script's 30-second sleep: the child is cut off before it can print
  // "late".
  at::BoundsScope quick({.route_slot = 1});
  rs.answer(R"({"model":"late"})");
  t::write_file(rs.dir / "sleep", "");
  EXPECT_EQ(node_model(Json{{"model", ""}}, std::nullopt, std::nullopt), "");
  at::OwnProgramScope none("");
  EXPECT_EQ(node_model(Json::object(), std::nullopt, std::nullopt), std::nullopt);
}

TEST(LaunchHarnessAxis, NamesAndAccountRecords) {
  // launch_harness_axis takes no directory, so the test has to stand inside the project whose
  // config holds the records.
  at::CwdScope in(t::tree() / "proj");
  t::write_file(t::tree() / "proj/.jiv/config.toml",
                "[[accounts.records]]\nid = \"work-max\"\ncli = \"claude\"\n"
                "[[accounts.records]]\nid = \"dup\"\ncli = \"unknown-cli\"\n"
                "[[accounts.records]]\nid = \"dup\"\ncli = \"codex\"\n"
                "[[accounts.records]]\nid = \" codex\"\ncli = \"gemini\"\n"
                "[[accounts.records]]\nid = \"nocli\"\n");
  struct Case {
    std::string axis;
    std::optional<std::string> want;
  };
  // Harness names match exactly, in case and blanks; what is no name is looked up as an account
  // id. So " codex" misses the harness and finds the record with that very id, giving "gemini".
  // The id `dup` gives nothing, although its second record names codex.
  for (const Case& c : std::vector<Case>{
           {"codex", "codex"},
           {"jivane", "jivane"},
           {"Codex", std::nullopt},
           {" codex", "gemini"},
           {"work-max", "claude"},
           {"dup", std::nullopt},
           {"nocli", std::nullopt},
           {"  ", std::nullopt},
           {"", std::nullopt},
           {"nobody", std::nullopt},
       })
    EXPECT_EQ(launch_harness_axis(c.axis), c.want) << "'" << c.axis << "'";
}

// 1.6e9 seconds after the epoch falls in September 2020, so a clock that counts from system start
// would fail here.
TEST(QuotaRoute, NowIsSecondsSinceTheEpoch) { EXPECT_GT(quota_route::now_secs(), 1.6e9); }

TEST(LaunchIsPinned, TheNodeThenTheCaller) {
  struct Case {
    Json node;
    std::optional<std::string> provider, model;
    bool want;
  };
  // Only a string with something other than blanks pins: the number 5, " " and "" all leave the
  // launch free, whether they come from the node or the caller.
  for (const Case& c : std::vector<Case>{
           {Json::object(), std::nullopt, std::nullopt, false},
           {Json{{"provider", "codex"}}, std::nullopt, std::nullopt, true},
           {Json{{"harness", " "}}, std::nullopt, std::nullopt, false},
           {Json{{"model", 5}}, std::nullopt, std::nullopt, false},
           {Json{{"model", "opus"}}, std::nullopt, std::nullopt, true},
           {Json::object(), std::nullopt, "opus", true},
           {Json::object(), "claude", std::nullopt, true},
           {Json::object(), " ", "", false},
       })
    EXPECT_EQ(quota_route::launch_is_pinned(c.node, c.provider, c.model, std::nullopt), c.want) << c.node.dump();
}

}  // namespace
}  // namespace jiv::backlog::advance_dispatch
