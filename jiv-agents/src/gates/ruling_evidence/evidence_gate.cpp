// The evidence-gate door: one JSON request on standard input, one JSON answer
// on standard output. Everything the gate finds wrong with the text is an
// answer; only a request it cannot take is an error.

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "gates/ruling_evidence/internal/gate_door.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "os/safe_read/safe_read.h"

namespace jiv::evidence {

namespace {

using json_text::Json;

constexpr const char* kName = "jiv-agents evidence-gate";
constexpr unsigned kDefaultReadSecs = 20;

// Only lane, text and root are required. Leaving out reads, or giving null, means an empty list;
// the same for timeout means the default of 20 seconds.
struct GateRequest {
  std::string lane, text, root;
  std::vector<std::string> reads;
  unsigned timeout = kDefaultReadSecs;
};

std::string invalid_type(const Json& v, const char* expected) {
  return "invalid type: " + json_text::found_word(v) + ", expected " + expected;
}

// Tells a missing key from a wrong type: a key that is present with null is reported as an invalid
// type, not as missing.
Result<std::string, std::string> text_field(const Json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end()) return Err("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return Err(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

// Takes the fields in a fixed order (lane, text, reads, root, timeout) and returns at the first
// problem, so a request with several faults reports one. Whether the lane is a known one is left
// to answer_request.
Result<GateRequest, std::string> parse_request(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().message());
  const Json& req = parsed->value;
  if (!req.is_object()) return Err(invalid_type(req, "struct GateRequest"));
  GateRequest r;
  auto lane = text_field(req, "lane");
  if (!lane) return Err(lane.error());
  r.lane = std::move(*lane);
  auto body = text_field(req, "text");
  if (!body) return Err(body.error());
  r.text = std::move(*body);
  if (auto it = req.find("reads"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) return Err(invalid_type(*it, "a sequence"));
    for (const auto& e : *it) {
      if (!e.is_string()) return Err(invalid_type(e, "a string"));
      r.reads.push_back(e.get<std::string>());
    }
  }
  auto root = text_field(req, "root");
  if (!root) return Err(root.error());
  r.root = std::move(*root);
  if (auto it = req.find("timeout"); it != req.end() && !it->is_null()) {
    // A number such as 20.0 is refused for its type, while -1 is an integer and refused for its
    // value, as is one too large for unsigned. 0 passes and reaches the runner unchanged.
    if (!it->is_number_integer() && !it->is_number_unsigned()) return Err(invalid_type(*it, "u32"));
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0)
      return Err("invalid value: integer `" + it->dump() + "`, expected u32");
    auto secs = it->get<std::uint64_t>();
    if (secs > std::numeric_limits<unsigned>::max())
      return Err("invalid value: integer `" + it->dump() + "`, expected u32");
    r.timeout = static_cast<unsigned>(secs);
  }
  return r;
}

// Keeps an absent list (null) apart from an empty one ([]).
Json rows_or_null(const std::optional<std::vector<Json>>& rows) {
  if (!rows) return nullptr;
  return Json(*rows);
}

}  // namespace

// The one shape of a refusal: the overloads for both lanes hand their error here.
Json gate_answer(const GateRefusal& refusal) {
  Json a = Json::object();
  a["ok"] = false;
  a["kind"] = refusal.kind;
  a["message"] = refusal.text;
  return a;
}

// Writes rows and claims even when they are absent, as null, so an accepted note has the same keys
// each time.
Json gate_answer(const Result<NotePass, GateRefusal>& lane) {
  if (!lane) return gate_answer(lane.error());
  Json a = Json::object();
  a["ok"] = true;
  a["rows"] = rows_or_null(lane->rows);
  a["claims"] = lane->claims ? Json(*lane->claims) : Json(nullptr);
  return a;
}

Json gate_answer(const Result<std::vector<Json>, GateRefusal>& lane) {
  if (!lane) return gate_answer(lane.error());
  Json a = Json::object();
  a["ok"] = true;
  // A ruling whose reads ran has at least one row: none means none ran.
  a["rows"] = lane->empty() ? Json(nullptr) : Json(*lane);
  return a;
}

namespace gate_door {

// Returns 0 with `out` set once a lane has answered, even when the gate refuses; only "ok" being
// false tells a refusal. A bad request or an unknown lane sets `err` and returns 2 before any lane
// runs. The caller writes out both strings, so they must come in empty.
int answer_request(std::string_view request, std::string& out, std::string& err) {
  auto req = parse_request(request);
  if (!req) {
    err = std::string(kName) + ": bad request: " + req.error() + "\n";
    return 2;
  }
  if (req->lane != "note" && req->lane != "ruling") {
    err = std::string(kName) + ": unknown lane '" + req->lane + "'\n";
    return 2;
  }
  const unsigned limit = req->timeout;
  ShellRunner runner = [limit](std::string_view command, const std::filesystem::path& dir) {
    return shell_run(command, dir, limit);
  };
  const std::filesystem::path root(req->root);
  Json answer = req->lane == "note" ? gate_answer(note_evidence(req->text, req->reads, root, runner))
                                    : gate_answer(check_ruling_evidence(req->text, req->reads, root, runner));
  // Bytes that are not valid UTF-8 become replacement characters; with the default handler dump
  // would throw and there would be no answer.
  out = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  return 0;
}

}  // namespace gate_door

int run_evidence_gate(std::span<const std::string> args) {
  if (!args.empty()) {
    // Looks through all the arguments for help before refusing them, so `x --help` prints the
    // usage and returns 0.
    for (const auto& a : args) {
      if (a == "--help" || a == "-h") {
        std::fputs("usage: jiv-agents evidence-gate  (one JSON request on stdin: lane, text, reads, root, timeout)\n",
                   stdout);
        return 0;
      }
    }
    std::fprintf(stderr, "%s: unexpected arguments; the request rides stdin\n", kName);
    return 2;
  }
  auto request = safe_read::read_request("could not read stdin");
  // A failed read and input that is not UTF-8 share one message and code 2, and neither gets as
  // far as the parser.
  if (!request || !text::valid_utf8(*request)) {
    std::fprintf(stderr, "%s: could not read stdin\n", kName);
    return 2;
  }
  std::string out, err;
  int code = gate_door::answer_request(*request, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  return code;
}

}  // namespace jiv::evidence
