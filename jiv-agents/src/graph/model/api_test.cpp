/*
 * Checks the node filter against nodes decoded from small JSON rows. A shared helper builds one
 * fixed node with a chosen status, and the table tests run one filter against it per case. Further
 * tests cover case folding outside ASCII, the grouping of statuses, and what counts as claimed.
 */
#include "graph/model/api.h"

#include <gtest/gtest.h>

namespace jiv::backlog::api {
namespace {

using model::Json;
using model::Node;

Node node(std::string_view status = "ready") {
  Json row = Json::parse(R"({"id":"ab-12ef","slug":"Fix-Login","title":"T","type":"task","priority":"p1",
    "project":"web","parent":"ab-0001","tags":["ui"],
    "sessions":[{"phase":"execute","harness":"codex","session_id":"s-1"}]})");
  // Set before decoding, so the word goes through Status::parse and synonyms such as "claimed" can
  // be used.
  row["status"] = std::string(status);
  // The result is dereferenced without a check, so the row must keep its required keys and the
  // status must be a known word.
  return *Node::from_json(row);
}

TEST(NodeFilter, EmptyMatchesEverything) {
  NodeFilter f;
  EXPECT_TRUE(f.is_empty());
  EXPECT_TRUE(filter_matches(node(), f));
  // False is still a present member: the filter now asks for unclaimed nodes and is no longer
  // empty.
  f.claimed = false;
  EXPECT_FALSE(f.is_empty());
}

TEST(NodeFilter, Members) {
  struct Case {
    const char* what;
    NodeFilter f;
    bool match;
  };
  // Builds a filter from a lambda that sets one member, so that each table row shows just what
  // differs from the empty filter.
  auto with = [](auto set) {
    NodeFilter f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"empty id list", with([](NodeFilter& f) { f.id_in = std::vector<std::string>{}; }), false},
      {"id other case", with([](NodeFilter& f) {
         f.id_in = std::vector<std::string>{"x", "AB-12EF"};
       }),
       true},
      {"slug other case", with([](NodeFilter& f) { f.id_in = std::vector<std::string>{"fix-login"}; }), true},
      {"id prefix only", with([](NodeFilter& f) { f.id_in = std::vector<std::string>{"ab-12"}; }), false},
      {"project", with([](NodeFilter& f) { f.project = "web"; }), true},
      {"project case", with([](NodeFilter& f) { f.project = "Web"; }), false},
      {"status", with([](NodeFilter& f) {
         f.status_in = std::vector<std::string>{"done", "ready"};
       }),
       true},
      {"bad status word", with([](NodeFilter& f) {
         // "ready" alone would match; the unknown word "Done" makes the whole list fail.
         f.status_in = std::vector<std::string>{"ready", "Done"};
       }),
       false},
      {"empty status list", with([](NodeFilter& f) { f.status_in = std::vector<std::string>{}; }), false},
      {"open", with([](NodeFilter& f) { f.state_type = "open"; }), true},
      {"Open", with([](NodeFilter& f) { f.state_type = "Open"; }), false},
      {"parent", with([](NodeFilter& f) { f.parent = "ab-0001"; }), true},
      {"label", with([](NodeFilter& f) { f.label = "ui"; }), true},
      {"label caps", with([](NodeFilter& f) { f.label = "UI"; }), false},
      {"claimed", with([](NodeFilter& f) { f.claimed = true; }), false},
      {"unclaimed", with([](NodeFilter& f) { f.claimed = false; }), true},
      {"session", with([](NodeFilter& f) { f.session_id = "s-1"; }), true},
      {"other session", with([](NodeFilter& f) { f.session_id = "s-2"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_matches(node(), c.f), c.match) << c.what;
}

TEST(NodeFilter, NonAsciiCaseIsNotFolded) {
  Json row =
      Json::parse(R"({"id":"ab-1","slug":"\u00e9t\u00e9","title":"T","type":"t","status":"idea","priority":"p0"})");
  Node n = *Node::from_json(row);
  NodeFilter f;
  // Folding maps T to t but leaves the bytes of the accented capitals alone, so these differ from
  // the slug.
  f.id_in = std::vector<std::string>{"\u00c9T\u00c9"};
  EXPECT_FALSE(filter_matches(n, f));
  // Here the accented letters already agree and just the ASCII T needs folding.
  f.id_in = std::vector<std::string>{"\u00e9T\u00e9"};
  EXPECT_TRUE(filter_matches(n, f));
}

TEST(NodeFilter, StateTypes) {
  struct Case {
    const char* status;
    const char* type;
    bool match;
  };
  // "claimed" is read as in_progress, which is why it counts as started.
  const Case cases[] = {{"deferred", "open", false},      {"deferred", "canceled", true},
                        {"superseded", "canceled", true}, {"claimed", "started", true},
                        {"blocked", "started", true},     {"idea", "unstarted", true},
                        {"done", "completed", true},      {"in_review", "unstarted", false}};
  for (const auto& c : cases) {
    NodeFilter f;
    f.state_type = c.type;
    EXPECT_EQ(filter_matches(node(c.status), f), c.match) << c.status << " " << c.type;
  }
  NodeFilter f;
  f.status_in = std::vector<std::string>{"claimed"};
  EXPECT_TRUE(filter_matches(node("in_progress"), f));
}

TEST(NodeFilter, ClaimedLooksOnlyAtHolder) {
  Node n = node();
  // A claim time and harness without a holder still leave the node unclaimed.
  n.claim.locked_at = "2025-01-01T00:00:00Z";
  n.claim.locked_by_harness = "codex";
  NodeFilter f;
  f.claimed = false;
  EXPECT_TRUE(filter_matches(n, f));
  n.claim.locked_by = "s-9";
  EXPECT_FALSE(filter_matches(n, f));
}

}  // namespace
}  // namespace jiv::backlog::api
