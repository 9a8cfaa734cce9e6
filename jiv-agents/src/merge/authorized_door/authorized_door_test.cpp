#include "merge/authorized_door/authorized_door.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "merge/authority/authority.h"

namespace jiv::authorized_merge::door {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

const char* kUnknown =
    R"({"outcome":"unknown","detail":"merge authority is not built into this jiv-agents yet; nothing was merged or armed"})"
    "\n";

TEST(AuthorizedDoor, APayloadFromTheArgumentOrAFileAndTheirRefusals) {
  const fs::path file = testing::tree() / "payload.json";
  testing::write_file(file, R"({"cwd":"/tmp","effect":"merge","pr":3})");
  for (const std::string& arg : {std::string(R"(  {"cwd":"/tmp","effect":"arm"})"), file.string()}) {
    auto got = run_authorized_merge_capture({arg});
    EXPECT_EQ(got.code, 0) << arg;
    EXPECT_EQ(got.out, kUnknown) << arg;
    EXPECT_EQ(got.err, "") << arg;
  }
  const fs::path missing = testing::tree() / "nope.json";
  auto got = run_authorized_merge_capture({missing.string()});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err.rfind("authorized-merge: cannot read payload " + missing.string() + ": ", 0), 0u) << got.err;
  EXPECT_EQ(got.err.back(), '\n');
  // Only a text that opens an object is the payload itself; any other is a file name.
  got = run_authorized_merge_capture({"[]"});
  EXPECT_EQ(got.err.rfind("authorized-merge: cannot read payload []: ", 0), 0u) << got.err;
  got = run_authorized_merge_capture({"{not json"});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err.rfind("authorized-merge: bad payload: ", 0), 0u) << got.err;
  EXPECT_EQ(got.out, "");
}

TEST(AuthorizedDoor, StatusOpsGoToTheStatusDoorOrTheFactsDoorAndEveryOtherFailsClosed) {
  const fs::path repo = testing::tree() / "repo";
  fs::create_directories(repo);
  const std::string cwd = repo.string();
  // The status door's own answer: a checkout without a GitHub origin has no slug.
  auto ci = run_authorized_merge_capture({R"({"op":"status-ci","cwd":")" + cwd + R"(","pr":3})"});
  EXPECT_EQ(ci.code, 1);
  EXPECT_EQ(ci.err, "status-ci: cannot resolve the repo slug from cwd\n");
  auto logs = run_authorized_merge_capture({R"({"op":"status-logs","cwd":")" + cwd + R"(","pr":3})"});
  EXPECT_EQ(logs.code, 4);
  EXPECT_EQ(logs.err, "jiv do pr logs: cannot read CI state: no repo\n");
  auto wait = run_authorized_merge_capture({R"({"op":"status-wait","cwd":")" + cwd + R"(","until":"Settled"})"});
  EXPECT_EQ(wait.code, 2);
  EXPECT_EQ(wait.err, "jiv do pr wait: --until must be one of settled/red/green/review\n");
  // Any other "status-" op is the facts door's, whose failures are JSON answers.
  auto facts = run_authorized_merge_capture({R"({"op":"status-Read","cwd":")" + cwd + R"("})"});
  EXPECT_EQ(facts.code, 0);
  ASSERT_FALSE(facts.out.empty());
  EXPECT_EQ(facts.out.back(), '\n');
  EXPECT_TRUE(Json::parse(facts.out).contains("error")) << facts.out;
  // Grant ops are the merge grant's door.
  auto grant = run_authorized_merge_capture({R"({"op":"grant-verdict","cwd":"/tmp","pr":3})"});
  EXPECT_EQ(grant.code, 0);
  EXPECT_EQ(grant.out, merge_grant::run_op("grant-verdict", "{}") + "\n");
}

TEST(AuthorizedDoor, EveryOtherPayloadIsARequestThatFailsClosed) {
  struct Case {
    std::string payload;
    int code;
    std::string out, err;
  };
  const std::string needs_effect = "authorized-merge: payload needs effect merge|arm|preview\n";
  for (const auto& c : std::vector<Case>{
           // "status" without its dash is no op: the payload is a request, and this one names no effect.
           {R"({"op":"status","cwd":"/tmp"})", 2, "", needs_effect},
           {R"({"op":7,"effect":"merge"})", 2, "", "authorized-merge: payload needs a cwd\n"},
           {R"({"cwd":"/tmp","effect":"Merge"})", 2, "", needs_effect},
           {R"({"cwd":7,"effect":"merge"})", 2, "", "authorized-merge: payload needs a cwd\n"},
           {R"({"effect":"merge","cwd":"/tmp","pr":3})", 0, kUnknown, ""},
           {R"({"effect":"arm","cwd":"/tmp"})", 0, kUnknown, ""},
           {R"({"effect":"preview","cwd":"/tmp"})", 0,
            R"({"outcome":"unknown","detail":"merge authority is not built into this jiv-agents yet"})"
            "\n",
            ""},
       }) {
    auto got = run_authorized_merge_capture({c.payload});
    EXPECT_EQ(got.code, c.code) << c.payload;
    EXPECT_EQ(got.out, c.out) << c.payload;
    EXPECT_EQ(got.err, c.err) << c.payload;
  }
  // A list is a payload, and no request: it has no cwd.
  const fs::path list = testing::tree() / "list.json";
  testing::write_file(list, "[1]");
  auto got = run_authorized_merge_capture({list.string()});
  EXPECT_EQ(got.code, 2);
  EXPECT_EQ(got.err, "authorized-merge: payload needs a cwd\n");
}

}  // namespace
}  // namespace jiv::authorized_merge::door
