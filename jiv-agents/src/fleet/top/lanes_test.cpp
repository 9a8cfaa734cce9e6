/*
 * Feeds small hand-written values to the builders of the lane and long-hold sections and checks
 * what comes out. Where rows or documents are compared as dumped text, key order counts along with
 * the values. No gate or claims directory is read: failures go in as plain strings or as a failed
 * Result.
 */
#include <gtest/gtest.h>

#include "fleet/top/top.h"

namespace {
using namespace jiv::agents_top;
}  // namespace

TEST(TopLanes, OneRowPerProviderInByteOrder) {
  EXPECT_EQ(lane_rows(Json::object()), Json::array());
  // Each key is one case: c and d have caps that are not whole numbers from zero up, so they do
  // not count as full; e, f and g lack a usable live count; skip is no object and gets no row. B
  // sorts before a because capitals come first in byte order.
  const Json answer = Json::parse(R"({"b":{"cap":2,"live":2},"a":{"cap":2,"live":3},"B":{"cap":null,"live":9},
      "skip":7,"c":{"cap":2.5,"live":3},"d":{"cap":-1,"live":3},
      "e":{"cap":4,"live":1.5},"f":{"cap":4,"live":-1},"g":{"cap":4},
      "h":{"cap":3,"live":1,"counted":["w2",7,"w1"]},"i":{"live":0,"counted":"w"}})");
  const Json rows = lane_rows(answer);
  std::vector<std::string> dumped;
  for (const auto& r : rows) dumped.push_back(r.dump());
  const std::vector<std::string> expected = {
      R"({"provider":"B","cap":null,"holders":[],"count":9,"full":false})",
      R"({"provider":"a","cap":2,"holders":[],"count":3,"full":true})",
      R"({"provider":"b","cap":2,"holders":[],"count":2,"full":true})",
      R"({"provider":"c","cap":2.5,"holders":[],"count":3,"full":false})",
      R"({"provider":"d","cap":-1,"holders":[],"count":3,"full":false})",
      R"({"provider":"e","cap":4,"holders":[],"count":null,"unreadable":"the gate could not read this lane"})",
      R"({"provider":"f","cap":4,"holders":[],"count":null,"unreadable":"the gate could not read this lane"})",
      R"({"provider":"g","cap":4,"holders":[],"count":null,"unreadable":"the gate could not read this lane"})",
      R"({"provider":"h","cap":3,"holders":["w1","w2"],"count":1,"full":false})",
      R"({"provider":"i","cap":null,"holders":[],"count":0,"full":false})",
  };
  EXPECT_EQ(dumped, expected);
}

TEST(TopLanes, AnAnswerTheGateCouldNotGive) {
  EXPECT_EQ(lane_rows(Json::array()).dump(), R"([{"provider":null,"unreadable":"gate probe unreadable"}])");
  EXPECT_EQ(unreadable_lanes(std::make_pair(std::string("openai"), std::string("registry locked"))).dump(),
            R"([{"provider":null,"unreadable":"gate probe unreadable: openai: registry locked"}])");
}

TEST(TopLanes, EachClaimsDirectoryIsSearchedOnce) {
  namespace fs = std::filesystem;
  const fs::path root = "/r";
  // The root /r turns into /r/.jiv/claims and goes first, so the same path among the project
  // directories is dropped, as is the second /p/claims.
  EXPECT_EQ(long_hold_dirs(root, {"/r/.jiv/claims", "/p/claims", "/p/claims"}),
            (std::vector<fs::path>{"/r/.jiv/claims", "/p/claims"}));
  EXPECT_EQ(long_hold_dirs(std::nullopt, {"/p/claims"}), (std::vector<fs::path>{"/p/claims"}));
}

TEST(TopLanes, TheLongHoldKeysOrTheirError) {
  Json doc = Json::object();
  std::vector<std::string> warnings;
  // The input has no lines key, so an empty array takes its place.
  add_long_holds(doc, warnings, jiv::Result<Json, std::string>(Json::parse(R"({"rows":[{"key":"node:a"}]})")));
  EXPECT_EQ(doc.dump(), R"({"long_holds":[{"key":"node:a"}],"long_hold_lines":[]})");
  EXPECT_TRUE(warnings.empty());
  // A failure leaves long_holds and long_hold_lines out altogether.
  Json failed = Json::object();
  add_long_holds(failed, warnings, jiv::Result<Json, std::string>(jiv::Err(std::string("cannot list /c"))));
  EXPECT_EQ(failed.dump(), R"({"long_holds_error":"cannot list /c"})");
  EXPECT_EQ(warnings, (std::vector<std::string>{"long holds read failed: cannot list /c"}));
}
