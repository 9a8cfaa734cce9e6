/*
 * Turns journal texts and graph rows already in memory into one JSON day report, or hands back a
 * boundary taken earlier the same local day. The latest day_boundary row decides which: if its
 * kind and local day match, its data is the answer and nothing else is computed; otherwise its
 * cutoff opens the window. Feed counts, retractions and check-ins are held to that window, while
 * open questions and line counts cover the whole text. Broken JSON lines and members of the wrong
 * type are skipped without an error; only a bad now or kind fails the fold.
 */
#include "needs/day/fold.h"

#include <cstdio>
#include <limits>
#include <map>

#include "base/json_text/shared_line.h"
#include "feed/activity/project.h"
#include "needs/day/attention.h"
#include "needs/day/internal/json_reads.h"
#include "needs/inbox/fold.h"
#include "needs/inbox/listing.h"

namespace jiv::day {

namespace {

using reads::member;
using reads::text_member;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Each line of a text as a parsed JSON value; lines that do not parse are skipped.
template <typename F>
void each_json_line(std::string_view text, F&& f) {
  json_text::each_line(text, [&](std::string_view line) {
    // Trimming removes the carriage return of a CRLF line and makes a line of spaces count as
    // blank.
    line = trim(line);
    if (line.empty()) return;
    // The last argument turns exceptions off, so a broken line yields a discarded value instead of
    // ending the fold.
    Json v = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!v.is_discarded()) f(std::move(v));
  });
}

std::optional<std::int64_t> int64_of(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Checked before the signed read because a value above 9223372036854775807 would turn negative
  // there.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return v->get<std::int64_t>();
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

std::uint64_t line_count(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += c == '\n';
  // A last line without a line feed still counts: "a\nb" holds one line feed and gives 2, "a\n"
  // gives 1.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

std::vector<Json> prior_boundaries(std::string_view questions_text) {
  std::vector<Json> out;
  each_json_line(questions_text, [&](Json v) {
    if (text_member(v, "type") == std::optional<std::string>("day_boundary")) out.push_back(std::move(v));
  });
  return out;
}

// The result points into rows, so it is valid only while that vector lives unchanged.
const Json* latest_boundary(const std::vector<Json>& rows) {
  const Json* best = nullptr;
  std::int64_t best_key = 0;
  for (const Json& row : rows) {
    // A row without a readable ts keeps this lowest key and can win only over rows like itself.
    std::int64_t key = std::numeric_limits<std::int64_t>::min();
    if (auto ts = text_member(row, "ts"))
      if (auto t = parse_instant(*ts)) key = epoch_ms(*t);
    // The null test admits the first row whatever its key. With keys 5, 7, 7 the comparison moves
    // on to the third row.
    if (!best || key >= best_key) {
      best = &row;
      best_key = key;
    }
  }
  return best;
}

void collect_retractions(std::string_view text, const std::string& label, std::vector<Json>& out) {
  each_json_line(text, [&](Json v) {
    const auto type = text_member(v, "type");
    const Json* data = member(v, "data");
    const auto ts = text_member(v, "ts");
    if (!type || !ts || !data || !data->is_object()) return;
    // A review row needs retracts_attester to be present, but its value does not matter, so null
    // counts too.
    if (*type != "decision_retracted" && !(*type == "review_attestation" && data->contains("retracts_attester")))
      return;
    // With a target of 7 and a decision_id of "r1" this gives "r1", since a number is not text.
    // With neither, the row is kept with an empty target.
    std::string target = text_member(*data, "target").value_or(text_member(*data, "decision_id").value_or(""));
    out.push_back(Json{{"kind", label},
                       {"target", std::move(target)},
                       {"reason", text_member(*data, "reason").value_or("")},
                       {"ts", *ts}});
  });
}

// The id depends on nothing but kind and local date, and commit relies on that to recognise a
// boundary it has already written.
std::string boundary_id(const std::string& kind, const Instant& now) {
  const std::string date = local_date_digits(now);
  std::uint16_t sum = 0;
  // unsigned char keeps bytes above 127 from being added as negative numbers, and the cast keeps
  // the sum within four hex digits. "end" sums to 311 and "20250307" to 403; 714 is 02ca.
  for (unsigned char c : kind + date) sum = static_cast<std::uint16_t>(sum + c);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04x", unsigned(sum));
  return "day-" + kind + "-" + date + "-" + hex;
}

Result<Json, std::string> fold_day(const DayInputs& in) {
  const auto now = parse_instant(in.now);
  if (!now) return Err("invalid --now RFC3339: " + in.now);
  if (in.kind != "start" && in.kind != "end") return Err(std::string("--kind must be start or end"));
  const std::vector<Json> priors = prior_boundaries(in.questions_text);
  const Json* latest = latest_boundary(priors);
  const Json* latest_data = latest ? member(*latest, "data") : nullptr;
  // Data that is no object is treated as absent, so it offers no reuse, cutoff or prior id.
  if (latest_data && !latest_data->is_object()) latest_data = nullptr;

  // A boundary of the same kind already taken this local day is the answer.
  if (latest_data && text_member(*latest_data, "kind") == std::optional<std::string>(in.kind)) {
    if (auto ts = text_member(*latest, "ts"))
      if (auto t = parse_instant(*ts);
          t && local_day(t->at, now->offset_minutes) == local_day(now->at, now->offset_minutes)) {
        // The journaled data goes back as stored, and the flag tells run_day not to commit it a
        // second time.
        Json again = *latest_data;
        again["reused"] = true;
        return again;
      }
  }

  Window window{local_midnight(*now), *now};
  // The label goes by whether a boundary exists, not by whether its cutoff could be read, so
  // midnight can appear with "since previous boundary".
  std::string label = priors.empty() ? "first boundary" : "since previous boundary";
  if (latest_data)
    if (auto cutoff = text_member(*latest_data, "cutoff"))
      if (auto t = parse_instant(*cutoff)) window.from = *t;
  Json prior_id = nullptr;
  if (latest_data && label != "first boundary")
    if (auto id = text_member(*latest_data, "boundary_id")) prior_id = *id;

  // Feed counts.
  std::map<std::string, std::optional<std::int64_t>> pr_of;
  // For rows sharing an id the last one wins, even when its pr_number is no integer and clears an
  // earlier number.
  for (const Json& row : in.graph_rows)
    if (auto id = text_member(row, "id")) pr_of[*id] = int64_of(member(row, "pr_number"));
  const feed::Projection feed = feed::project(in.questions_text, in.graph_rows, {}, "", "", "", "", std::nullopt);
  std::int64_t opened = 0, closed = 0;
  std::vector<Json> completions;
  for (const feed::FeedRow& row : feed.rows) {
    if (!window.contains(row.ts)) continue;
    if (row.kind == "question_asked") {
      ++opened;
    } else if (row.kind == "question_closed") {
      ++closed;
    } else if (row.kind == "node_ended") {
      Json pr = nullptr;
      if (row.node)
        if (auto it = pr_of.find(*row.node); it != pr_of.end() && it->second) pr = *it->second;
      completions.push_back(Json{{"node", text_or_null(row.node)},
                                 {"title", row.title},
                                 {"ref", text_or_null(row.ref)},
                                 {"pr_number", std::move(pr)},
                                 {"ts", row.ts}});
    }
  }
  Json items = Json::array();
  // Only the list is capped: eleven completions give a count of 11 with ten items.
  for (std::size_t i = 0; i < completions.size() && i < 10; ++i) items.push_back(completions[i]);

  // Open questions and the ones to show first.
  const std::vector<Json> questions = question_items(needs::fold(in.questions_text, "", 0, 0));
  const std::vector<std::string> shown = featured(questions, featured_history(priors));
  // Zero open questions must mean that the journal was read and none were open.
  Json open = in.questions_state == "read" ? Json(questions.size()) : Json("unknown");

  // Retractions inside the window, decisions first.
  std::vector<Json> found;
  collect_retractions(in.decisions_text, "decision", found);
  // Marks where review rows begin; an index below it is a decision, which keeps the decisions
  // receipt apart from the reviews.
  const std::size_t decision_count_all = found.size();
  for (const auto& [path, text] : in.journal_texts) collect_retractions(text, "review", found);
  Json retractions = Json::array();
  std::uint64_t kept_decisions = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // The ts is known to be text because collect_retractions drops rows without one, so this
    // direct read cannot throw.
    if (!window.contains(found[i]["ts"].get_ref<const std::string&>())) continue;
    if (i < decision_count_all) ++kept_decisions;
    retractions.push_back(std::move(found[i]));
  }

  auto receipt = [](const char* source, const std::string& path, const std::string& state, std::uint64_t scanned,
                    std::uint64_t matched) {
    return Json{{"source", source}, {"path", path}, {"state", state}, {"scanned", scanned}, {"matched", matched}};
  };
  Json receipts = Json::array();
  receipts.push_back(
      receipt("questions", in.questions_path, in.questions_state, line_count(in.questions_text), questions.size()));
  receipts.push_back(receipt("decisions", in.decisions_path, "read", line_count(in.decisions_text), kept_decisions));
  receipts.push_back(receipt("graph", "graph.json", "read", in.graph_rows.size(), completions.size()));
  for (const auto& [path, text] : in.journal_texts) {
    // source_states lists only the exceptions, so a path not found there was read.
    std::string state = "read";
    for (const auto& [p, s] : in.source_states)
      if (p == path) {
        state = s;
        break;
      }
    std::uint64_t matched = 0;
    json_text::each_line(
        text, [&](std::string_view line) { matched += line.find("retracts_attester") != std::string_view::npos; });
    receipts.push_back(receipt("journal", path, state, line_count(text), matched));
  }

  // One text serves as both cutoff and window end, and a later fold opens its window from it.
  const std::string cutoff = report_time(*now);
  // Json keeps insertion order, so the order of these assignments is the order of keys in the
  // output.
  Json report = Json::object();
  report["boundary_id"] = boundary_id(in.kind, *now);
  report["kind"] = in.kind;
  report["reused"] = false;
  report["cutoff"] = cutoff;
  report["window"] = Json{{"from", report_time(window.from)}, {"to", cutoff}, {"label", label}};
  report["prior_boundary_id"] = std::move(prior_id);
  report["completed"] = Json{{"count", completions.size()}, {"items", std::move(items)}};
  report["questions"] = Json{{"open", std::move(open)},
                             {"opened", opened},
                             {"closed", closed},
                             {"featured", shown},
                             {"first_ask", first_ask(questions, shown)}};
  report["questions_state"] = in.questions_state;
  report["questions_path"] = in.questions_path;
  report["questions_rows"] = line_count(in.questions_text);
  report["retractions"] = std::move(retractions);
  report["checkins"] = checkin_summary(in.checkin_scan, in.checkins_state, window);
  report["receipts"] = std::move(receipts);
  return report;
}

}  // namespace jiv::day
