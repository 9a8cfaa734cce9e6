/*
 * Decides who asked for each backlog node in a batch and prints the answers as one JSON document.
 * The words and the payload are read first, then the whole text is decoded, and one bad record
 * fails the batch before anything is resolved. If a record claims operator standing, the queue is
 * asked once and its answer is shared by all records. A refused claim is part of a normal result
 * with exit code 0; code 2 means unusable input and 1 a failure to serialize.
 */
#include "graph/nodes/node_origin.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::node_origin {

namespace {

// The order is shared with the switch in field_of and with the array form of a record, so a change
// here has to be made in all of them.
constexpr const char* kFields[] = {"request_origin", "source_kind", "birth_channel", "origin_evidence"};
constexpr std::string_view kUsage = "usage: jiv-agents node-origin resolve --payload <json|->";

// The pointer leads into `r`. Callers keep `i` below the size of kFields, since any index past 2
// lands on origin_evidence.
std::optional<std::string>* field_of(BirthRecord& r, size_t i) {
  switch (i) {
    case 0:
      return &r.request_origin;
    case 1:
      return &r.source_kind;
    case 2:
      return &r.birth_channel;
    default:
      return &r.origin_evidence;
  }
}

// An explicit null gives the same empty optional as a missing key; a number or other type is an
// error.
Result<std::optional<std::string>, DecodeError> text_or_null(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
  return Err(DecodeError{fmt::format("invalid type: {}, expected a string", json_text::found_word(v))});
}

// Objects whose text repeats a key: nlohmann keeps the last value silently, so
// the repeat is caught while parsing and reported as the decoder's error.
struct DuplicateWatch {
  // One set of keys per object still being parsed, innermost last, so the same key in two
  // different objects is no repeat.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  bool operator()(int /*depth*/, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (event == E::object_start) open.emplace_back();
    if (event == E::object_end && !open.empty()) open.pop_back();
    // The first repeat is kept for the error message, and later ones are ignored.
    if (event == E::key && !open.empty() && !repeated) {
      auto key = parsed.get<std::string>();
      if (!open.back().insert(key).second) repeated = key;
    }
    // Returning false would make the parser discard the value; this callback just watches.
    return true;
  }
};

bool is_origin(std::string_view s) {
  for (auto o : kOrigins)
    if (o == s) return true;
  return false;
}

std::string refusal_unverified(std::string_view flag, std::string_view error) {
  return fmt::format(
      "refused: {} operator_request could not be verified: {}. File it as organic, or file the ask from the session "
      "the operator typed it into.",
      flag, error);
}

std::string refusal_empty(std::string_view flag) {
  return fmt::format(
      "refused: {} operator_request needs a pending operator turn in this session, and its queue is empty (jiv inbox "
      "operator status reads 0). The stamp is the only evidence behind operator standing. File your own finding as "
      "organic, or as from_observation with --origin-evidence. File an operator ask from the session the operator "
      "typed it into, and ack the turn after its last node.",
      flag);
}

}  // namespace

Result<BirthRecord, DecodeError> birth_record_from_json(const Json& value) {
  BirthRecord r;
  if (value.is_object()) {
    // Unknown keys are skipped, whatever they hold.
    for (auto it = value.begin(); it != value.end(); ++it)
      for (size_t i = 0; i < std::size(kFields); ++i)
        if (it.key() == kFields[i]) {
          JIV_ASSIGN_OR_RETURN(*field_of(r, i), text_or_null(it.value()));
        }
    return r;
  }
  if (value.is_array()) {
    if (value.size() > std::size(kFields))
      return Err(
          DecodeError{fmt::format("invalid length {}, expected struct BirthRecord with 4 elements", value.size())});
    // A short array fills the leading fields and leaves the rest empty: ["operator_request", null]
    // sets request_origin alone.
    for (size_t i = 0; i < value.size(); ++i) {
      JIV_ASSIGN_OR_RETURN(*field_of(r, i), text_or_null(value[i]));
    }
    return r;
  }
  return Err(DecodeError{fmt::format("invalid type: {}, expected struct BirthRecord", json_text::found_word(value))});
}

Result<std::vector<BirthRecord>, DecodeError> birth_records_from_text(std::string_view text) {
  DuplicateWatch watch;
  Json doc;
  try {
    // The parser takes its callback by value. Without std::ref a copy would record the repeat and
    // `watch.repeated` would stay empty.
    doc = Json::parse(text.begin(), text.end(), std::ref(watch));
  } catch (const nlohmann::json::exception& e) {
    return Err(DecodeError{e.what()});
  }
  // This covers repeats at any depth and of unknown keys too, and comes before the check for an
  // array.
  if (watch.repeated) return Err(DecodeError{fmt::format("duplicate field `{}`", *watch.repeated)});
  if (!doc.is_array())
    return Err(DecodeError{fmt::format("invalid type: {}, expected a sequence", json_text::found_word(doc))});
  std::vector<BirthRecord> out;
  out.reserve(doc.size());
  for (const auto& v : doc) {
    JIV_ASSIGN_OR_RETURN(BirthRecord r, birth_record_from_json(v));
    out.push_back(std::move(r));
  }
  return out;
}

Json Resolution::to_json() const {
  Json out = Json::object();
  out["origin"] = origin;
  // The evidence key is written even when empty, as null, whereas "refused" appears only for a
  // refusal.
  out["evidence"] = evidence ? Json(*evidence) : Json(nullptr);
  if (refused) out["refused"] = *refused;
  return out;
}

// Must be true for every record whose resolution reads the check. Otherwise the queue is not asked
// and the zero the check starts with is taken for an empty queue.
bool claims_operator(const BirthRecord& r) {
  return (r.request_origin && *r.request_origin == "operator_request") ||
         (r.source_kind && *r.source_kind == "operator_request");
}

Resolution resolve(const BirthRecord& r, const OperatorCheck& check) {
  Resolution out;
  if (r.origin_evidence) {
    std::string_view t = text::trim(*r.origin_evidence, text::Blanks::Unicode);
    // Evidence of blanks alone counts as none, which later leads to "unknown".
    if (!t.empty()) out.evidence = std::string(t);
  }
  // An unrecognised request_origin, including one in other letter case, is treated as if it were
  // absent.
  const bool stated = r.request_origin && is_origin(*r.request_origin);
  // Any other stated origin is final: no evidence is needed, and an operator source kind beside it
  // is ignored.
  if (stated && *r.request_origin != "operator_request") {
    out.origin = *r.request_origin;
    return out;
  }
  // Operator standing is the one origin a caller cannot simply state: whichever
  // field claims it, the claim stands only on a pending operator turn.
  if (stated || (r.source_kind && *r.source_kind == "operator_request")) {
    const std::string_view flag = stated ? "--request-origin" : "--source-kind";
    // The string alternative means the queue could not be read, which gets a different refusal
    // from a queue that was read and is empty.
    if (const auto* error = std::get_if<std::string>(&check)) {
      out.origin = "unknown";
      out.refused = refusal_unverified(flag, *error);
    } else if (std::get<std::uint64_t>(check) > 0) {
      out.origin = "operator_request";
    } else {
      out.origin = "unknown";
      out.refused = refusal_empty(flag);
    }
    return out;
  }
  // The remaining rules need evidence. The birth channel is tested before the source kind, so
  // "decompose" with "from_observation" gives "automated_followup".
  if (!out.evidence)
    out.origin = "unknown";
  else if (r.birth_channel && (*r.birth_channel == "decompose" || *r.birth_channel == "retro_land"))
    out.origin = "automated_followup";
  else if (r.source_kind && (*r.source_kind == "from_supervisor" || *r.source_kind == "from_observation"))
    out.origin = "agent_discovery";
  else
    out.origin = "unknown";
  return out;
}

OperatorCheck session_queue_depth() {
  // No operator-turn queue is kept by this build, so operator standing can
  // never be shown: the claim is refused rather than taken on trust.
  return std::string("this build keeps no operator-turn queue for the calling session");
}

int run_node_origin_with(std::span<const std::string> words,
                         const std::function<Result<std::string, std::string>()>& read_stdin,
                         const OperatorQueue& queue, std::string& out, std::string& err) {
  auto usage_error = [&](const std::string& e) {
    err += "jiv-agents node-origin: " + e + "\n" + std::string(kUsage) + "\n";
    return 2;
  };
  std::optional<std::string> payload;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The word is optional and may stand anywhere, even after the payload.
    if (w == "resolve") continue;
    if (w == "--payload") {
      if (i + 1 >= words.size()) return usage_error("--payload needs a value");
      // Advancing past the value keeps it from being read as an option. With several payloads the
      // last one wins.
      payload = words[++i];
      continue;
    }
    return usage_error("unexpected argument " + text::debug_quoted(w));
  }
  if (!payload || *payload == "-") {
    auto got = read_stdin();
    if (!got) return usage_error("reading payload from stdin: " + got.error());
    payload = std::move(*got);
  }
  auto records = birth_records_from_text(*payload);
  if (!records) {
    err += "jiv-agents node-origin: payload is not a birth-record array: " + records.error().message() + "\n";
    return 2;
  }
  bool needs_check = false;
  for (const auto& r : *records) needs_check = needs_check || claims_operator(r);
  // One check serves the whole batch, so every operator claim in it stands or falls together.
  OperatorCheck check = std::uint64_t{0};
  // If no record claims operator standing the queue is not touched, and resolve does not read the
  // zero.
  if (needs_check) check = queue();
  Json results = Json::array();
  for (const auto& r : *records) results.push_back(resolve(r, check).to_json());
  Json doc = Json::object();
  doc["results"] = std::move(results);
  try {
    // The text is built in full before it is appended, so if it throws, `out` gets no partial
    // line.
    out += json_text::compact_dumps(doc, false) + "\n";
  } catch (const nlohmann::json::exception& e) {
    err += fmt::format("jiv-agents node-origin: serialization error: {}\n", e.what());
    return 1;
  }
  return 0;
}

int run_node_origin(std::span<const std::string> words) {
  std::string out, err;
  auto read_stdin = [] { return safe_read::read_request("input stream error"); };
  int code = run_node_origin_with(
      words, read_stdin, [] { return session_queue_depth(); }, out, err);
  // Writing by length keeps any zero bytes in the text.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}

}  // namespace jiv::node_origin
