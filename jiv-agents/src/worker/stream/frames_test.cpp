/*
 * Pins down what the stream frame code turns one line of child output into, how the log numbers
 * and drops frames, and how a reader pages through them. A line goes through parse_frame to a
 * StreamFrame, and FrameLog::push stores it beside its finished JSON text. A frame's cursor is its
 * index in the log plus the count already dropped, so cursors stay valid while old frames leave.
 * The paging test relies on that sum and sets the dropped count by hand.
 */
#include "worker/stream/frames.h"

#include <gtest/gtest.h>

namespace jiv::stream_worker {
namespace {

TEST(StreamFrames, each_line_kind_keeps_the_fields_clients_read) {
  struct Case {
    const char* line;
    const char* json;
  };
  // Fields of the wrong type fall back to a default instead of failing: a numeric type gives an
  // empty type_name, and an is_error of "yes" gives false. Only a line that is not a JSON object
  // is malformed.
  const std::vector<Case> cases = {
      {"", R"({"kind":"malformed"})"},
      {"   \t ", R"({"kind":"malformed"})"},
      {"not json", R"({"kind":"malformed"})"},
      {"[1,2]", R"({"kind":"malformed"})"},
      {R"({"no":"type"})", R"({"kind":"other","type_name":""})"},
      {R"({"type":7})", R"({"kind":"other","type_name":""})"},
      {R"({"type":"rate_limit"})", R"({"kind":"other","type_name":"rate_limit"})"},
      {R"({"type":"user","message":{}})", R"({"kind":"user_echo"})"},
      {R"({"type":"system","subtype":"init"})", R"({"kind":"system","subtype":"init"})"},
      {R"({"type":"system"})", R"({"kind":"system","subtype":""})"},
      {R"({"type":"result","subtype":"success","result":"done","is_error":true})",
       R"({"kind":"result","subtype":"success","result":"done","is_error":true})"},
      {R"({"type":"result","is_error":"yes"})", R"({"kind":"result","subtype":"","result":null,"is_error":false})"},
      {R"({"type":"assistant","message":{"content":"plain"}})", R"({"kind":"assistant","text":"plain"})"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use","text":"x"},{"type":"text","text":"b"}]}})",
       R"({"kind":"assistant","text":"ab"})"},
      {R"({"type":"assistant","message":{"content":5}})", R"({"kind":"assistant","text":""})"},
      {R"({"type":"stream_event","event":{"delta":{"text":"par"}}})", R"({"kind":"stream_event","delta":"par"})"},
      {R"({"type":"stream_event","event":{}})", R"({"kind":"stream_event","delta":null})"},
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"z":1,"a":2}}})",
       R"({"kind":"control_request","request_id":"r1","subtype":"can_use_tool","tool_name":"Write","input":{"z":1,"a":2}})"},
      {R"({"type":"control_request"})",
       R"({"kind":"control_request","request_id":"","subtype":"","tool_name":"","input":null})"},
  };
  for (const auto& c : cases) {
    const StreamFrame f = parse_frame(c.line);
    EXPECT_EQ(json_text::compact_dumps(frame_json(f), false), c.json) << c.line;
    FrameLog log;
    log.push(f);
    // The logged text must equal a fresh compact dump byte for byte, since pages are built from
    // and measured by the stored text.
    EXPECT_EQ(log.frames.back()->json, c.json) << "as logged: " << c.line;
    EXPECT_EQ(log.frames.back()->kind, f.kind) << c.line;
  }
}

StreamFrame numbered(int i) {
  StreamFrame f;
  f.kind = FrameKind::assistant;
  f.text = std::to_string(i);
  return f;
}

TEST(StreamFrames, the_log_keeps_the_newest_frames_and_counts_the_dropped) {
  FrameLog log;
  // 4100 pushes against 4096 kept frames drop numbers 0 to 3, so the front is "4" and next is 4 +
  // 4096 = 4100.
  for (int i = 0; i < 4100; ++i) log.push(numbered(i));
  EXPECT_EQ(log.frames.size(), 4096u);
  EXPECT_EQ(log.dropped, 4u);
  EXPECT_EQ(log.frames.front()->json, R"({"kind":"assistant","text":"4"})");
  EXPECT_EQ(log.next(), 4100u);
}

TEST(StreamFrames, a_page_starts_at_the_cursor_and_stops_at_its_byte_cap) {
  FrameLog log;
  for (int i = 0; i < 10; ++i) log.push(numbered(i));
  log.dropped = 5;  // the frames held carry cursors 5 to 14
  struct Case {
    uint64_t cursor;
    std::size_t cap;
    std::size_t count;
    std::string first;
    uint64_t next;
    bool gap;
  };
  // One-digit texts make the frames equally long: 31 bytes of JSON plus one, so 3 * one is a cap
  // of 96 that admits three frames.
  const std::size_t one = log.frames[0]->json.size() + 1;
  const std::vector<Case> cases = {
      {0, kPageBytes, 10, "0", 15, true},     // dropped frames were due: the oldest held first
      {5, kPageBytes, 10, "0", 15, false},
      {12, kPageBytes, 3, "7", 15, false},
      {15, kPageBytes, 0, "", 15, false},     // at next: nothing new
      {99, kPageBytes, 0, "", 15, false},     // beyond next: nothing, and where the log stands
      {5, 3 * one, 3, "0", 8, false},         // capped: next is the first frame not sent
      {8, 3 * one, 3, "3", 11, false},
      {0, 1, 1, "0", 6, true},                // a frame larger than the cap still goes alone
  };
  for (const auto& c : cases) {
    // With 5 dropped, cursor 8 means index 3; three frames from there make next 11.
    Page p = select_page(log, c.cursor, c.cap);
    EXPECT_EQ(p.frames.size(), c.count) << c.cursor << "/" << c.cap;
    if (!p.frames.empty()) {
      EXPECT_EQ(p.frames.front()->json, R"({"kind":"assistant","text":")" + c.first + "\"}") << c.cursor;
    }
    EXPECT_EQ(p.next, c.next) << c.cursor << "/" << c.cap;
    EXPECT_EQ(p.gap, c.gap) << c.cursor;
  }
}

}  // namespace
}  // namespace jiv::stream_worker
