/*
 * Reads question pages from a folder and turns them into two readings, then turns such readings
 * into text lines. The held path checks the attention arm's items file for freshness, takes the
 * questions folder from it and keeps open pages whose team equals the scope. The answered path
 * resolves the folder from the project and keeps answered pages whose node is in a given set. Both
 * share `read_question_pages`, `named_front` and `page_node`, and sort their rows by epoch. The
 * line builders go through `reading_rows`, which separates a failed reading from one without rows.
 */
#include "checkin/readers/questions.h"

#include <algorithm>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/records/members.h"
#include "checkin/records/reader_orders.h"
#include "needs/attention/attention_arm.h"
#include "needs/attention/items_file.h"
#include "needs/attention/page_front.h"
#include "needs/escalation/escalation.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::lead_answers {

namespace fs = std::filesystem;
using lead_checkin::count_member;
using lead_checkin::dash;
using lead_checkin::member_of;
using lead_checkin::text_member;

namespace {

// The attention arm rewrites items.json on every pass; an older file means the
// arm has stopped and the questions it names may be stale.
constexpr std::uint64_t kItemsFreshSecs = 600;

// Only the first entry of `blocks` is looked at, and it wins over `node`. An empty text and the
// word "none" both count as no node, so `blocks: [none]` with `node: none` gives nullopt.
std::optional<std::string> page_node(const attention_file::PageFront& f) {
  if (!f.blocks.empty() && !f.blocks.front().empty() && f.blocks.front() != "none") return f.blocks.front();
  if (!f.node.empty() && f.node != "none") return f.node;
  return std::nullopt;
}

// A page's front matter when it parses and its stem names its question id.
std::optional<attention_file::PageFront> named_front(const std::string& stem, const std::string& text,
                                                     std::string_view status) {
  auto page = attention_file::parse_page(text);
  if (!page || page->front.status != status) return std::nullopt;
  if (!attention_arm::stem_names_id(stem, page->front.question_id)) return std::nullopt;
  return std::move(page->front);
}

// A negative epoch becomes 0. Cast directly it would turn into a huge unsigned number and sort as
// the newest row instead of the oldest.
std::uint64_t epoch_of(std::string_view stamp) {
  const std::int64_t e = lead_checkin::orders::page_epoch(stamp);
  return e < 0 ? 0 : static_cast<std::uint64_t>(e);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// Only a folder that cannot be opened is a failure. A single page that cannot be used is skipped,
// so one bad file does not hide the other questions.
Result<PageList, std::string> read_question_pages(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err("questions folder " + dir.string() + " unreadable: " + error_text(ec));
  PageList pages;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // The comparison is case-sensitive: a page ending in ".MD" is left out.
    if (path.extension() != ".md") continue;
    auto text = safe_read::read_regular(path, safe_read::kStateDocCap);
    if (!text || !text::valid_utf8(*text)) continue;
    // A run of seven `<` anywhere in the text marks an unresolved merge, where the front matter
    // could come from either side.
    if (text->find("<<<<<<<") != std::string::npos) continue;
    std::string stem = path.stem().string();
    if (!text::valid_utf8(stem)) continue;
    pages.emplace_back(std::move(stem), std::move(*text));
  }
  return pages;
}

Json held_from_pages(const PageList& pages, std::string_view scope) {
  // Both sides go through `canonical_scope`, so a page with the team "b, a" matches the scope
  // "a,b". The match is on the whole scope: "b" alone does not select that page.
  const std::string want = text::canonical_scope(scope);
  std::vector<Json> rows;
  for (const auto& [stem, text] : pages) {
    auto front = named_front(stem, text, "open");
    if (!front || text::canonical_scope(front->team) != want) continue;
    auto node = page_node(*front);
    Json row = Json::object();
    row["node"] = node ? Json(*node) : Json(nullptr);
    row["question_id"] = front->question_id;
    row["question"] = front->title;
    row["ts"] = front->asked_at;
    row["epoch"] = epoch_of(front->asked_at);
    rows.push_back(std::move(row));
  }
  lead_checkin::orders::sort_by_epoch(rows);
  Json out = Json::object();
  // The count must be taken before the next line moves `rows` away.
  out["open"] = rows.size();
  out["rows"] = Json(std::move(rows));
  return out;
}

ValueOrError held_reading_in(const fs::path& attention_dir, std::string_view scope, std::uint64_t now_secs) {
  auto doc = attention_arm::read_items_file(attention_dir);
  if (!doc) {
    if (doc.error().kind == attention_arm::ItemsFileError::Kind::not_json)
      return "items.json unreadable: " + doc.error().text;
    return std::string("the attention arm has not written items.json");
  }
  // A missing `as_of` counts as 0, which makes the age equal to the current time and so reports
  // the file as stale.
  const std::uint64_t as_of = count_member(*doc, "as_of").value_or(0);
  // An `as_of` ahead of the clock gives age 0; the plain unsigned subtraction would wrap to a huge
  // age. An age of exactly 600 still passes below, and 601 fails.
  const std::uint64_t age = now_secs > as_of ? now_secs - as_of : 0;
  if (age > kItemsFreshSecs)
    return "items.json is " + std::to_string(age) + "s old; the attention arm is not beating";
  const std::string* dir = text_member(*doc, "questions_dir");
  if (dir == nullptr || dir->empty()) return std::string("items.json names no questions_dir");
  auto pages = read_question_pages(*dir);
  if (!pages) return std::move(pages.error());
  // The listing order of a folder is unspecified. Sorting by stem first gives rows with equal
  // epochs a fixed order after the later sort by epoch.
  lead_checkin::orders::sort_pages_by_stem(*pages);
  return held_from_pages(*pages, scope);
}

ValueOrError held_reading(std::string_view scope) {
  auto dir = attention_arm::attention_dir();
  if (!dir) return std::move(dir.error());
  return held_reading_in(*dir, scope, time_text::unix_secs_or_zero(time_text::now()));
}

// The page's team is not checked here: membership of its node in `node_ids` alone decides, so a
// page without a node is dropped.
Json answered_from_pages(const PageList& pages, const NodeIds& node_ids) {
  std::vector<Json> rows;
  for (const auto& [stem, text] : pages) {
    auto front = named_front(stem, text, "answered");
    if (!front) continue;
    auto node = page_node(*front);
    if (!node || !node_ids.contains(*node)) continue;
    // An answered page without a usable `answered_at` is dated by when it was asked, and that time
    // then also decides its place in the order.
    const std::string& ts =
        front->answered_at && !front->answered_at->empty() ? *front->answered_at : front->asked_at;
    Json row = Json::object();
    row["node"] = *node;
    row["question_id"] = front->question_id;
    row["question"] = front->title;
    row["answer"] = one_line(front->answer.value_or(std::string()));
    row["ts"] = ts;
    row["epoch"] = epoch_of(ts);
    rows.push_back(std::move(row));
  }
  lead_checkin::orders::sort_by_epoch(rows);
  Json out = Json::object();
  out["rows"] = Json(std::move(rows));
  return out;
}

ValueOrError answered_reading(const fs::path& cwd, const NodeIds& node_ids) {
  std::optional<fs::path> home;
  // `home` stays empty when HOME is not set, and the path resolver decides what follows from that.
  if (auto h = env::var("HOME")) home = fs::path(*h);
  const fs::path dir = escalation::vault_dir_with_home(cwd, home, "questions");
  if (dir.empty()) return std::string("the questions state path did not resolve");
  auto pages = read_question_pages(dir);
  if (!pages) return std::move(pages.error());
  return answered_from_pages(*pages, node_ids);
}

// Three outcomes: no reading of that name leaves everything empty, a failed one sets only `error`,
// and a good one sets `value` and, if its `rows` is an array, `rows`. Callers must test `error`
// first, since a failed reading has no rows either.
ReadingRows reading_rows(const std::vector<Reading>& readings, std::string_view name) {
  ReadingRows out;
  const Reading* r = lead_checkin::find_reading(readings, name);
  if (r == nullptr) return out;
  if (!r->ok) {
    out.error = r->error;
    return out;
  }
  out.value = r->value;
  if (const Json* rows = member_of(r->value, "rows"); rows != nullptr && rows->is_array())
    out.rows.assign(rows->begin(), rows->end());
  return out;
}

std::vector<std::string> held_lines(const std::vector<Reading>& readings) {
  auto r = reading_rows(readings, "held");
  if (r.error) return {"READER FAILED held: " + *r.error};
  if (r.rows.empty()) return {"held: none"};
  std::vector<std::string> out{"held: " + std::to_string(r.rows.size()) + " question(s) for this team"};
  // The heading gives the full number of rows while this loop stops at `kRowsShown`, so 30 held
  // questions give 26 lines.
  for (std::size_t i = 0; i < r.rows.size() && i < kRowsShown; ++i) {
    const Json& row = r.rows[i];
    const std::string id = dash(member_of(row, "question_id"));
    const std::string* node = text_member(row, "node");
    // The ids come from page files anyone can write: the command words are
    // quoted and the shown texts kept free of control characters.
    if (node != nullptr && !node->empty() && *node != "none")
      out.push_back("  " + lead_checkin::without_controls(*node) + " on question " +
                    lead_checkin::without_controls(id) + "; answer with: jiv backlog decide " +
                    lead_checkin::command_word(*node) + " \"<ruling>\" --question-id " +
                    lead_checkin::command_word(id));
    else
      out.push_back("  question " + lead_checkin::without_controls(id) +
                    ": the user answers it on the question board; if this team asked it: jiv inbox outstanding "
                    "clear " +
                    lead_checkin::command_word(id) + " --answer \"<answer>\" --authority team");
  }
  return out;
}

std::vector<std::string> answered_lines(const std::vector<Reading>& readings) {
  auto r = reading_rows(readings, "answered");
  if (r.error) return {"READER FAILED answered: " + *r.error};
  if (r.rows.empty()) return {"answered: none in scope"};
  std::vector<std::string> out{"answered: " + std::to_string(r.rows.size()) + " user decision(s) in scope"};
  for (std::size_t i = 0; i < r.rows.size() && i < kRowsShown; ++i) {
    const Json& row = r.rows[i];
    out.push_back("  " + lead_checkin::without_controls(dash(member_of(row, "node"))) + " (" +
                  lead_checkin::without_controls(dash(member_of(row, "question_id"))) +
                  "): " + lead_checkin::without_controls(dash(member_of(row, "answer"))));
  }
  if (r.rows.size() > kRowsShown) out.push_back("  ... " + std::to_string(r.rows.size() - kRowsShown) + " more rows cut");
  return out;
}

// The run after "x-" is measured in full before it is judged, so "x-123456789" is rejected and not
// shortened to eight digits. What stands before the "x" does not matter: "tax-beef" gives
// "x-beef".
std::optional<std::string> node_from_name(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto hex = [](char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); };
  // After a rejected run the search goes on just behind its "x-", so a match inside that run is
  // still found: "x-12g4x-abcd" fails on "12g4x" and then gives "x-abcd".
  for (std::size_t at = name.find("x-"); at != std::string_view::npos; at = name.find("x-", at + 2)) {
    std::size_t end = at + 2;
    while (end < name.size() && alnum(name[end])) ++end;
    std::string_view run = name.substr(at + 2, end - at - 2);
    if (run.size() >= 4 && run.size() <= 8 && std::all_of(run.begin(), run.end(), hex))
      return "x-" + std::string(run);
  }
  return std::nullopt;
}

// White space only sets `gap`, and the blank is written when the next other character arrives.
// Leading white space sets no gap because `out` is still empty, and trailing white space is never
// written. Bytes that do not decode are copied as they are.
std::string one_line(std::string_view text) {
  constexpr std::size_t kMaxChars = 200;
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = text::decode_lenient(text, i);
    if (c.valid && text::is_unicode_space(c.cp)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  // The cut counts code points, not bytes, and comes after the folding, so removed white space
  // does not use up the limit. 200 two-byte letters stay whole; a 201st brings the "...".
  const std::string_view head = text::first_code_points(out, kMaxChars);
  if (head.size() == out.size()) return out;
  return std::string(head) + "...";
}

}  // namespace jiv::lead_answers
