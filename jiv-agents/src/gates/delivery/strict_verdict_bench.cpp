// The strict reading of an evaluated answer whose verdict has 2,000 requirement
// rows (the reader that refuses a key given twice, then the strict pass check),
// beside parsing the same JSON text once. Goal: at most 2x: the strict read is a
// second pass for repeated keys.

#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "gates/delivery/delivery.h"

int main() {
  using namespace jiv::bench;
  std::string required, rows;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "e" + std::to_string(i);
    required += std::string(i ? "," : "") + R"({"deliverable_id":"d1","evidence_id":")" + id + "\"}";
    rows += std::string(i ? "," : "") + R"({"deliverable_id":"d1","evidence_id":")" + id +
            R"(","subject_kind":"probe","subject_id":"p","result":"passed","producers":["ci"],)"
            R"("source_revisions":["r1"],"diagnostics":[]})";
  }
  const std::string answer =
      R"({"version":"delivery-evaluate-response.v1","status":"evaluated","fact_revision":"f-1",)"
      R"("evidence_revision":"ev-1","verdict":{"evaluator_version":"delivery-evaluator.v1","work_order_node_id":"ab-1",)"
      R"("attempt_id":"at-1","aggregate":"passed","fact_revision":"f-1","required_requirements":[)" +
      required + R"(],"requirements":[)" + rows + R"(],"diagnostics":[]},"diagnostics":[]})";
  std::size_t sink = 0;
  const auto stats = time_calls_in_turn(
      {[&] {
         auto r = jiv::delivery_completion::read_response(answer);
         if (r) sink += jiv::delivery_completion::parse_evaluated(*r).kind ==
                        jiv::delivery_completion::DeliveryCompletion::Kind::passed;
       },
       [&] { sink += nlohmann::json::parse(answer).size(); }},
      rounds(30));
  report("strict reading and pass check of a 2000-row verdict, vs parsing it once", stats[0], stats[1]);
  return sink == 0 ? 1 : 0;
}
