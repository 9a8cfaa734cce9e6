/*
 * Runs the day command: it reads the flags, gathers journals, graph rows and check-ins into a
 * DayInputs, has fold_day build the report and prints that as text or JSON. With --commit, a
 * boundary that was not reused is written to the project journal and then to the questions
 * journal, where a later run looks for it. Printing comes last, so a failed commit leaves no
 * report on the output. The exit code is 2 for bad flags or a refused fold, 1 for trouble with
 * stores or writing, and 0 otherwise.
 */
#include "needs/day/verb.h"

#include <optional>
#include <ostream>
#include <vector>

#include "base/json_text/shared_line.h"
#include "base/std_streams/std_streams.h"
#include "base/time_text/time_text.h"
#include "feed/activity/project.h"
#include "graph/db/graph_meta.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/schema.h"
#include "journal/events/events_limits.h"
#include "lead/termination/history_scan.h"
#include "needs/day/fold.h"
#include "needs/day/internal/json_reads.h"
#include "rundown/day/day_row.h"

namespace jiv::day {

namespace fs = std::filesystem;

namespace {

using reads::member;

constexpr const char* kPrefix = "jiv-agents day: ";

// Hands the code back so that a caller can report and leave in one return statement.
int fail(std::ostream& err, int code, const std::string& message) {
  err << kPrefix << message << '\n';
  return code;
}

// A value in its JSON form; an absent one is null.
std::string shown(const Json* v) { return v ? json_text::compact_dumps(*v, false) : "null"; }

// Takes the result of a member lookup directly: an absent value or one that is no array counts as
// 0.
std::size_t count_of(const Json* v) { return v && v->is_array() ? v->size() : 0; }

bool non_negative_int(const Json* v) {
  // The unsigned test comes first, so a value too large for int64 is accepted without a signed
  // read that would make it negative.
  return v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0);
}

// A journal exists when its file does or, failing that, its store does.
Result<bool, std::string> journal_exists(const fs::path& journal) {
  std::error_code ec;
  // This form of exists reports trouble through ec instead of throwing. When the file is there the
  // store path is not worked out, so the error below can arise only without the file.
  if (fs::exists(journal, ec)) return true;
  auto store = event_store::try_store_path(journal);
  if (!store) return Err("cannot place the store of " + journal.string() + ": " + store.error().message());
  return fs::exists(*store, ec);
}

fs::path state_root(const paths::AgentsHome& home) {
  fs::path parent = home.path().parent_path();
  // A home of ".jiv/agents" gives ".jiv". A bare "agents" has an empty parent, and the fixed name
  // takes its place.
  return parent.empty() ? fs::path(".jiv") : parent;
}

std::vector<Json> graph_rows(const fs::path& root) {
  const fs::path graph = state_layout::place(root, "graph.json");
  std::error_code ec;
  // A missing graph is an empty one; the read connection would set one up.
  if (!fs::exists(backlog::database_path(graph), ec)) return {};
  backlog::RowQuery q;
  // Without archived rows, work finished inside the window and then archived would be missing from
  // the completed count.
  q.include_archived = true;
  q.fields = feed::graph_columns();
  auto rows = graph_store::read_rows_where(graph, q);
  return rows ? std::move(*rows) : std::vector<Json>{};
}

}  // namespace

// Reduces a report to the small object kept in the boundary row. Lists other than featured shrink
// to counts, and optional values are left out instead of being stored as null.
Json provenance(const Json& report) {
  auto or_null = [&](const Json* v) { return v ? *v : Json(nullptr); };
  const Json* questions = member(report, "questions");
  const Json* completed = member(report, "completed");
  Json data = Json::object();
  // The fold reads boundary_id, kind and cutoff back from this object in a later run. Renaming one
  // here would break reuse, the window start or the prior id.
  data["boundary_id"] = or_null(member(report, "boundary_id"));
  data["kind"] = or_null(member(report, "kind"));
  data["cutoff"] = or_null(member(report, "cutoff"));
  if (const Json* prior = member(report, "prior_boundary_id"); prior && !prior->is_null())
    data["prior_boundary_id"] = *prior;
  if (const Json* f = questions ? member(*questions, "featured") : nullptr; f && f->is_array() && !f->empty())
    data["featured"] = *f;
  if (const Json* c = completed ? member(*completed, "count") : nullptr; non_negative_int(c)) data["completed"] = *c;
  // open can be the text "unknown"; the number test then leaves the key out.
  for (const char* key : {"open", "opened", "closed"})
    if (const Json* v = questions ? member(*questions, key) : nullptr; non_negative_int(v)) data[key] = *v;
  data["retractions"] = count_of(member(report, "retractions"));
  return data;
}

// Writes the boundary to both journals, project first. The order matters because the questions
// journal is what marks a boundary as taken: if it were written first and the project append
// failed, a rerun would reuse the boundary and not try the project journal again.
Result<void, std::string> commit(const Json& report, const fs::path& project_journal,
                                 const fs::path& questions_journal) {
  // The size is checked before anything is written, so a refusal leaves both journals as they
  // were.
  const std::string data = json_text::compact_dumps(provenance(report), false);
  const std::uint64_t limit = events_limits::max_data_bytes();
  if (data.size() > limit)
    return Err("boundary provenance is " + std::to_string(data.size()) + " bytes, over the validated limit of " +
               std::to_string(limit) + "; refusing the boundary instead of substituting");
  Json row = Json::object();
  // This is the clock time of the write, whereas the cutoff inside data is the report's now, which
  // --now can set to another instant.
  row["ts"] = time_text::now_rfc3339_ms();
  row["type"] = "day_boundary";
  row["source"] = "target";
  // Parsing the measured text back makes the row hold just what was checked against the limit.
  row["data"] = Json::parse(data);
  const std::string line = json_text::compact_dumps(row, false) + "\n";

  // The forgiving read falls back to the raw file, which is right only when
  // there is no store: a store that exists but cannot be read could hide the
  // row and the boundary would land twice.
  std::string journaled;
  auto store = event_store::try_store_path(project_journal);
  std::error_code ec;
  if (store && fs::exists(*store, ec)) {
    auto text = event_store::journal_text_checked(project_journal, event_store::EventQuery::of_types({"day_boundary"}));
    if (!text) return Err("project journal append failed: " + text.error().message());
    journaled = std::move(*text);
  } else {
    journaled = event_store::journal_text(project_journal, {"day_boundary"});
  }
  const Json* id = member(report, "boundary_id");
  const std::string wanted = id && id->is_string() ? id->get<std::string>() : std::string();
  bool already = false;
  json_text::each_line(journaled, [&](std::string_view text) {
    // The assignment at the end runs for each row, so without this guard a later boundary with
    // another id would set a found match back to false.
    if (already) return;
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return;
    const Json* d = member(v, "data");
    const Json* b = d ? member(*d, "boundary_id") : nullptr;
    already = b && b->is_string() && b->get_ref<const std::string&>() == wanted;
  });
  // Only the project append is skipped for a known id. If an earlier run stopped between the two
  // appends, a repeat for the same kind and local day has the same id, adds no second project row
  // and tries the questions journal again.
  if (!already)
    if (auto wrote = append_row(project_journal, line); !wrote)
      return Err("project journal append failed: " + wrote.error());
  if (auto wrote = append_row(questions_journal, line); !wrote)
    return Err("boundary " + shown(id) + " landed in the project journal but not the question index: " + wrote.error());
  return {};
}

// Members are looked up one by one and may be absent, so a partial report still renders, with null
// or a fallback text in the gaps.
std::string render(const Json& report) {
  const Json* questions = member(report, "questions");
  auto q = [&](const char* key) { return questions ? member(*questions, key) : nullptr; };
  auto text_or = [&](const char* key, const char* fallback) {
    const Json* v = member(report, key);
    return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
  };
  const Json* featured = q("featured");
  const Json* first = featured && featured->is_array() && !featured->empty() ? &(*featured)[0] : nullptr;
  const Json* kind = member(report, "kind");
  std::string lead;
  // The missing store is tested first, because a lead saying that nothing waits would be wrong
  // when nothing could be looked up.
  if (const Json* state = member(report, "questions_state"); state && *state == "missing") {
    lead = "open questions: unknown (questions store missing: " + text_or("questions_path", "questions.jsonl") + ")";
  } else if (first && first->is_string() && kind && (*kind == "end" || *kind == "start")) {
    std::string suffix;
    if (const Json* ask = q("first_ask"); ask && ask->is_string() && !ask->get_ref<const std::string&>().empty())
      suffix = ": " + ask->get<std::string>();
    // With q1 featured and "Ship it?" as the ask, an end report leads with "Tomorrow: q1: Ship
    // it?" and a start report with "Start: answer q1: Ship it?".
    lead = std::string(*kind == "end" ? "Tomorrow: " : "Start: answer ") + first->get<std::string>() + suffix;
  } else {
    const Json* rows = member(report, "questions_rows");
    lead = "Nothing waits on you: " + shown(q("open")) + " open questions (" +
           text_or("questions_path", "questions.jsonl") + " " + text_or("questions_state", "read") + ", " +
           (rows && rows->is_number_integer() ? shown(rows) : std::string("0")) + " rows)";
  }
  const Json* completed = member(report, "completed");
  std::string lines = lead + "\n";
  lines += "Completed: " + shown(completed ? member(*completed, "count") : nullptr) + "\n";
  // With 2 opened, 1 closed and 1 featured of 3 open, the line reads "Questions: +2 / -1; showing
  // 1 of 3 open".
  lines += "Questions: +" + shown(q("opened")) + " / -" + shown(q("closed")) + "; showing " +
           std::to_string(count_of(featured)) + " of " + shown(q("open")) + " open\n";
  lines += "Retractions: " + std::to_string(count_of(member(report, "retractions"))) + "\n";
  const Json* checkins = member(report, "checkins");
  const Json* scopes = checkins ? member(*checkins, "scopes") : nullptr;
  std::string scope_text;
  for (std::size_t i = 0; i < count_of(scopes); ++i) {
    const Json& s = (*scopes)[i];
    if (!scope_text.empty()) scope_text += ", ";
    // shown gives the JSON form, so text values such as a scope name appear in double quotes.
    scope_text += shown(member(s, "scope")) + " " + shown(member(s, "count")) +
                  " (latest: " + shown(member(s, "latest_change")) + ")";
  }
  if (scope_text.empty()) scope_text = "none in window";
  lines +=
      "Check-ins: " + scope_text + " (rejected " + shown(checkins ? member(*checkins, "rejected") : nullptr) + ")\n";
  const Json* window = member(report, "window");
  auto w = [&](const char* key) { return shown(window ? member(*window, key) : nullptr); };
  lines += "Window: " + w("from") + " to " + w("to") + " (" + w("label") + ")\n";
  // The last line has no line feed of its own; run_day adds it for text and JSON alike.
  lines += "Sources: " + std::to_string(count_of(member(report, "receipts")));
  return lines;
}

int run_day(std::span<const std::string> words, const paths::AgentsHome& home) {
  return run_day(words, home, std_streams::out(), std_streams::err());
}

int run_day(std::span<const std::string> words, const paths::AgentsHome& home, std::ostream& out, std::ostream& err) {
  std::optional<std::string> kind;
  // Taken once, so the cutoff, the window and the boundary id rest on the same instant unless
  // --now replaces it.
  std::string now = time_text::now_rfc3339_ms();
  std::vector<fs::path> journals;
  bool do_commit = false, as_json = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    if (w == "--commit") {
      do_commit = true;
    } else if (w == "--json" || w == "-J") {
      as_json = true;
    } else if ((w == "--kind" || w == "--now" || w == "--events-path") && has_value) {
      // The increment steps over the value so that it is not read as a flag. A repeated --kind or
      // --now keeps the last value, while each --events-path adds a journal.
      const std::string& value = words[++i];
      if (w == "--kind")
        kind = value;
      else if (w == "--now")
        now = value;
      else
        journals.emplace_back(value);
    } else {
      return fail(err, 2, "unknown flag " + w);
    }
  }
  // Only presence is checked here; fold_day judges the word itself.
  if (!kind) return fail(err, 2, "--kind start|end is required");

  const fs::path root = state_root(home);
  const fs::path questions = root / "questions.jsonl";
  const fs::path decisions = root / "decisions.jsonl";
  // Every journal is placed before anything is read, so a path the verb cannot
  // resolve stops it with nothing done.
  auto questions_exist = journal_exists(questions);
  if (!questions_exist) return fail(err, 1, questions_exist.error());
  // Runs parallel to journals, index by index, and later tells a missing journal from one that
  // merely has no matching rows.
  std::vector<bool> journal_present;
  for (const fs::path& j : journals) {
    auto present = journal_exists(j);
    if (!present) return fail(err, 1, present.error());
    journal_present.push_back(*present);
  }

  DayInputs in;
  in.kind = *kind;
  in.now = now;
  in.questions_path = questions.string();
  // Without a journal the text stays empty and the state stays "missing", which the fold turns
  // into an "unknown" open count. A journal that exists but cannot be read stops the run.
  if (*questions_exist) {
    auto text = event_store::journal_text_checked(questions, event_store::EventQuery::of_types({}));
    if (!text) return fail(err, 1, "questions store unreadable: " + questions.string() + ": " + text.error().message());
    in.questions_text = std::move(*text);
    in.questions_state = "read";
  }
  in.decisions_text = event_store::journal_text(decisions, {});
  in.decisions_path = decisions.string();
  in.graph_rows = graph_rows(root);
  for (std::size_t i = 0; i < journals.size(); ++i) {
    const std::string path = journals[i].string();
    // Only review rows are fetched, so the scanned number in a journal's receipt counts those and
    // not the journal's other rows.
    auto text =
        event_store::journal_text_checked(journals[i], event_store::EventQuery::of_types({"review_attestation"}));
    // A journal that failed to read or is missing still gets an entry with an empty text, so each
    // --events-path has its receipt in the order given.
    if (!text) {
      in.source_states.emplace_back(path, "unreadable");
      in.journal_texts.emplace_back(path, "");
    } else if (!journal_present[i]) {
      in.source_states.emplace_back(path, "missing");
      in.journal_texts.emplace_back(path, "");
    } else {
      in.journal_texts.emplace_back(path, std::move(*text));
    }
  }
  // Check-ins come from the project journals alone. A failed scan is noted in the state and does
  // not stop the report.
  if (!journals.empty()) {
    auto scan = lead_history::scan_scopes(journals, std::nullopt);
    if (scan) {
      in.checkin_scan = Json(std::move(*scan));
      in.checkins_state = "read";
    } else {
      in.checkins_state = "unreadable";
    }
  }

  auto report = fold_day(in);
  // The fold refuses only a bad --now or --kind, hence the usage code.
  if (!report) return fail(err, 2, report.error());
  const Json* reused = member(*report, "reused");
  // A reused boundary is already journaled, so --commit has nothing to write and does not ask for
  // --events-path.
  if (do_commit && !(reused && *reused == true)) {
    if (journals.empty()) return fail(err, 2, "--commit needs --events-path for the project journal");
    // The first --events-path is the project journal that receives the boundary; further ones are
    // only read.
    if (auto done = commit(*report, journals.front(), questions); !done) return fail(err, 1, done.error());
  }
  out << (as_json ? json_text::indented_dumps(*report, 2, false) : render(*report)) << '\n';
  out.flush();
  return 0;
}

}  // namespace jiv::day
