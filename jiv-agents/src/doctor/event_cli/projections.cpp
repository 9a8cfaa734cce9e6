/*
 * Answers a named projection over one journal as JSON, reading its store when there is one and the
 * journal's files for some projections when there is not. read_projection picks the source, turns
 * the query object into store filters and shapes the result. The status form is an array of
 * envelopes followed by counts, the answered form goes through answer_records, and other names
 * read from a store give a bare array of envelopes. Read failures and refused query values come
 * back as error strings.
 */
#include <sys/stat.h>

#include <limits>

#include "base/text/text.h"
#include "doctor/event_cli/event_cli.h"
#include "journal/event_store/append.h"
#include "journal/event_store/maintenance.h"
#include "journal/event_store/query.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Null stands for both a missing key and a query that is no object, so callers need one test. The
// pointer is into `q`.
const Json* member_of(const Json& q, const char* key) {
  if (!q.is_object()) return nullptr;
  auto it = q.find(key);
  return it == q.end() ? nullptr : &*it;
}

// The store read's filters, shared by the projections over a store.
Result<event_store::EventQuery, std::string> store_query(const Json& q) {
  // A member of the wrong type is ignored and leaves the default in place, as does a negative
  // limit.
  event_store::EventQuery eq;
  if (const Json* types = member_of(q, "types"); types && types->is_array())
    for (const auto& t : *types)
      if (t.is_string()) eq.types.push_back(t.get<std::string>());
  if (const Json* s = member_of(q, "session_id"); s && s->is_string()) eq.session_id = s->get<std::string>();
  eq.since_ms = json_text::i64_member(q, "since_ms");
  if (const Json* l = member_of(q, "limit"); l && l->is_number_integer()) {
    if (l->is_number_unsigned()) {
      const auto n = l->get<std::uint64_t>();
      // Refused rather than narrowed: 4294967296 cast to 32 bits would become 0.
      if (n > std::numeric_limits<std::uint32_t>::max()) return Err(std::string("limit too large"));
      eq.limit = static_cast<std::uint32_t>(n);
    } else if (l->get<std::int64_t>() >= 0) {
      eq.limit = static_cast<std::uint32_t>(l->get<std::int64_t>());
    }
  }
  if (const Json* r = member_of(q, "include_rejected"); r && r->is_boolean()) eq.include_rejected = r->get<bool>();
  return eq;
}

// The instant of `since_ts`: none when absent or empty, an error when unreadable.
Result<std::optional<std::int64_t>, std::string> since_ts_of(const Json& q) {
  const Json* s = member_of(q, "since_ts");
  if (!s || !s->is_string() || s->get_ref<const std::string&>().empty()) return std::optional<std::int64_t>{};
  auto ms = event_store::parse_rfc3339_ms(s->get_ref<const std::string&>());
  if (!ms) return Err(std::string("invalid since timestamp"));
  return std::optional<std::int64_t>(*ms);
}

std::optional<std::int64_t> ts_ms_of(const Json& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  auto ts = envelope.find("ts");
  if (ts == envelope.end() || !ts->is_string()) return std::nullopt;
  return event_store::parse_rfc3339_ms(ts->get_ref<const std::string&>());
}

// What one file gave: the usable envelopes in file order, and the number of non-blank lines that
// were not usable.
struct FileRead {
  std::vector<Json> envelopes;
  std::int64_t unreadable = 0;
};

// One JSONL journal, line by line: envelopes with an RFC 3339 `ts`, the rest
// counted. A missing file is empty; a read that fails part way keeps what it read.
Result<FileRead, std::string> read_journal_file(const fs::path& file) {
  FileRead out;
  // Set once a line arrives, which tells a read that failed at the start from one that failed part
  // way.
  bool opened = false;
  auto r = safe_read::each_line(file, safe_read::kRequestCap, [&](std::string_view line) {
    opened = true;
    // Such a line is not added to the unreadable count, unlike one that fails to parse or has no
    // usable `ts`.
    if (!text::valid_utf8(line)) return false;
    if (text::trim(line, text::Blanks::Unicode).empty()) return true;
    auto v = json_text::parse(line);
    if (v && v->is_object() && ts_ms_of(*v))
      out.envelopes.push_back(std::move(*v));
    else
      ++out.unreadable;
    return true;
  });
  // Only a failure before the first line is an error, and a missing file is not one, so a journal
  // that was never rotated reads as an empty `.1` file.
  if (!r && !opened && r.error().kind != safe_read::ReadError::Kind::missing) return Err(r.error().message());
  return out;
}

Result<Json, std::string> journal_stream(const fs::path& journal, const Json& q) {
  JIV_ASSIGN_OR_RETURN(auto since, since_ts_of(q));
  JIV_ASSIGN_OR_RETURN(auto current, read_journal_file(journal));
  bool skip_rotated = false;
  // If the current file already begins before the asked instant, the older file is not needed. The
  // comparison is strict because rows at exactly that instant may still sit at the end of the
  // rotated file.
  if (since && !current.envelopes.empty())
    if (auto first = ts_ms_of(current.envelopes.front()); first && *first < *since) skip_rotated = true;
  FileRead rotated;
  if (!skip_rotated) {
    const fs::path one = journal.parent_path() / (text::utf8_lossy(journal.filename().native()) + ".1");
    JIV_ASSIGN_OR_RETURN(rotated, read_journal_file(one));
  }
  Json envelopes = Json::array();
  // The rotated file goes first, so the envelopes run from older to newer.
  for (auto* part : {&rotated, &current})
    for (auto& e : part->envelopes)
      if (!since || ts_ms_of(e).value_or(INT64_MIN) >= *since) envelopes.push_back(std::move(e));
  // The count covers whole files, not just the part after `since`, and leaves out the rotated file
  // when it was skipped.
  return Json::array({std::move(envelopes), rotated.unreadable + current.unreadable});
}

// The answered questions of a journal that has no store: every line that is
// one JSON value, numbered from 1. The journal is read whole, so it is held to
// the state documents' cap rather than read without bound.
Result<Json, std::string> journal_answers(const fs::path& journal) {
  auto text = safe_read::read_regular(journal, safe_read::kStateDocCap);
  if (!text) return Err(text.error().message());
  if (!text::valid_utf8(*text)) return Err(journal.string() + ": stream did not contain valid UTF-8");
  std::vector<PositionedEvent> events;
  std::string_view rest = *text;
  std::int64_t number = 0;
  // A final line without a newline is still taken, and a trailing newline adds no empty line after
  // it.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = json_text::parse(line)) events.push_back({number, false, std::move(*v)});
  }
  return answer_records(events);
}

}  // namespace

Result<Json, std::string> read_projection(const fs::path& journal, const std::string& projection, const Json& query) {
  // Answered from the query alone, before any store path is worked out.
  if (projection == "next-answer") return next_answer(query);
  auto store = event_store::store_path(journal);
  if (!store) return Err(store.error());
  const bool status = projection == "status";
  const bool has_store = file_exists(*store);
  if (status && !has_store) return journal_stream(journal, query);
  // Only this projection and status fall back to the journal's own text; any other gives an empty
  // array without a store.
  if (projection == "answered" && !has_store && file_exists(journal)) return journal_answers(journal);
  if (!has_store) return status ? Json::array({Json::array(), 0}) : Json::array();
  std::int64_t highest = 0;
  std::optional<std::int64_t> after_seq;
  if (status) {
    // Taken before the rows are queried and then used as their upper bound, so the number returned
    // stays true of the rows even if more are appended meanwhile.
    auto top = event_store::max_seq(journal);
    if (!top) return Err(top.error());
    highest = *top;
    after_seq = json_text::i64_member(query, "after_seq");
  }
  JIV_ASSIGN_OR_RETURN(auto eq, store_query(query));
  if (status) {
    eq.up_to_seq = highest;
    // A position beyond the highest row is ignored, so the read starts over: with highest 10, an
    // `after_seq` of 50 returns rows from the beginning.
    if (after_seq && *after_seq <= highest) eq.after_seq = *after_seq;
  }
  auto rows = event_store::query_events(journal, eq);
  if (!rows) return Err(rows.error().text);
  if (projection == "answered") {
    std::vector<PositionedEvent> events;
    for (const auto& row : *rows)
      if (auto v = json_text::parse(row.line)) events.push_back({row.seq, row.history_only, std::move(*v)});
    return answer_records(events);
  }
  Json envelopes = Json::array();
  if (!status) {
    for (const auto& row : *rows) envelopes.push_back(event_store::recovery_envelope(row));
    return envelopes;
  }
  JIV_ASSIGN_OR_RETURN(auto since, since_ts_of(query));
  for (const auto& row : *rows) {
    if (row.history_only) continue;
    Json e = event_store::recovery_envelope(row);
    const auto ms = ts_ms_of(e);
    // A row whose envelope has no readable `ts` is dropped even when no `since_ts` was given.
    if (!ms || (since && *ms < *since)) continue;
    envelopes.push_back(std::move(e));
  }
  // The third element is the position reached, usable as the next `after_seq`. The array built
  // from the journal's files has only two elements.
  return Json::array({std::move(envelopes), 0, highest});
}

}  // namespace jiv::event_cli
