// The two record loads a mux surface pays most: the agent table of a layout push
// (300 rows read and written back) and the `pane ls --json` listing of 500 panes,
// each beside the JSON library alone doing the same to the same bytes. The
// records pay the library's parse plus their own typed reading and writing.
#include <cstdio>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "mux/records/listing.h"
#include "mux/records/records.h"

namespace {

using namespace jiv::proto;

// Every value follows from the index, so each run measures the same bytes. The moduli vary the
// rows: pane_id, for one, is set on every third row only.
std::vector<AgentRow> agent_rows(std::size_t n) {
  std::vector<AgentRow> rows(n);
  for (std::size_t i = 0; i < n; ++i) {
    AgentRow& r = rows[i];
    const std::string id = std::to_string(i);
    r.squad = i % 7;
    r.name = "worker-" + id;
    r.harness = i % 2 ? "claude" : "codex";
    r.model = "model-" + id;
    if (i % 3 == 0) r.pane_id = 1000 + i;
    r.badge = static_cast<AgentBadge>(i % 3);
    r.reason = "waiting on review of change " + id;
    r.exited = i % 11 == 0;
    r.unmeasured = i % 5 == 0;
    r.liveness_measured_at = 1767000000 + i;
    r.context_used_pct = static_cast<uint8_t>(i % 100);
    r.context_tokens = std::pair<uint64_t, uint64_t>{1200 * i, 200000};
    r.session_cost_cents = 12 * i;
    r.activity = std::vector<std::pair<uint8_t, uint8_t>>{{3, 0}, {1, 1}, {0, 0}, {7, 2}};
    r.started_at = 1766990000 + i;
    r.node = "node-" + id;
    r.attach_id = "ses_" + id + "abc";
    r.cwd_base = "project-" + std::to_string(i % 9);
    r.subline = "feature work \xC2\xB7 project-" + std::to_string(i % 9);
    r.updated_at = 1767000100 + i;
    // The quotes inside the text make the writer escape and the parser unescape, work that plain
    // strings would not cause.
    r.tail = "Ran the tests; 3 failures left in the parser, looking at the \"quote\" case now";
    r.role_level = 2;
    // Pads the last group to 12 digits: id 42 gets ten zeros. An id longer than 12 characters
    // would wrap the subtraction and make the string constructor throw.
    r.harness_session_id = "0a1b2c3d-4e5f-6a7b-8c9d-" + std::string(12 - id.size(), '0') + id;
    r.last_activity_age_s = i * 3;
    r.reach = Reach::drive;
  }
  return rows;
}

std::vector<PaneInfo> panes(std::size_t n) {
  std::vector<PaneInfo> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    PaneInfo& p = out[i];
    const std::string id = std::to_string(i);
    p.pane_id = i + 1;
    p.squad_id = 1 + i % 5;
    p.squad_name = "squad-" + std::to_string(i % 5);
    p.tab_id = 10 + i % 20;
    p.cwd = "/home/op/work/project-" + std::to_string(i % 5);
    p.child_pid = static_cast<uint32_t>(40000 + i);
    p.title = "worker-" + id + ": running tests";
    p.shell_idle = i % 4 == 0;
    p.tab_ordinal = 1 + i % 4;
    // Every third pane has a name but no id, so the listing has to work out more than one identity
    // state.
    if (i % 3 != 0) p.jiv_id = "ses_" + id + "x";
    p.harness_session_id = "0a1b2c3d-4e5f-6a7b-8c9d-" + std::string(12 - id.size(), '0') + id;
    if (i % 6 == 0) p.predecessor_session_ids = {"old-1-" + id, "old-2-" + id};
    p.name = "worker-" + id;
    // The modulo keeps the value within uint8_t: pane index 260 gets portal 4.
    if (i % 10 == 0) p.portal = static_cast<uint8_t>(i % 256);
  }
  return out;
}

}  // namespace

int main() {
  using namespace jiv;
  namespace records = proto::records;
  const int runs = 60;

  const auto rows = agent_rows(300);
  // The list is joined by hand because write() takes one record at a time. The timed call below
  // uses the same brackets and commas, which is what makes the two sizes comparable.
  std::string body = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += ',';
    records::write(body, rows[i]);
  }
  body += ']';
  std::fprintf(stdout, "agent table: %zu rows, %zu bytes\n", rows.size(), body.size());
  auto check = records::read_list_text<proto::AgentRow>(body);
  // The full comparison happens once, outside the timing. The timed calls compare only sizes,
  // which costs next to nothing and still stops the run if a read or write goes wrong.
  if (!check || *check != rows) return 1;
  auto rows_timed = bench::time_calls_in_turn(
      {[&] {
         auto back = records::read_list_text<proto::AgentRow>(body);
         if (!back || back->size() != rows.size()) std::abort();
         std::string out = "[";
         for (std::size_t i = 0; i < back->size(); ++i) {
           if (i > 0) out += ',';
           records::write(out, (*back)[i]);
         }
         out += ']';
         if (out.size() != body.size()) std::abort();
       },
       [&] {
         // The library's side parses and dumps the same text without building typed rows. Its dump
         // without arguments is compact, so its length must equal that of the records' own output.
         auto v = json_text::Json::parse(body);
         std::string text = v.dump();
         if (text.size() != body.size()) std::abort();
       }},
      runs);
  bench::report("mux agent rows read+write (300)", rows_timed[0], rows_timed[1]);

  const auto listing = panes(500);
  const std::string projected = proto::pane_listing_json(listing, std::nullopt);
  std::fprintf(stdout, "pane listing: %zu panes, %zu bytes\n", listing.size(), projected.size());
  // Parsed once, before the timing, so the library's side below measures only the dump. The
  // projection likewise starts from panes already in memory.
  auto as_value = json_text::parse(projected);
  if (!as_value) return 1;
  auto listing_timed = bench::time_calls_in_turn(
      {[&] {
         std::string out = proto::pane_listing_json(listing, std::nullopt);
         if (out.size() != projected.size()) std::abort();
       },
       [&] {
         std::string text = as_value->dump();
         // The projection ends with a newline that dump() does not write, hence the one byte more.
         if (text.size() + 1 != projected.size()) std::abort();
       }},
      runs);
  bench::report("mux pane ls --json projection (500)", listing_timed[0], listing_timed[1]);
  return 0;
}
