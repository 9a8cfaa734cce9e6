#include "intel/meters/correction_meter.h"

#include "checkin/records/own_transcript.h"
#include "checkin/records/records.h"

namespace jiv::correction_meter {

namespace {

using json_text::Json;

std::string count_of(const Json& row, const char* key) {
  if (!row.is_object()) return "0";
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return "0";
  return it->dump();
}

}  // namespace

std::variant<Json, std::string> r_correction_meter() { return r_correction_meter_of(lead_checkin::own_transcript()); }

std::variant<Json, std::string> r_correction_meter_of(const lead_checkin::TranscriptOutcome& transcript) {
  if (auto* failure = std::get_if<std::string>(&transcript)) return *failure;
  if (auto* u = std::get_if<lead_checkin::TranscriptUnmeasured>(&transcript))
    return lead_checkin::unmeasured_value(u->reason);
  const auto& found = std::get<lead_checkin::OwnTranscript>(transcript);
  if (found.harness != "claude")
    return lead_checkin::unmeasured_value("no compaction windows to count corrections in for harness " +
                                          found.harness);
  return std::string("not built into this jiv-agents yet");
}

void add_data(const Json& reading, Json& data) {
  for (const char* key : {"self_caught_window", "operator_caught_window", "correction_windows"}) {
    auto it = reading.is_object() ? reading.find(key) : reading.end();
    data[key] = reading.is_object() && it != reading.end() ? *it : Json(nullptr);
  }
}

std::string render_line(const Json& reading) {
  if (lead_checkin::is_unmeasured(reading))
    return "self_correction: unmeasured (" + reading["unmeasured"].get<std::string>() + ")";
  auto recent = reading.is_object() ? reading.find("recent") : reading.end();
  if (!reading.is_object() || recent == reading.end() || !recent->is_array() || recent->empty())
    return "self_correction: unmeasured (no compaction window read)";
  const Json& open = recent->back();
  std::string out = "self_correction: window " + count_of(open, "window") + " (open) self " +
                    count_of(open, "self_caught") + " / operator " + count_of(open, "operator_caught") +
                    " (interrupts " + count_of(open, "interrupts") + ", rejects " + count_of(open, "rejects") + ")";
  if (recent->size() >= 2) {
    const Json& closed = (*recent)[recent->size() - 2];
    out += "; window " + count_of(closed, "window") + " self " + count_of(closed, "self_caught") + " / operator " +
           count_of(closed, "operator_caught");
  }
  return out;
}

}  // namespace jiv::correction_meter
