/*
 * Checks that journal lines give the same results through the one-pass reader and through the
 * whole tree. read_whole rewrites a text so that its object lines take the tree route, and each
 * test runs both the given and the rewritten text through the same code. The first test compares
 * the rows that project makes; the second checks the spawn facts collected with each_line and
 * spawned_session.
 */
#include "feed/activity/lines.h"

#include <gtest/gtest.h>

#include "feed/activity/project.h"

namespace jiv::feed {
namespace {

// Each line with a member whose name holds a \u escape put in front, which the
// one-pass reader refuses, so the line is read whole; the projection reads no
// such member.
std::string read_whole(const std::string& text) {
  std::string out;
  for (std::string_view line : text::lines_dropping_cr(text)) {
    // An empty object stays as it is, since the added comma would have no member after it and the
    // line would no longer parse. Lines that do not start with a brace are copied unchanged, which
    // keeps malformed ones malformed in the same way.
    if (line.starts_with('{') && line != "{}")
      out += "{\"\\u0078\":0," + std::string(line.substr(1));
    else
      out += line;
    out += '\n';
  }
  return out;
}

// Chooses which of the text inputs of project a case's lines are passed in, as each event type is
// tested through the input that handles it.
enum class Leg { questions, mux, spawns, main_store };

// Fills just the input the leg names and leaves the others blank, so the rows in the result come
// from the case's own lines.
Projection projected(Leg leg, const std::string& text) {
  const std::string none;
  return project(leg == Leg::questions ? text : none, {}, {}, leg == Leg::spawns ? text : none, "",
                 leg == Leg::mux ? text : none, leg == Leg::main_store ? text : none, std::nullopt);
}

std::string line_rows_of(const Projection& p) { return rows_json(p.rows); }

// Has to be accepted by is_session_handle, or spawned_session would drop the spawn lines built
// with it and the cases below would find no row.
constexpr const char* kLineUuid = "0189abcd-1234-5678-9abc-def012345678";

struct OnePassCase {
  const char* name;
  Leg leg;
  std::string text;
  std::string want;  ///< a piece of the rows' JSON the line must give, or "[]" for none
};

// Runs each text twice and requires equal rows, then checks a known piece of them, so that two
// readers failing in the same way would still be noticed.
TEST(FeedLines, OnePassReadGivesTheWholeParsesRows) {
  const std::string ts = R"("ts":"2026-01-01T00:00:00Z")";
  // The cases take different routes. Escapes inside data stay with the one-pass reader, which
  // decodes them on request. An escaped ts or type is read in one pass first and then handed to
  // the tree because its views do not hold. Repeated keys, invalid UTF-8 and the 70 nested arrays
  // are refused by the one-pass reader, so both runs use the tree and the wanted text is what pins
  // the result.
  const std::vector<OnePassCase> cases{
      {"escapes in a question", Leg::questions,
       "{" + ts + R"(,"type":"operator_question","data":{"question_id":"q\"1","node":"n\/1","question":"Which\tway?\nsecond","asker":"l\\ead"}})",
       R"("title":"Which\tway?","ref":"q\"1","actor":"l\\ead")"},
      {"an escaped ts", Leg::questions,
       R"({"ts":"2026\/01\/01","type":"operator_question","data":{"question":"q"}})", R"("ts":"2026/01/01")"},
      {"an escaped type", Leg::mux, "{" + ts + R"(,"type":"pane\/closed","data":{}})", "[]"},
      {"a repeated key in data", Leg::questions,
       "{" + ts + R"(,"type":"operator_question","data":{"question":"first","question":"last"}})",
       R"("title":"last")"},
      {"a repeated top-level key", Leg::mux,
       "{" + ts + R"(,"type":"server_stopped","data":{"cause":"a"},"data":{"cause":"b"}})",
       R"("title":"mux server stopped: b")"},
      {"data that is a string", Leg::questions, "{" + ts + R"(,"type":"operator_question","data":"just text"})",
       R"("kind":"question_asked","node":null)"},
      {"data that is an array", Leg::mux, "{" + ts + R"(,"type":"daemon_started","data":[1,2]})",
       R"("title":"daemon  pid 0")"},
      {"no data", Leg::mux, "{" + ts + R"(,"type":"server_stopped"})", "[]"},
      {"a ts that is not text", Leg::spawns, R"({"ts":5,"type":"agent_spawn_refused","data":{}})", "[]"},
      {"missing members", Leg::main_store, "{" + ts + R"(,"type":"spawn_gate_refused","data":{}})",
       R"j("title":"spawn refused (unknown): ")j"},
      {"invalid UTF-8", Leg::mux, "{" + ts + ",\"type\":\"server_stopped\",\"data\":{\"cause\":\"a\xff\"}}", "[]"},
      {"a line that is not an object", Leg::questions, "[1,2]\n42", "[]"},
      {"nesting past the one-pass depth", Leg::mux,
       "{" + ts + R"(,"type":"server_stopped","data":{"cause":"deep","x":)" + std::string(70, '[') +
           std::string(70, ']') + "}}",
       R"("title":"mux server stopped: deep")"},
      {"integers, a minus zero and a large one", Leg::mux,
       "{" + ts + R"(,"type":"composer_shell_ran","data":{"cwd":"/w","line":"ls","pane":-0}})" + "\n{" + ts +
           R"(,"type":"daemon_started","data":{"version":"1","pid":12345678901234567890}})" + "\n{" + ts +
           R"(,"type":"pane_closed","data":{"name":"w","pane":-3,"harness_session":")" + kLineUuid + R"("}})",
       R"j("title":"shell in /w: ls (pane 0)")j"},
      {"a pid that is a fraction or text", Leg::mux,
       "{" + ts + R"(,"type":"daemon_started","data":{"pid":2.5}})" + "\n{" + ts +
           R"(,"type":"daemon_started","data":{"pid":"7"}})",
       R"("title":"daemon  pid 0")"},
      {"ages of every kind", Leg::main_store,
       "{" + ts + R"(,"type":"worker_silent","data":{"handle":"a","age_s":900}})" + "\n{" + ts +
           R"(,"type":"worker_silent","data":{"handle":"b","age_s":9.50}})" + "\n{" + ts +
           R"(,"type":"worker_silent","data":{"handle":"c","age_s":"x\/y"}})" + "\n{" + ts +
           R"(,"type":"worker_silent","data":{"handle":"d","age_s":-0}})" + "\n{" + ts +
           R"(,"type":"worker_silent","data":{"handle":"e","age_s":{"m":[true,null]}}})" + "\n{" + ts +
           R"(,"type":"worker_silent","data":{"handle":"f","age_s":false}})",
       R"("title":"b silent 9.5s")"},
      {"top-level node and harness of a help request", Leg::main_store,
       "{" + ts + R"(,"type":"blocked","node":"n-1","harness":"co\/dex","data":{"kind":"stuck","reason":"why\nmore"}})",
       R"("node":"n-1","session_id":null,"harness":"co/dex","title":"stuck: why")"},
      {"a closing names the node of a question asked after it", Leg::questions,
       "{" + ts + R"(,"type":"operator_question_closed","data":{"question_id":"q9","answer":"yes","closed_by":")" +
           kLineUuid + R"("}})" + "\n{" + ts + R"(,"type":"operator_question","data":{"question_id":"q9","node":"n-9"}})",
       R"("kind":"question_closed","node":"n-9","session_id":")" + std::string(kLineUuid)},
      {"a spawn takes the provider for want of a harness", Leg::spawns,
       "{" + ts + R"(,"type":"agent_spawned","data":{"name":"w1","harness_session_id":")" + kLineUuid +
           R"(","provider":"cl\/aude","node":"n-2"}})",
       R"j("harness":"cl/aude","title":"w1 spawned (unknown)")j"},
  };
  for (const OnePassCase& c : cases) {
    // Names the case in any failure message, as all cases share the same expectations.
    SCOPED_TRACE(c.name);
    const Projection one_pass = projected(c.leg, c.text);
    const Projection whole = projected(c.leg, read_whole(c.text));
    // The comparison is on the full JSON text, so a difference in the order of rows fails as well
    // as one in a field.
    EXPECT_EQ(line_rows_of(one_pass), line_rows_of(whole));
    // Rows alone would not show a question line that one reader counts as malformed and the other
    // passes over.
    EXPECT_EQ(one_pass.malformed_question_lines, whole.malformed_question_lines);
    // A case that wants no rows needs an exact match. The others search for a piece, so in a case
    // of several lines, such as the ages, the piece pins one row and the comparison above covers
    // the rest.
    if (c.want == "[]")
      EXPECT_EQ(line_rows_of(one_pass), "[]");
    else
      EXPECT_NE(line_rows_of(one_pass).find(c.want), std::string::npos) << line_rows_of(one_pass);
  }
}

// The spawn facts the harness and owner passes read are the same over either reader.
TEST(FeedLines, SpawnedSessionsReadAlike) {
  // Four spawn lines, of which two qualify: the second has a session id that is no handle, and the
  // third has text for data and so no members to read.
  const std::string text = std::string(R"({"type":"agent_spawned","data":{"name":"w\/1","harness_session_id":")") +
                           kLineUuid + R"(","harness":"codex","provider":"p"}})" + "\n" +
                           R"({"type":"agent_spawned","data":{"name":"w2","harness_session_id":"not a handle"}})" +
                           "\n" + R"({"type":"agent_spawned","data":"text"})" + "\n" +
                           R"({"type":"agent_spawned","data":{"harness_session_id":")" + kLineUuid + R"(","provider":"p"}})";
  for (const std::string& t : {text, read_whole(text)}) {
    std::vector<SpawnedSession> got;
    // The generic parameter lets one lambda take a PlainLine or a TreeLine. It has a single
    // parameter, so each_line does not pass the trimmed text.
    each_line(t, nullptr, [&](const auto& line) {
      if (auto s = spawned_session(line)) got.push_back(*s);
    });
    // Stops the test here on a wrong count, as the lines below index both elements.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].handle, kLineUuid);
    // The line also has provider "p"; the harness member goes first when both are present.
    EXPECT_EQ(got[0].harness, std::optional<std::string>("codex"));
    EXPECT_EQ(got[0].name, std::optional<std::string>("w/1"));
    // With no harness member, the provider stands in.
    EXPECT_EQ(got[1].harness, std::optional<std::string>("p"));
    EXPECT_EQ(got[1].name, std::nullopt);
  }
}

}  // namespace
}  // namespace jiv::feed
