/*
 * Covers the life of a session row: building it from checked fields, merging it into a node, then
 * withdrawing it. Refusals are compared by their full text in most cases, so changing a message's
 * wording breaks these tests. The append test is one sequence on a single node, where each step
 * relies on the row left by the one before.
 */
#include <gtest/gtest.h>

#include "graph/keeper/graph_keeper.h"

namespace gk = jiv::graph_keeper;
using gk::Json;
using gk::Rows;

TEST(SessionRow, RefusalsInCheckOrder) {
  // Folds success and refusal into one string, so a single comparison also catches an unexpected
  // success.
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(msg(gk::session_row("Execute", "claude", "x", {}, {}, {}, {}, {})),
            "invalid phase \"Execute\"; expected one of [\"think\", \"blueprint\", \"execute\", \"review\", \"ship\"]");
  // `rfind` with position 0 returns 0 only if the message starts with this text, making it a
  // prefix test.
  EXPECT_EQ(msg(gk::session_row("do", "claude", "x", {}, {}, {}, {}, {})).rfind("invalid phase \"do\"", 0), 0u);
  EXPECT_EQ(msg(gk::session_row("execute", std::string(201, 'h'), "x", {}, {}, {}, {}, {})),
            "harness exceeds 200 chars");
  // The limit is inclusive: 200 characters pass and 201 are refused.
  EXPECT_EQ(msg(gk::session_row("execute", std::string(200, 'h'), "x", {}, {}, {}, {}, {})), "ok");
  EXPECT_EQ(msg(gk::session_row("execute", "h", " ", {}, {}, {}, {}, {})), "session_id must be a non-empty string");
  const char* uuid = "0b0c6d3e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
  EXPECT_EQ(msg(gk::session_row("execute", " claude ", uuid, {}, {}, {}, {}, {})), "ok");
  // The same UUID passes with " claude " and "gemini" but not with "codex", so the refusal depends
  // on the pairing and not on the id's shape alone.
  EXPECT_EQ(msg(gk::session_row("execute", "codex", uuid, {}, {}, {}, {}, {})),
            std::string("session_id ") + uuid + " is a claude id; refusing harness codex");
  EXPECT_EQ(msg(gk::session_row("execute", "gemini", uuid, {}, {}, {}, {}, {})), "ok");
  // A non-zero offset is refused, not converted, although this stamp is the same instant as
  // 10:00:00Z.
  EXPECT_EQ(msg(gk::session_row("execute", "h", "s", {}, std::string_view("2025-03-01T12:00:00+02:00"), {}, {}, {})),
            "started_at must be a UTC timestamp (offset +00:00 / Z), got \"2025-03-01T12:00:00+02:00\"");
  EXPECT_EQ(msg(gk::session_row("execute", "h", "s", {}, std::string_view(" 2025-03-01"), {}, {}, {})),
            "started_at must be an ISO-8601 timestamp, got \" 2025-03-01\"");
  Json grant =
      Json::parse(R"({"approved":true,"source":"s","recorded_by":"r","recorded_at":"2025-01-01T00:00:00Z","note":1})");
  EXPECT_EQ(msg(gk::session_row("execute", "h", "s", {}, {}, {}, {}, grant)),
            "merge_grant carries unknown keys: [\"note\"]");
  // The string "true" does not stand in for the boolean.
  grant = Json::parse(R"({"approved":"true"})");
  EXPECT_EQ(msg(gk::session_row("execute", "h", "s", {}, {}, {}, {}, grant)), "merge_grant.approved must be a boolean");
}

TEST(SessionRow, BuildsCanonicalStamps) {
  auto r = gk::session_row("execute", "claude", "s1", std::string_view(" high "),
                           std::string_view("2025-03-01T10:00:00.789Z"), {}, {}, {});
  ASSERT_TRUE(r);
  // The fraction is cut, not rounded: 00.789 becomes 00. An end that was not given leaves no key,
  // while a missing observed model is written as null.
  EXPECT_EQ(*r, Json::parse(R"({"phase":"execute","harness":"claude","session_id":"s1","effort":"high",)"
                            R"("started_at":"2025-03-01T10:00:00Z","observed_model":null})"));
}

TEST(SessionAppend, MergesAndWithdraws) {
  Rows rows = {Json::parse(R"({"id":"n-1","sessions":7})")};
  Json first = Json::parse(R"({"phase":"execute","session_id":"s","harness":"h","started_at":"2025-03-01T10:00:00Z",)"
                           R"("observed_model":{"kind":"observed","model":"a"}})");
  // The node's `sessions` starts as the number 7, and the append still succeeds by putting a list
  // in its place.
  EXPECT_EQ(gk::session_append(rows, "n-1", first), std::make_pair(true, true));
  Json again = Json::parse(
      R"({"phase":"execute","session_id":"s","ended_at":null,"observed_model":{"kind":"observed","model":"b"}})");
  // Phase and session id alone select the row to merge into; this one names no harness.
  EXPECT_EQ(gk::session_append(rows, "n-1", again), std::make_pair(true, false));
  Json third = Json::parse(R"({"phase":"execute","session_id":"s","observed_model":{"kind":"observed","model":"a"}})");
  gk::session_append(rows, "n-1", third);
  const Json& s = rows[0]["sessions"][0];
  EXPECT_FALSE(s.contains("ended_at"));  // a null end fills nothing
  EXPECT_EQ(s["observed_model"]["kind"], "observed-multiple");
  // The models arrive as a, b, a, and the repeat is not listed twice.
  EXPECT_EQ(s["observed_model"]["prior_models"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(gk::session_append(rows, "n-9", first), std::make_pair(false, false));
  // The "+00:00" form finds the row stored with "Z", because the start is normalised before it is
  // compared.
  auto removed = gk::session_remove_open(rows, "n-1", "execute", "h", "s", "2025-03-01T10:00:00+00:00");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::make_pair(true, true));
  EXPECT_TRUE(rows[0]["sessions"].empty());
}
