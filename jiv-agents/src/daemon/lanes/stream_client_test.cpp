#include "daemon/lanes/stream_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/stream_worker.h"

namespace jiv::lanes {
namespace {

using fakes::StreamWorker;
using Json = StreamWorker::Json;
using testing::tree;

// A worker whose cursor probe answers `next` 5 and whose reads answer the given batches in turn.
StreamWorker::Script batches(std::vector<Json> reads, Json write_answer = Json::object()) {
  auto n = std::make_shared<size_t>(0);
  return [=](const std::string& method, const Json& params, const Json& id) -> std::optional<Json> {
    if (method == "stream.write_turn") {
      if (write_answer.is_string()) return StreamWorker::error(id, write_answer.get<std::string>());
      return StreamWorker::result(id, write_answer);
    }
    if (method != "stream.read_frames") return StreamWorker::result(id, Json::object());
    if (params.value("cursor", uint64_t{0}) == UINT64_MAX) return StreamWorker::result(id, {{"next", 5}});
    if (*n >= reads.size()) return StreamWorker::result(id, {{"frames", Json::array()}});
    return StreamWorker::result(id, reads[(*n)++]);
  };
}

Json frame(const char* kind, Json extra = Json::object()) {
  Json f = {{"kind", kind}};
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}

TEST(StreamClient, TurnOutcomeComesFromTheFramesUpToTheResult) {
  struct Case {
    const char* name;
    std::vector<Json> reads;
    std::string want;  // "reply|is_error|receipt", or the failure text
  };
  const Case cases[] = {
      {"assistant text wins over the result text",
       {{{"next", 8},
         {"frames", {frame("user_echo"), frame("assistant", {{"text", "a"}}), frame("assistant", {{"text", "b"}}),
                     frame("result", {{"result", "ignored"}})}}}},
       "ab|false|true"},
      {"the result text when no assistant spoke",
       {{{"frames", Json::array()}}, {{"frames", {frame("result", {{"result", "r"}, {"is_error", true}})}}}},
       "r|true|false"},
      {"neither gives an empty reply", {{{"frames", {frame("result")}}}}, "|false|false"},
      {"a result beside a dead child still counts",
       {{{"child_alive", false}, {"frames", {frame("assistant", {{"text", "x"}}), frame("result")}}}}, "x|false|false"},
      {"frames after the result are not read",
       {{{"frames", {frame("result", {{"result", "r"}}), frame("assistant", {{"text", "late"}})}}}}, "r|false|false"},
      {"a dead child without a result", {{{"child_alive", false}, {"frames", Json::array()}}},
       "target child exited before result (orphaned)"},
      {"a string child_alive is not dead",
       {{{"child_alive", "no"}, {"frames", Json::array()}}, {{"frames", {frame("result", {{"result", "ok"}})}}}},
       "ok|false|false"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto socket = tree() / ("w" + std::to_string(++i)) / "worker.sock";
    StreamWorker worker(socket, batches(c.reads));
    auto r = drive_stream_turn(socket, "hi", std::chrono::seconds(30));
    std::string got = r ? r->reply + "|" + (r->is_error ? "true" : "false") + "|" + (r->receipt ? "true" : "false")
                        : r.error();
    EXPECT_EQ(got, c.want) << c.name;
    auto sent = worker.requests();
    ASSERT_GE(sent.size(), 3u) << c.name;
    EXPECT_EQ(sent[0].dump(), R"({"id":0,"method":"stream.read_frames","params":{"cursor":18446744073709551615}})")
        << c.name;
    EXPECT_EQ(sent[1].dump(), R"({"id":1,"method":"stream.write_turn","params":{"text":"hi"}})") << c.name;
    EXPECT_EQ(sent[2]["id"], 100) << c.name;
    EXPECT_EQ(sent[2]["params"]["cursor"], 5) << c.name;
  }
}

TEST(StreamClient, ReadsFollowTheCursorTheWorkerGives) {
  auto socket = tree() / "w" / "worker.sock";
  StreamWorker worker(socket, batches({{{"next", 9}, {"frames", Json::array()}},
                                       {{"frames", Json::array()}},
                                       {{"frames", {frame("result")}}}}));
  ASSERT_TRUE(drive_stream_turn(socket, "hi", std::chrono::seconds(30)));
  auto reads = worker.requests("stream.read_frames");
  ASSERT_EQ(reads.size(), 4u);
  // A missing `next` keeps the cursor; each read takes the next id.
  EXPECT_EQ(reads[1]["params"]["cursor"], 5);
  EXPECT_EQ(reads[2]["params"]["cursor"], 9);
  EXPECT_EQ(reads[3]["params"]["cursor"], 9);
  EXPECT_EQ(reads[3]["id"], 102);
}

TEST(StreamClient, FailuresNameTheirStep) {
  auto socket = tree() / "w" / "worker.sock";
  EXPECT_EQ(drive_stream_turn(socket, "hi", std::chrono::seconds(1)).error().rfind(
                "target not live (worker unreachable): ", 0),
            0u);
  EXPECT_FALSE(is_live_stream_thread(socket));
  {
    StreamWorker worker(socket, batches({}, "no room"));
    EXPECT_EQ(drive_stream_turn(socket, "hi", std::chrono::seconds(1)).error(), "write_turn rejected: no room");
  }
  {
    // Nothing ever ends the turn: a zero budget ends it at the first pass.
    StreamWorker worker(socket, batches({}));
    EXPECT_EQ(drive_stream_turn(socket, "hi", std::chrono::milliseconds(0)).error(), "turn timed out before result");
    EXPECT_EQ(worker.requests("stream.write_turn").size(), 1u) << "the turn was still written";
  }
  {
    // A worker that stops answering is ended by the hard stop, not by the budget.
    StreamWorker worker(socket, [](const std::string& m, const Json&, const Json& id) -> std::optional<Json> {
      if (m == "stream.write_turn") return std::nullopt;
      return StreamWorker::result(id, {{"next", 1}});
    });
    auto r = drive_stream_turn(socket, "hi", std::chrono::hours(1),
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    EXPECT_EQ(r.error(), kDriveHung);
  }
}

TEST(StreamClient, OnlyAResultToThePingIsLive) {
  auto socket = tree() / "w" / "worker.sock";
  {
    StreamWorker worker(socket, batches({}));
    EXPECT_TRUE(is_live_stream_thread(socket));
    EXPECT_EQ(worker.requests()[0].dump(), R"({"id":1,"method":"stream.ping","params":{}})");
  }
  {
    StreamWorker worker(socket, [](const std::string&, const Json&, const Json& id) {
      return StreamWorker::error(id, "no");
    });
    EXPECT_FALSE(is_live_stream_thread(socket));
  }
  {
    StreamWorker worker(socket, [](const std::string&, const Json&, const Json&) -> std::optional<Json> {
      return std::nullopt;
    });
    EXPECT_FALSE(is_live_stream_thread(socket));
  }
}

TEST(StreamClient, TheChildProbeReadsOnlyABooleanTrueAsAlive) {
  auto socket = tree() / "w" / "worker.sock";
  struct Case {
    const char* name;
    std::optional<Json> status;  // the result; none: silence
    bool error;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"alive", Json{{"child_alive", true}}, false, true},
      {"dead", Json{{"child_alive", false}, {"exit_code", 3}}, false, false},
      {"missing", Json::object(), false, false},
      {"a string", Json{{"child_alive", "yes"}}, false, false},
      {"an error answer", Json::object(), true, false},
      {"no answer", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    StreamWorker worker(socket, [&](const std::string&, const Json&, const Json& id) -> std::optional<Json> {
      if (!c.status) return std::nullopt;
      return c.error ? StreamWorker::error(id, "no") : StreamWorker::result(id, *c.status);
    });
    EXPECT_EQ(stream_worker_reports_child_alive(socket), c.want) << c.name;
    ASSERT_EQ(worker.requests().size(), 1u) << c.name;
    EXPECT_EQ(worker.requests()[0]["method"], "stream.status") << c.name;
  }
  EXPECT_EQ(stream_worker_reports_child_alive(tree() / "none.sock"), std::nullopt);
}

TEST(StreamClient, TheShutdownAsksWithTheMethodTheWorkerServes) {
  auto socket = tree() / "w" / "worker.sock";
  StreamWorker worker(socket, [](const std::string&, const Json&, const Json& id) -> std::optional<Json> {
    return StreamWorker::result(id, {{"shutdown", true}});
  });
  best_effort_worker_shutdown(socket);
  ASSERT_EQ(worker.requests().size(), 1u);
  EXPECT_EQ(worker.requests()[0].dump(), R"({"id":1,"method":"stream.shutdown","params":{}})");
  best_effort_worker_shutdown(tree() / "none.sock");  // nothing to reach: returns quietly
}

}  // namespace
}  // namespace jiv::lanes
