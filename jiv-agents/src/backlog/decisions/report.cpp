/*
 * Turns an already built decisions listing into text for a reader, or into a report file.
 * render_human prints the law and plan ruling headlines first, then either one block per row or an
 * explanation of why there are none, trying the filtered case before the general one. write_report
 * settles the format before it touches the disk, has report_text build the whole body in memory,
 * and prints a receipt once the write has succeeded. Fields are mostly read through lenient
 * helpers, so a missing value tends to become a default or a left-out line.
 */
#include "backlog/decisions/report.h"

#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/decisions/decisions_cli.h"
#include "backlog/decisions/internal/print.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "journal/event_store/schema.h"
#include "os/atomic_file/atomic_file.h"

namespace jiv::backlog::decisions_cli {

namespace fs = std::filesystem;

namespace {

using print::err;
using print::kLabel;
using print::out;

// Also the guard for the row["..."] lookups in row_lines: nlohmann's const operator[] must not be
// given an absent key, so those lookups run only after this has returned true.
bool truthy_key(const Json& row, std::string_view key) {
  auto v = row.find(key);
  return v != row.end() && backlog_ready::truthy(&*v);
}

// Returns a copy, or null for an absent key. nlohmann's find gives end() on a value that is not an
// object, so a scalar or null `row` also yields null and callers need no type check first.
Json key_or_null(const Json& row, std::string_view key) {
  auto v = row.find(key);
  return v == row.end() ? Json(nullptr) : *v;
}

// Anything that is not an integer, floats and numeric strings included, reads as 0, and so does a
// negative number.
std::int64_t non_negative(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto v = obj.find(key);
  if (v == obj.end() || !v->is_number_integer()) return 0;
  // is_number_integer is true for unsigned values too, so they are split off here and capped
  // before the cast; 2^63 comes out as 2^63 - 1 rather than as a negative number.
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), INT64_MAX));
  std::int64_t n = v->get<std::int64_t>();
  return n < 0 ? 0 : n;
}

// Touches only the bytes a to z, so multi-byte UTF-8 characters pass through unchanged and the
// locale plays no part.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Without a newline, find gives npos and substr keeps the whole string. The carriage return goes
// only when a newline ended the line: "ok\r\nmore" gives "ok", while "ok\r" stays as it is.
std::string first_line(const std::string& s) {
  std::string line = s.substr(0, s.find('\n'));
  if (s.find('\n') != std::string::npos && line.ends_with('\r')) line.pop_back();
  return line;
}

// Two misses, a with 3 and b with 1, come out as "'a' (3); 'b' (1)"; an empty vector gives an
// empty string.
std::string near_miss_text(const std::vector<NearMiss>& misses) {
  std::string joined;
  for (const auto& [subject, count] : misses) {
    if (!joined.empty()) joined += "; ";
    joined += fmt::format("'{}' ({})", subject, count);
  }
  return joined;
}

// Prints one headline for the row, then indented detail lines for the fields it carries.
// `subject_given` says the caller asked for one subject, in which case the subject column would
// repeat itself on each row and is left out.
void row_lines(const Json& row, bool subject_given) {
  std::string lifecycle = text_of(row, "lifecycle");
  // A row without a lifecycle is shown as LIVE, so the first column is never blank.
  lifecycle = lifecycle.empty() ? "LIVE" : ascii_upper(lifecycle);
  std::string lane = text_of(row, "lane");
  if (lane == "law") lane = "LAW";
  std::string subject_col;
  if (!subject_given) {
    subject_col = text_of(row, "subject");
    if (subject_col.empty()) subject_col = "(none)";
    // The column brings its own two-space gap, because the format string below has none after this
    // slot; with a subject given, neither the text nor the gap appears.
    subject_col += "  ";
  }
  const std::string authority = text_of(row, "authority_source");
  const std::string superseded = text_of(row, "superseded_by");
  out(fmt::format("{}  {}  {}  {}  {}{}{}{}  {}{}\n", lifecycle, lane, text_of(row, "decision_id"), text_of(row, "ts"),
                  subject_col, text_of(row, "decided_by"), authority.empty() ? "" : " (" + authority + ")",
                  truthy_key(row, "attested_by") ? "  [attested]" : "", text_of(row, "decision"),
                  superseded.empty() ? "" : "  [superseded by " + superseded + "]"));
  if (truthy_key(row, "relayed_by"))
    out(fmt::format("    relayed: {} (a name this caller supplied, not a stamped one)\n",
                    python_str(row["relayed_by"])));
  if (truthy_key(row, "rationale")) out(fmt::format("    rationale: {}\n", python_str(row["rationale"])));
  // Each read shows its command, exit value and the first line of its output only, which keeps a
  // long output from breaking the one-line layout. Missing parts go through key_or_null, so an
  // incomplete entry still gets its line.
  if (auto reads = row.find("reads"); reads != row.end() && reads->is_array())
    for (const Json& read : *reads) {
      std::string head = first_line(python_str(key_or_null(read, "out_head")));
      if (head.empty()) head = "(no output)";
      out(fmt::format("    read: {} -> exit {} | {}\n", python_str(key_or_null(read, "cmd")),
                      python_str(key_or_null(read, "exit")), head));
    }
  if (truthy_key(row, "question")) out(fmt::format("    question: {}\n", python_str(row["question"])));
  // Tests for an array rather than for truthiness, so an empty options array still prints its
  // label with nothing after it.
  if (auto options = row.find("options"); options != row.end() && options->is_array()) {
    std::string joined;
    for (const Json& o : *options) {
      if (!joined.empty()) joined += ", ";
      joined += python_str(o);
    }
    out(fmt::format("    options: {}\n", joined));
  }
  if (truthy_key(row, "supersedes")) out(fmt::format("    supersedes: {}\n", python_str(row["supersedes"])));
  if (truthy_key(row, "lifecycle_reason"))
    out(fmt::format("    lifecycle reason: {}\n", python_str(row["lifecycle_reason"])));
  if (truthy_key(row, "lifecycle_evidence"))
    out(fmt::format("    lifecycle evidence: {}\n", python_str(row["lifecycle_evidence"])));
}

// An empty listing under a lane or state filter: what sits under the subject in
// every lane and state, and the command that shows it. False when nothing does.
bool render_filtered_empty(const Json& listing, const HumanInputs& in) {
  GraphCache fresh;
  // Asks again for the same subject with no lane and with state "all", so the rows found here are
  // those the filters hid. A failed listing counts as nothing found, and the caller then falls
  // back to render_empty.
  auto all = list_core({in.subject, std::nullopt, "all", false}, fresh);
  if (!all || all->rows.empty()) return false;
  // Counts rows per lane. The map is ordered by name, so the summary reads the same on each run,
  // for example "2 law, 1 unattributed".
  std::map<std::string, std::int64_t> lanes;
  for (const Json& row : all->rows) {
    std::string lane = text_of(row, "lane");
    ++lanes[lane.empty() ? "unattributed" : lane];
  }
  // Names the filters that emptied the listing: lane "law" with state "x" gives "law x", and
  // either one alone stands without a space.
  std::string descriptor;
  if (in.lane) descriptor = *in.lane;
  if (in.state) descriptor += (descriptor.empty() ? "" : " ") + *in.state;
  std::string counts;
  for (const auto& [lane, n] : lanes) {
    if (!counts.empty()) counts += ", ";
    counts += fmt::format("{} {}", n, lane);
  }
  const std::size_t n = all->rows.size();
  // The extra sentence is added only when the law lane was asked for and some rows have no lane,
  // since those rows would otherwise seem to be missing from the law lane without a reason.
  const bool pre_cutover = in.lane && *in.lane == "law" && lanes.count("unattributed");
  std::string suggest = "jiv backlog decisions";
  if (in.subject) suggest += fmt::format(" '{}'", *in.subject);
  // Keeps the lane in the suggested command only if that lane holds rows. If the lane itself is
  // empty, repeating it would send the reader to another empty listing, so it is dropped and only
  // the state is widened.
  if (in.lane && lanes.count(*in.lane)) suggest += " --lane " + *in.lane;
  suggest += " --state all";
  err(fmt::format("{}: 0 {} decisions for '{}', but {} {} {} under it: {}.{} Read all lifecycle states with: {}.\n",
                  kLabel, descriptor, text_of(listing, "subject"), n, n == 1 ? "decision" : "decisions",
                  n == 1 ? "sits" : "sit", counts,
                  pre_cutover ? " The unattributed ones are pre-cutover, recorded before authority was an earned value."
                              : "",
                  suggest));
  return true;
}

// Gives an empty string as soon as either the journal or its store exists, so the hint to reindex
// appears only when neither is found. The error_code overloads keep a failed check from throwing;
// it counts as not existing.
std::string no_index_note() {
  const fs::path journal = decisions_journal();
  std::error_code ec;
  if (fs::exists(journal, ec)) return {};
  if (auto store = event_store::try_store_path(journal); store && fs::exists(*store, ec)) return {};
  return " (no index yet on this machine - run `jiv backlog decide-reindex` to backfill what is already on disk)";
}

// Picks one explanation, the most specific first: nearly matching subjects, then a subject shaped
// like a decision id, then the plain message. The index note is worked out once and goes into
// whichever is chosen.
void render_empty(const Json& listing, const HumanInputs& in) {
  const std::string note = no_index_note();
  const std::string s = text_of(listing, "subject");
  if (!in.near_misses.empty()) {
    err(fmt::format("{}: nothing is indexed under the exact subject '{}'{}. Nearly matching subjects: {}. Read one "
                    "with: jiv backlog decisions '{}'\n",
                    kLabel, s, note, near_miss_text(in.near_misses), in.near_misses.front().first));
    return;
  }
  // The subject is kept as typed, so it is trimmed for the shape test; surrounding blanks would
  // otherwise count as part of the id.
  if (in.subject && decision_id_shaped(text::trim(*in.subject, text::Blanks::Unicode))) {
    err(fmt::format("{}: '{}' is shaped like a decision id, and no decision on this machine carries it{}. It is not "
                    "indexed as a subject either. Browse the store with: jiv backlog decisions\n",
                    kLabel, s, note));
    return;
  }
  // The hint about rulings on the node itself needs both a subject and a non-empty graph, and
  // appears only if the subject resolves to a node there. Otherwise it stays empty and the message
  // closes up around it.
  std::string hint;
  if (in.subject && !in.subject->empty() && in.graph && !in.graph->empty())
    if (auto node = resolved_twice(*in.graph, text::trim(*in.subject, text::Blanks::Unicode)))
      hint = fmt::format(
          " That is not a finding that no rule exists: a lead's ruling or an operator note on the node itself is "
          "authority no decision record carries. Read it with: jiv backlog get {}.",
          *node);
  err(fmt::format("{}: no decision is indexed under the subject '{}'{}.{} Rulings on other subjects are unaffected; "
                  "browse them with: jiv backlog decisions\n",
                  kLabel, s, note, hint));
}

// No value means the suffix decides nothing, which is not an error in itself: write_report can
// still go by --format. Case is ignored, so "report.MD" is markdown. Invalid UTF-8 is turned away
// before the suffix is lowercased.
std::optional<std::string> format_of_suffix(const fs::path& output) {
  std::string ext = output.extension().string();
  if (ext.empty() || !text::valid_utf8(ext)) return std::nullopt;
  ext = text::unicode_lower(ext);
  if (ext == ".md" || ext == ".markdown") return std::string("markdown");
  if (ext == ".json") return std::string("json");
  return std::nullopt;
}

}  // namespace

void render_human(const Json& listing, const HumanInputs& in) {
  if (in.current_law) {
    const std::string c = text_of(*in.current_law, "canonical_subject");
    // Null when the key is absent, which leaves `status` matching neither named case, so the NO
    // CURRENT LAW line is printed.
    Json v = key_or_null(*in.current_law, "current_law");
    const std::string status = text_of(v, "status");
    if (status == "conflict") {
      std::string ids;
      if (v.is_object())
        if (auto a = v.find("decision_ids"); a != v.end() && a->is_array())
          for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) ids += ",";
            if ((*a)[i].is_string()) ids += (*a)[i].get<std::string>();
          }
      out(fmt::format("LAW CONFLICT  {}  {}\n", c, ids));
    } else if (status == "single") {
      out(fmt::format("CURRENT LAW  {}  {}\n", c, text_of(v, "decision_id")));
    } else {
      out(fmt::format("NO CURRENT LAW  {}  (law lane only; a ruling can sit in another lane or on the node itself)\n", c));
    }
  }
  // Each level is type-checked before use, so an absent or differently shaped object prints no
  // plan rulings and the listing below still appears.
  if (in.plan_rulings && in.plan_rulings->is_object())
    if (auto rulings = in.plan_rulings->find("rulings"); rulings != in.plan_rulings->end() && rulings->is_array())
      for (const Json& r : *rulings) {
        std::string by;
        if (auto b = r.find("by"); b != r.end() && b->is_array())
          for (const Json& who : *b)
            if (who.is_string()) by += (by.empty() ? "" : ", ") + who.get<std::string>();
        // Reached with an empty name when `by` is absent, is not an array, or holds no non-empty
        // string.
        if (by.empty()) by = "(unclaimed)";
        out(fmt::format("PLAN RULING  {}  rejected by {}  {}\n", text_of(r, "node"), by, text_of(r, "plan_path")));
        out(fmt::format("    reason: {}\n", text_of(r, "reason")));
      }
  auto decisions = listing.find("decisions");
  if (decisions != listing.end() && decisions->is_array() && !decisions->empty()) {
    for (const Json& row : *decisions) row_lines(row, in.subject.has_value());
    // Only a literal true counts. The note goes through err, apart from the rows, so output piped
    // elsewhere holds rows alone.
    if (auto t = listing.find("truncated"); t != listing.end() && t->is_boolean() && t->get<bool>())
      err(fmt::format("{}: showing {} of {}; --limit 0 for all.\n", kLabel, decisions->size(),
                      non_negative(listing, "total")));
    if (!in.near_misses.empty())
      err(fmt::format("{}: decisions also sit under subjects that nearly match '{}': {}\n", kLabel,
                      text_of(listing, "subject"), near_miss_text(in.near_misses)));
    return;
  }
  // The filtered explanation comes first because it can say that decisions do exist under the
  // subject; it returns false when there are none, and only then is render_empty's message
  // correct.
  if ((in.lane || in.state) && render_filtered_empty(listing, in)) return;
  render_empty(listing, in);
}

// Names at most five values and counts the rest: seven values give five entries followed by ", +2
// more (see --json)". The leading space is part of the result, so report_text can append it
// directly after "value(s)".
std::string invalid_authority_detail(const Json& data_quality) {
  if (!data_quality.is_object()) return {};
  auto values = data_quality.find("invalid_authority_values");
  if (values == data_quality.end() || !values->is_array() || values->empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < values->size() && i < 5; ++i) {
    if (i) joined += ", ";
    joined += fmt::format("{} x{}", text_of((*values)[i], "value"), non_negative((*values)[i], "count"));
  }
  if (values->size() > 5) joined += fmt::format(", +{} more (see --json)", values->size() - 5);
  return " (" + joined + ")";
}

// Any format other than "json" is rendered as Markdown; write_report passes only the two settled
// names. JSON keys are sorted, so equal payloads give equal text.
std::string report_text(const Json& payload, std::string_view format) {
  if (format == "json") return json_text::indented_dumps(sort_keys(payload), 2, false) + "\n";
  std::vector<std::string> lines = {"# Decision report", ""};
  // The shape of the payload chooses the layout: with a `groups` array there is a section per
  // subject and a data quality line, otherwise one flat list under a subject and total line.
  if (auto groups = payload.find("groups"); groups != payload.end() && groups->is_array()) {
    for (const Json& g : *groups) {
      lines.push_back("## " + text_of(g, "subject"));
      lines.emplace_back();
      if (auto ds = g.find("decisions"); ds != g.end() && ds->is_array())
        for (const Json& d : *ds)
          lines.push_back(fmt::format("- `{}` ({}, {}): {}", text_of(d, "decision_id"), text_of(d, "lane"),
                                      text_of(d, "ts"), text_of(d, "decision")));
      lines.emplace_back();
    }
    Json dq = key_or_null(payload, "data_quality");
    // An absent or malformed data_quality is replaced by an empty object, so the line still
    // prints, with zero counts and no detail.
    if (!dq.is_object()) dq = Json::object();
    lines.push_back(fmt::format("Data quality: {} subjectless, {} invalid authority value(s){}.",
                                non_negative(dq, "subjectless"), non_negative(dq, "invalid_authority"),
                                invalid_authority_detail(dq)));
  } else {
    auto subject = payload.find("subject");
    lines.push_back(fmt::format("Subject: {}  Total: {}",
                                subject != payload.end() && subject->is_string() ? subject->get<std::string>() : "(all)",
                                non_negative(payload, "total")));
    lines.emplace_back();
    if (auto ds = payload.find("decisions"); ds != payload.end() && ds->is_array())
      for (const Json& d : *ds) {
        std::string scope = text_of(d, "scope");
        lines.push_back(fmt::format("- `{}` **{}** ({}, {}, {}): {}", text_of(d, "decision_id"),
                                    text_of(d, "lifecycle"), text_of(d, "lane"), text_of(d, "ts"),
                                    scope.empty() ? "project:jiv" : scope, text_of(d, "decision")));
      }
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // Cuts trailing blank lines and spaces, then adds one newline, so the file ends the same way
  // whether or not the last list had entries.
  std::size_t end = text.find_last_not_of(" \t\r\n\v\f");
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text + "\n";
}

// Status 2 marks a bad choice of format or suffix, found before anything is created; status 1
// marks a failure from the file system.
Result<void, ReportError> write_report(const Json& payload, const fs::path& output,
                                       const std::optional<std::string>& format) {
  std::optional<std::string> given;
  // A blank --format counts as not given. Otherwise it is trimmed and lowercased, so " MD "
  // becomes "markdown" and can be compared directly with the name format_of_suffix returns.
  if (format && !text::trim(*format, text::Blanks::Unicode).empty()) {
    std::string f = text::unicode_lower(text::trim(*format, text::Blanks::Unicode));
    if (f == "md") f = "markdown";
    if (f != "json" && f != "markdown") return Err(ReportError{"--format must be markdown or json", 2});
    given = f;
  }
  auto by_suffix = format_of_suffix(output);
  std::string chosen;
  // Compares only when both sources name a format. "a.json" with markdown is refused, while
  // "a.txt" with json passes, because that suffix names nothing.
  if (by_suffix && given && *by_suffix != *given)
    return Err(ReportError{
        fmt::format("--format {} conflicts with output suffix {}", *given, text::unicode_lower(output.extension().string())),
        2});
  if (by_suffix)
    chosen = *by_suffix;
  else if (given)
    chosen = *given;
  else
    return Err(ReportError{"--output needs a .json, .md, or .markdown suffix, or --format", 2});
  const std::string body = report_text(payload, chosen);
  std::error_code ec;
  // A bare file name has no parent to create. Directories that already exist leave `ec` clear, so
  // only a real failure stops here.
  if (output.has_parent_path()) {
    fs::create_directories(output.parent_path(), ec);
    if (ec) return Err(ReportError{ec.message(), 1});
  }
  // A reader sees the old report or the new one whole, never half of one.
  if (auto w = atomic_file::write_file_atomic(output, body, 0644); !w) return Err(ReportError{w.error().message(), 1});
  // Built after the write has succeeded, so a caller that sees a receipt knows the file is in
  // place. The size is that of the body in bytes, not characters.
  Json receipt = Json::object();
  receipt["ok"] = true;
  receipt["output_path"] = output.string();
  receipt["bytes_written"] = body.size();
  out(json_text::compact_dumps(receipt, false) + "\n");
  return {};
}

}  // namespace jiv::backlog::decisions_cli
