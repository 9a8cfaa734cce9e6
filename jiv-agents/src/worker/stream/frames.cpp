/*
 * Turns the output lines of a child into numbered log entries and serves them in pages.
 * parse_frame reduces a line to a StreamFrame, FrameLog::push serialises it through frame_json and
 * stores the text, and select_page hands out shared pointers to the stored entries. A frame's
 * cursor is its position counted from the first one pushed, so it stays the same when older frames
 * are dropped. Nothing here locks the log.
 */
#include "worker/stream/frames.h"

#include <algorithm>

#include "base/text/text.h"

namespace jiv::stream_worker {

std::string_view kind_name(FrameKind k) {
  switch (k) {
    case FrameKind::system: return "system";
    case FrameKind::stream_event: return "stream_event";
    case FrameKind::assistant: return "assistant";
    case FrameKind::result: return "result";
    case FrameKind::user_echo: return "user_echo";
    case FrameKind::control_request: return "control_request";
    case FrameKind::other: return "other";
    case FrameKind::malformed: return "malformed";
  }
  return "malformed";
}

namespace {

// The pointer refers into obj and lasts only as long as it. A value that is not an object gives
// null, so lookups can be chained without a type check at each level.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> opt_text_at(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The content may be one string or an array of parts. In an array the parts of type "text" are
// joined with nothing between them, and other parts are skipped.
std::string assistant_text(const Json& line) {
  const Json* message = member(line, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array())
    for (const auto& part : *content)
      if (text_at(part, "type") == "text") out += text_at(part, "text");
  return out;
}

}  // namespace

StreamFrame parse_frame(std::string_view raw) {
  StreamFrame f;
  std::string_view line = text::trim(raw);
  // The frame still has its default kind here, so a blank line is malformed, as is text that does
  // not parse or is not an object.
  if (line.empty()) return f;
  // Most lines are in the plain subset, which reads several times faster.
  auto parsed = json_text::parse_plain(line);
  if (!parsed) parsed = json_text::parse(line);
  if (!parsed || !parsed->is_object()) return f;
  const Json& v = *parsed;
  const Json* type = member(v, "type");
  // Valid JSON without a string "type" is kept as other with an empty type name, which sets it
  // apart from a malformed line.
  if (!type || !type->is_string()) {
    f.kind = FrameKind::other;
    return f;
  }
  const auto& t = type->get_ref<const std::string&>();
  if (t == "user") {
    f.kind = FrameKind::user_echo;
  } else if (t == "system") {
    f.kind = FrameKind::system;
    f.subtype = text_at(v, "subtype");
  } else if (t == "result") {
    f.kind = FrameKind::result;
    f.subtype = text_at(v, "subtype");
    f.opt = opt_text_at(v, "result");
    const Json* e = member(v, "is_error");
    // A missing or non-boolean is_error reads as false.
    f.is_error = e && e->is_boolean() && e->get<bool>();
  } else if (t == "assistant") {
    f.kind = FrameKind::assistant;
    f.text = assistant_text(v);
  } else if (t == "stream_event") {
    f.kind = FrameKind::stream_event;
    const Json* event = member(v, "event");
    const Json* delta = event ? member(*event, "delta") : nullptr;
    // An event without a text delta leaves opt empty, which frame_json writes as null.
    if (delta) f.opt = opt_text_at(*delta, "text");
  } else if (t == "control_request") {
    f.kind = FrameKind::control_request;
    f.request_id = text_at(v, "request_id");
    const Json* request = member(v, "request");
    if (request) {
      f.subtype = text_at(*request, "subtype");
      f.text = text_at(*request, "tool_name");
      if (const Json* input = member(*request, "input")) f.input = *input;
    }
  } else {
    f.kind = FrameKind::other;
    f.text = t;
  }
  return f;
}

Json frame_json(const StreamFrame& f) {
  Json out = Json::object();
  out["kind"] = kind_name(f.kind);
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  switch (f.kind) {
    case FrameKind::system: out["subtype"] = f.subtype; break;
    case FrameKind::stream_event: out["delta"] = opt(f.opt); break;
    case FrameKind::assistant: out["text"] = f.text; break;
    case FrameKind::result:
      out["subtype"] = f.subtype;
      out["result"] = opt(f.opt);
      out["is_error"] = f.is_error;
      break;
    case FrameKind::control_request:
      out["request_id"] = f.request_id;
      out["subtype"] = f.subtype;
      out["tool_name"] = f.text;
      out["input"] = f.input;
      break;
    case FrameKind::other: out["type_name"] = f.text; break;
    case FrameKind::user_echo:
    case FrameKind::malformed: break;
  }
  return out;
}

void FrameLog::push(const StreamFrame& f) {
  frames.push_back(std::make_shared<const LoggedFrame>(LoggedFrame{f.kind, json_text::compact_dumps(frame_json(f), false)}));
  // dropped grows with each removal, so next() still rises by one per push. After push 4097 the
  // log holds 4096 frames, dropped is 1 and next() is 4097.
  while (frames.size() > kCapacity) {
    frames.pop_front();
    ++dropped;
  }
}

Page select_page(const FrameLog& log, uint64_t cursor, std::size_t page_bytes) {
  Page page;
  // Only a size hint. With dropped 10 and 4 frames, next() is 14: cursor 12 reserves 2, and cursor
  // 0 is capped at 4. The inner min keeps a cursor past the end from wrapping the subtraction
  // around.
  page.frames.reserve(static_cast<std::size_t>(std::min<uint64_t>(log.next() - std::min(cursor, log.next()), log.frames.size())));
  page.gap = cursor < log.dropped;
  const uint64_t end = log.next();
  const uint64_t start = std::max(cursor, log.dropped);
  uint64_t at = start;
  std::size_t bytes = 0;
  for (; at < end; ++at) {
    // The deque starts at cursor dropped, so that count is taken off to get the index.
    const FramePtr& f = log.frames[static_cast<std::size_t>(at - log.dropped)];
    const std::size_t size = f->json.size() + 1;
    // The first frame is taken whatever its size, else one larger than the page would block the
    // reader for good. Each frame costs one byte more than its text: with a page of 10 and texts
    // of 4, two fit and the third waits.
    if (at > start && bytes + size > page_bytes) break;
    bytes += size;
    page.frames.push_back(f);
  }
  // A cursor beyond the end comes back as end, so the reader picks up with the next frame pushed.
  page.next = start >= end ? end : at;
  return page;
}

}  // namespace jiv::stream_worker
