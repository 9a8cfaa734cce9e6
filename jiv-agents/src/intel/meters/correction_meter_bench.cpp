// The correction meter over a 20 MB Claude transcript shaped like a lead's
// (tool calls, their results, the lead's messages and the operator's turns,
// a compaction boundary every 5,000 rows), beside the floor any reader of every
// row pays: each line read once as a JSON value by the library's fast reader.
// The refusal rate of the same transcript, the sibling meter of the check-in
// beat, is shown against the same floor.
#include <string>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/json_text/shared_line.h"
#include "base/testkit/bench_util.h"
#include "intel/meters/correction_meter.h"
#include "intel/meters/refusal_rate.h"

namespace {

constexpr std::size_t kBytes = 20u << 20;

std::string transcript() {
  const std::string pad(400, 'p');
  std::string out;
  for (int i = 0; out.size() < kBytes; ++i) {
    if (i % 5000 == 4999) {
      out += R"({"type":"system","subtype":"compact_boundary"})" "\n";
      continue;
    }
    switch (i % 4) {
      case 0:
        out += fmt::format(
            R"({{"type":"assistant","uuid":"a-{}","message":{{"id":"m-{}","role":"assistant","content":[{{"type":"tool_use","id":"tu-{}","name":"Bash","input":{{"command":"jiv backlog show {}"}}}}]}}}})",
            i, i, i, pad);
        break;
      case 1:
        out += fmt::format(
            R"({{"type":"user","uuid":"u-{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"tu-{}","is_error":{},"content":"{}"}}]}}}})",
            i, i - 1, i % 40 == 1 ? "true" : "false", pad);
        break;
      case 2:
        out += fmt::format(
            R"({{"type":"assistant","uuid":"a-{}","message":{{"id":"m-{}","role":"assistant","content":[{{"type":"text","text":"{} the queue holds the next node. {}"}}]}}}})",
            i, i, i % 50 == 2 ? "Correction:" : "Reading:", pad);
        break;
      default:
        out += fmt::format(R"({{"type":"user","uuid":"u-{}","message":{{"role":"user","content":"{} {}"}}}})", i,
                           i % 30 == 3 ? "that's wrong, take the other one" : "go on with the next node", pad);
    }
    out += "\n";
  }
  return out;
}

}  // namespace

int main() {
  using namespace jiv::bench;
  const std::string text = transcript();
  const auto check = jiv::correction_meter::reading_of_claude(text);
  if (check["windows_total"].get<std::uint64_t>() < 2 || check["recent"].back()["operator_caught"] == 0) return 1;

  std::size_t rows = 0;
  auto stats = time_calls_in_turn(
      {[&] { (void)jiv::correction_meter::reading_of_claude(text); },
       [&] {
         rows = 0;
         jiv::json_text::each_line(text, [&](std::string_view line) {
           if (jiv::json_text::parse_plain(line)) ++rows;
         });
       },
       [&] { (void)jiv::refusal_rate::rate_from_text("claude", text, 200, true); }},
      rounds(5));
  if (rows == 0) return 1;
  report("correction meter, 20 MB Claude transcript vs every line read once as a JSON value", stats[0], stats[1]);
  report("refusal rate of the same transcript vs that floor", stats[2], stats[1]);
  return 0;
}
