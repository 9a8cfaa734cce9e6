// `selected_receipt` on a journal of 100,000 events holding 500 recorded
// verdicts, beside the read it cannot do without: `query_events` of
// "delivery_verdict_evaluated" on the same store, and beside that read after
// the import of the unchanged journal that comes first. Goal: at most 1.2x.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/bench_util.h"
#include "gates/delivery_receipt/delivery_receipt.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"

namespace fs = std::filesystem;

int main() {
  using namespace jiv::bench;
  const fs::path root = fs::path(scratch_dir()) / ("receipt-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path journal = root / "events.jsonl";
  const std::string verdict =
      R"({"evaluator_version":"delivery-evaluator.v1","session_id":"S-%","work_order_node_id":"ab-1",)"
      R"("attempt_id":"at-1","aggregate":"passed","fact_revision":"f-%","required_requirements":)"
      R"([{"deliverable_id":"d1","evidence_id":"e1"}],"requirements":[{"deliverable_id":"d1","evidence_id":"e1",)"
      R"("subject_kind":"probe","subject_id":"p","result":"passed","producers":["ci"],"source_revisions":["r"],)"
      R"("diagnostics":[]}],"diagnostics":[]})";
  {
    std::ofstream out(journal);
    for (int i = 0; i < 100000; ++i) {
      const std::string n = std::to_string(i);
      if (i % 200 == 0) {
        std::string data = verdict;
        for (std::size_t at; (at = data.find('%')) != std::string::npos;) data.replace(at, 1, n);
        out << R"({"ts":"2026-01-05T09:00:00Z","type":"delivery_verdict_evaluated","source":"target","data":)" << data
            << "}\n";
      } else {
        out << R"({"ts":"2026-01-05T09:00:00Z","type":"loop_check","source":"hook","data":{"session_id":"S-)" << n
            << R"(","decision":"block"}})" << "\n";
      }
    }
  }
  (void)jiv::event_store::import_all(journal);
  std::size_t sink = 0;
  const auto stats = time_calls_in_turn(
      {[&] { sink += jiv::delivery_completion::selected_receipt(journal, std::string("ab-1"), "S-200").has_value(); },
       [&] {
         auto rows = jiv::event_store::query_events(
             journal, jiv::event_store::EventQuery::of_types({"delivery_verdict_evaluated"}));
         sink += rows ? rows->size() : 0;
       },
       [&] {
         (void)jiv::event_store::import_all(journal);
         auto rows = jiv::event_store::query_events(
             journal, jiv::event_store::EventQuery::of_types({"delivery_verdict_evaluated"}));
         sink += rows ? rows->size() : 0;
       }},
      rounds(15));
  report("selected_receipt over 100000 events with 500 verdicts, vs querying the verdicts", stats[0], stats[1]);
  // The receipt brings the store up to date before it reads: an unchanged
  // journal's import (a writer's open, the cursor's touch in one durable
  // commit, the prune) is a floor of its own road.
  report("selected_receipt over 100000 events with 500 verdicts, vs bringing the store up to date and querying",
         stats[0], stats[2]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return sink == 0 ? 1 : 0;
}
