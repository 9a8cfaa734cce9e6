/*
 * Merges the native measurement and the producer results into the hook answer and, when a session
 * id is known, a snapshot event. `collect` takes the native cells first and then the producers in
 * their given order, turning each result into a cell with `producer_cell`. `build_snapshot` lists
 * all cells but sums and hashes only the observed ones. Cell order decides how the hashes are
 * joined, so reordering the sources changes the overall digest.
 */
#include "session/context_hooks/packet.h"

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::context_hooks {

using json_text::Json;

namespace {

// Rounds up without adding to `bytes` first, which could wrap near the maximum: 4 gives 1, 5 gives
// 2 and 0 gives 0.
std::uint64_t tokens_of(std::uint64_t bytes) { return bytes / 4 + (bytes % 4 != 0 ? 1 : 0); }

// The JSON type keeps signed and unsigned integers apart, so a value built from a signed integer
// needs the second test. Negative and fractional numbers give none and so add nothing to a sum.
std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool observed(const Json& cell) {
  auto it = cell.find("status");
  return it != cell.end() && it->is_string() && *it == "observed";
}

}  // namespace

Json producer_cell(const Producer& producer, const ProducerOut& out) {
  const bool seen = out.status == "observed";
  Json cell = Json::object();
  cell["source_id"] = producer.id;
  cell["carrier"] = text::join(producer.argv, " ");
  cell["status"] = seen ? "observed" : "unreadable";
  cell["error"] = seen ? Json() : Json(out.error.value_or("unobserved"));
  // The context text and the system message both count, whether or not the text is delivered. The
  // hash below covers the same bytes in the same order.
  const std::uint64_t bytes = seen ? out.text.size() + out.system_message.size() : 0;
  cell["bytes"] = bytes;
  cell["estimated_tokens"] = tokens_of(bytes);
  cell["content_hash"] = seen ? Json(digest::hex(digest::sha256(out.text + out.system_message))) : Json();
  return cell;
}

Json build_snapshot(const std::string& session_id, const std::string& harness, const std::string& entry,
                    const std::vector<Json>& cells, const std::vector<std::string>& errors,
                    std::chrono::system_clock::time_point now) {
  std::uint64_t context_bytes = 0;
  Json hashes = Json::array();
  std::string joined;
  for (const auto& c : cells) {
    if (!observed(c)) continue;
    // A sum that wraps is smaller than the old total, in which case the total sticks at the
    // maximum.
    if (auto b = c.find("bytes"); b != c.end())
      if (auto n = non_negative(*b)) context_bytes = context_bytes + *n < context_bytes ? UINT64_MAX : context_bytes + *n;
    if (auto h = c.find("content_hash"); h != c.end() && h->is_string()) {
      // Must run before the `push_back`, since `hashes` being empty is what marks the first entry.
      if (!hashes.empty()) joined += '\n';
      joined += h->get_ref<const std::string&>();
      hashes.push_back(*h);
    }
  }
  std::size_t timeouts = 0;
  // Timeouts are recognised by wording alone, so this phrase has to match the messages that the
  // measuring code writes.
  for (const auto& e : errors)
    if (e.find("timed out after") != std::string::npos) ++timeouts;
  Json data = Json::object();
  data["session_id"] = session_id;
  data["harness"] = harness;
  data["entry_state"] = entry;
  data["context_bytes"] = context_bytes;
  // Estimated from the total, not by adding the cells' estimates: cells of 4, 5, 9 and 6 bytes
  // give 6 here, while their own roundings add up to 8.
  data["estimated_tokens"] = tokens_of(context_bytes);
  const Json digest = hashes.empty() ? Json() : Json(digest::hex(digest::sha256(joined)));
  data["content_hash"] = digest;
  // The journal's rule for this event reads the same digest as `context_hash`
  // and refuses a snapshot without it, so both names carry it.
  data["context_hash"] = digest;
  data["source_hashes"] = std::move(hashes);
  data["source_manifest"] = cells;
  // A run that measured no source at all is not a complete measurement: the
  // journal's rule refuses it as complete.
  data["measurement_complete"] = errors.empty() && !cells.empty();
  data["measurement_timeouts"] = timeouts;
  data["measurement_errors"] = errors;
  Json env = Json::object();
  env["ts"] = time_text::rfc3339_micros(now);
  env["type"] = "context_snapshot";
  env["source"] = "hook";
  env["data"] = std::move(data);
  return env;
}

RunOutput collect(const Group& group, const std::string& entry, const std::string& session_id,
                  const NativeResult& native, std::vector<ProducerResult> results,
                  std::chrono::system_clock::time_point now) {
  std::vector<std::string> errors;
  std::vector<Json> cells;
  // A failed native measurement costs one error and all native cells, but the producers are still
  // collected.
  if (const auto* err = std::get_if<std::string>(&native)) {
    errors.push_back("native-manifest: " + *err);
  } else {
    const auto& n = std::get<NativeCells>(native);
    errors = n.row_errors;
    cells = n.cells;
  }
  std::vector<std::string> texts, messages;
  for (auto& r : results) {
    // A lost result is replaced by an unreadable one, so the source still gets a cell and an
    // error.
    ProducerOut out = r.out ? std::move(*r.out) : ProducerOut{"unreadable", {}, {}, "runner lost the producer result"};
    if (out.status == "observed") {
      // `deliver` holds back only the context text. The system message is still passed on and the
      // cell still counts both.
      if (r.producer.deliver && !out.text.empty()) texts.push_back(out.text);
      if (!out.system_message.empty()) messages.push_back(out.system_message);
    } else {
      errors.push_back(r.producer.id + ": " + out.error.value_or("unobserved"));
    }
    cells.push_back(producer_cell(r.producer, out));
  }
  RunOutput run;
  // With nothing to say the text stays empty instead of becoming an empty JSON object.
  if (!texts.empty() || !messages.empty()) {
    Json answer = Json::object();
    if (!texts.empty()) {
      Json hso = Json::object();
      hso["hookEventName"] = group.event;
      hso["additionalContext"] = text::join(texts, "\n\n");
      answer["hookSpecificOutput"] = std::move(hso);
    }
    if (!messages.empty()) answer["systemMessage"] = text::join(messages, "\n\n");
    run.text = json_text::compact_dumps(answer, false);
  }
  if (!session_id.empty()) run.snapshot = build_snapshot(session_id, group.harness, entry, cells, errors, now);
  return run;
}

}  // namespace jiv::context_hooks
