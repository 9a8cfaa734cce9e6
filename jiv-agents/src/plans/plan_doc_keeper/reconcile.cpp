/*
 * Brings the status word of plan documents in step with the graph nodes they link to. The request
 * handler gathers node statuses from the live entries, and from an archive when one is named, into
 * one map and hands it to the sweep. The sweep takes the plans in path order and, under each
 * plan's lock, reads, parses, picks a target word, edits the text and writes it back. Parsed
 * fields serve only to decide; the edit works on the raw text by regex, so lines it does not touch
 * keep their bytes. Trouble with one plan becomes a warning and the sweep goes on.
 */
#include "plans/plan_doc_keeper/reconcile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "plans/plan_doc/lock.h"
#include "plans/plan_doc/stamps.h"
#include "plans/plan_doc/status.h"
#include "plans/plan_doc_keeper/plan_docs.h"
#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::plan_doc::reconcile {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The wait is per plan, so three locked plans can hold one sweep for about six seconds.
constexpr auto kLockWait = std::chrono::seconds(2);

// A pattern that cannot compile is a fault of this build, not of any input.
regex::Regex compiled(std::string_view pattern, const char* what) {
  auto re = regex::Regex::compile(pattern);
  if (!re) {
    std::fprintf(stderr, "%s: %s\n", what, re.error().message().c_str());
    std::abort();
  }
  return std::move(*re);
}

// The match is anchored at the first byte, so a leading blank line or a CR LF after the dashes
// means no front matter. The lazy `fm` ends at the first line that starts with `---`. The four
// groups cover the whole text, which lets `joined` rebuild it without loss.
const regex::Regex& front_re() {
  static const regex::Regex re = compiled(R"((?s)\A(---\n)(?P<fm>.*?)(\n---)(?P<rest>.*)\z)", "front regex");
  return re;
}
// Any indent matches, so a nested status line counts as well, and callers take the first one
// found. The indent is a group of its own so that a rewrite can put it back.
const regex::Regex& status_line_re() {
  static const regex::Regex re = compiled(R"((?m)^(?P<indent>[ \t]*)status[ \t]*:.*$)", "status regex");
  return re;
}
const regex::Regex& done_at_line_re() {
  static const regex::Regex re = compiled(R"((?m)^[ \t]*done_at[ \t]*:.*$)", "done_at regex");
  return re;
}

// The words on the left are compared with the output of `normalize_token`, so a new entry must be
// lowercase and free of outer quotes or it can never match.
constexpr std::pair<std::string_view, std::string_view> kDrift[] = {
    {"designed", "design"},       {"draft", "design"},
    {"planned", "design"},        {"pending", "design"},
    {"ready-for-blueprint", "design"}, {"design-locked", "ready"},
    {"reviewing", "in_review"},   {"shipping", "in_review"},
    {"superseded-by-implementation", "superseded"},
};

std::optional<std::string_view> drift_target(std::string_view token) {
  for (const auto& [word, target] : kDrift)
    if (word == token) return target;
  return std::nullopt;
}

bool is_known(std::string_view token) { return status::known_statuses().contains(token); }

struct Front {
  std::string open, fm, close, rest;
};

// A failed search and a text without a match both give nothing. The parts are copies, so a caller
// may change `fm` without regard to `text`.
std::optional<Front> split_front(std::string_view text) {
  auto m = front_re().find(text);
  if (!m || !*m) return std::nullopt;
  const regex::Match& g = **m;
  return Front{std::string(g.group(1).value_or("")), std::string(g.group("fm").value_or("")),
               std::string(g.group(3).value_or("")), std::string(g.group("rest").value_or(""))};
}

// Appends a line to a front matter, or makes it the front matter when there is none.
void add_line(std::string& fm, std::string_view line) {
  if (!fm.empty()) fm += '\n';
  fm += line;
}

std::string joined(const Front& f) { return f.open + f.fm + f.close + f.rest; }

// A missing status, a list and a block all read as an empty word, which the callers then treat
// like an unknown one.
std::string scalar_text(const codec::Value* v) {
  if (!v) return "";
  if (auto* s = std::get_if<codec::Scalar>(v)) return s->text;
  return "";
}

std::string file_name_of(const fs::path& p) { return text::utf8_lossy(p.filename().string()); }

Result<std::string, std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Err(std::error_code(errno, std::generic_category()).message());
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(std::error_code(errno, std::generic_category()).message());
  if (!text::valid_utf8(body)) return Err(std::string("stream did not contain valid UTF-8"));
  return body;
}

// The link id a value gives: its scalar text, or the item of a one-item list.
std::optional<std::string> taken(const codec::Value& v) {
  if (auto* s = std::get_if<codec::Scalar>(&v)) return s->text;
  const std::vector<std::string>* items = nullptr;
  if (auto* l = std::get_if<codec::InlineList>(&v)) items = &l->items;
  if (auto* l = std::get_if<codec::BlockList>(&v)) items = &l->items;
  // A list of several ids does not single out one node, so it gives no link.
  if (items && items->size() == 1) return items->front();
  return std::nullopt;
}

// A block is never empty here, so in `plan_link_id` it ends the search instead of passing it on to
// the next key.
bool empty_value(const codec::Value& v) {
  if (auto* s = std::get_if<codec::Scalar>(&v)) return s->text.empty();
  if (auto* l = std::get_if<codec::InlineList>(&v)) return l->items.empty();
  if (auto* l = std::get_if<codec::BlockList>(&v)) return l->items.empty();
  return false;
}

}  // namespace

// Blanks go first, since quotes are only seen at the very ends: `  'DRAFT'  ` becomes `'DRAFT'`,
// then `DRAFT`, then `draft`. Quotes need not pair up.
std::string normalize_token(std::string_view raw) {
  std::string_view t = text::trim(raw, text::Blanks::Unicode);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  std::string out(t);
  // The parameter is an unsigned char because `std::tolower` is undefined for negative values,
  // which bytes of non-ASCII text can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string SweepResult::summary() const {
  std::string out = fmt::format("{} normalized, {} superseded, {} skipped", normalized, superseded, skipped);
  if (stood_down != 0) out += fmt::format(", {} stood down", stood_down);
  return out;
}

// The first key with a non-empty value decides, even when that value yields no id: `node: [A, B]`
// beside `claims: C1` gives nothing, while `node: []` beside it gives C1. `graph_node_id` is asked
// only when both other keys are absent or empty.
std::optional<std::string> plan_link_id(const codec::Fields& fields) {
  for (std::string_view key : {"node", "claims"}) {
    const codec::Value* v = fields.find(key);
    if (!v || empty_value(*v)) continue;
    if (std::holds_alternative<codec::Block>(*v)) return std::nullopt;
    return taken(*v);
  }
  const codec::Value* v = fields.find("graph_node_id");
  if (!v || empty_value(*v) || std::holds_alternative<codec::Block>(*v)) return std::nullopt;
  return taken(*v);
}

// Nothing means the word is known and this function has no say. The drift table comes before the
// node, so `draft` linked to a done node becomes `design`, not `done`.
std::optional<std::string> target_status(const codec::Value* status, bool linked_done) {
  const std::string token = normalize_token(scalar_text(status));
  if (is_known(token)) return std::nullopt;
  if (auto drift = drift_target(token)) return std::string(*drift);
  return linked_done ? "done" : "superseded";
}

std::optional<std::string> rewrite_status(std::string_view text, std::string_view status) {
  // The status is written unescaped between quotes: only fixed status words come here.
  if (status.find_first_of("\"\n") != std::string_view::npos) {
    std::fprintf(stderr, "rewrite_status: a status word holds a quote or a line feed\n");
    std::abort();
  }
  auto front = split_front(text);
  if (!front) return std::nullopt;
  const std::string line = fmt::format("status: \"{}\"", status);
  auto m = status_line_re().find(front->fm);
  if (m && *m) {
    const regex::Match& g = **m;
    // The match offsets refer to `front->fm`, so the new text is built aside and moved in last.
    // The whole line is replaced: `  status : old` becomes `  status: "design"`.
    std::string fm = front->fm.substr(0, g.start());
    fm += g.group("indent").value_or("");
    fm += line;
    fm += front->fm.substr(g.end());
    front->fm = std::move(fm);
  } else {
    add_line(front->fm, line);
  }
  return joined(*front);
}

// A `done_at` line already there is kept whatever its value, so repeated sweeps do not shift a
// recorded time.
std::string ensure_done_at(std::string_view text, std::string_view stamp) {
  auto front = split_front(text);
  if (!front) return std::string(text);
  auto m = done_at_line_re().find(front->fm);
  if (m && *m) return std::string(text);
  add_line(front->fm, fmt::format("done_at: \"{}\"", stamp));
  return joined(*front);
}

// A plan ends in exactly one counter, except one whose write failed, which shows up in the
// warnings alone. A dry run takes the same path up to the write and so reports the changes it
// would make.
SweepResult sweep(const fs::path& plans_dir, bool apply, const NodeStatuses& statuses) {
  SweepResult out;
  std::error_code ec;
  if (!fs::is_directory(plans_dir, ec)) {
    out.warnings.push_back(fmt::format("plans dir not found: {}", plans_dir.string()));
    return out;
  }
  if (statuses.empty()) out.warnings.emplace_back("tier2 off (no node status available): drift tokens left as-is");

  // The listing is finished before the first write, so files created by writing cannot disturb it.
  // Directory order is unspecified; sorting makes changes and warnings come out in a stable order.
  std::vector<fs::path> plans;
  fs::directory_iterator it(plans_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".md") plans.push_back(p);
  }
  std::sort(plans.begin(), plans.end());

  for (const fs::path& path : plans) {
    const std::string name = file_name_of(path);
    // The lock is taken before the read and held to the end of this pass. Otherwise another lock
    // holder could write between read and write, and its edit would be lost.
    auto held = lock::PlanDocLock::acquire(path, kLockWait);
    if (!held) {
      ++out.skipped;
      out.warnings.push_back(fmt::format("skip (locked): {}", name));
      continue;
    }
    auto body = read_text(path);
    if (!body) {
      ++out.skipped;
      out.warnings.push_back(fmt::format("skip (unparseable): {}: {}", name, body.error()));
      continue;
    }
    auto parsed = codec::parse_frontmatter(*body);
    if (!parsed) {
      ++out.skipped;
      out.warnings.push_back(fmt::format("skip (unparseable): {}: {}", name, parsed.error()));
      continue;
    }
    const codec::Fields& fields = parsed->fields;
    const codec::Value* status_value = fields.find("status");
    const std::string token = normalize_token(scalar_text(status_value));

    std::optional<std::string> target;
    // A known word moves only by projection. Without a link, or with a link to no listed node,
    // `target` stays unset and the plan is skipped.
    if (is_known(token)) {
      if (!statuses.empty()) {
        if (auto link = plan_link_id(fields)) {
          if (auto node = statuses.find(*link); node != statuses.end())
            target = status::project_plan_status(token, node->second);
          else
            out.warnings.push_back(fmt::format("tier3 skip (link {} not in graph or archive): {}", *link, name));
        }
      }
    } else {
      // With no node statuses at all, `linked_done` could only be false and every unknown word
      // would turn into `superseded`. Such plans are left alone unless the drift table settles
      // them.
      if (statuses.empty() && !drift_target(token)) {
        ++out.stood_down;
        continue;
      }
      bool linked_done = false;
      if (auto link = plan_link_id(fields))
        if (auto node = statuses.find(*link); node != statuses.end()) linked_done = node->second == "done";
      target = target_status(status_value, linked_done);
    }
    if (!target) {
      ++out.skipped;
      continue;
    }
    // This holds back any move to `done`, whether it came from an unknown word or from projection.
    if (*target == "done" && stamp::unshipped_waves(fields, path)) {
      ++out.skipped;
      continue;
    }
    // The parser and the front regex judge the text separately, so a text that parsed can still be
    // refused here.
    auto rewritten = rewrite_status(*body, *target);
    if (!rewritten) {
      ++out.skipped;
      out.warnings.push_back(fmt::format("skip (no frontmatter): {}", name));
      continue;
    }
    std::string next = *target == "done" ? ensure_done_at(*rewritten, now_stamp()) : std::move(*rewritten);
    if (apply) {
      // Leaving before the change is recorded keeps `changes` and the counters to what reached the
      // disk.
      if (auto w = codec::atomic_write(path, next); !w) {
        out.warnings.push_back(fmt::format("write failed: {}: {}", name, w.error()));
        continue;
      }
    }
    // The old word is reported in normalized form, and `(none)` also stands for a status that is
    // empty or not a scalar.
    out.changes.emplace_back(path.string(), token.empty() ? "(none)" : token, *target);
    if (*target == "superseded")
      ++out.superseded;
    else
      ++out.normalized;
  }
  return out;
}

graph_keeper::Out<Json> handle_reconcile_status_op(graph_keeper::StoreState& st, const Json& params) {
  auto plans_dir = keeper::opt_str(params, "plans_dir");
  if (!plans_dir) return Err(graph_keeper::Fail::invalid("plan_docs reconcile_status needs plans_dir"));
  bool apply = false;
  // Only a JSON boolean counts; the string "yes" leaves this a dry run.
  if (params.is_object())
    if (auto a = params.find("apply"); a != params.end() && a->is_boolean()) apply = a->get<bool>();

  NodeStatuses statuses;
  // When the entries cannot be had, the map stays empty and the sweep falls back to the drift
  // table instead of failing the request.
  if (auto live = graph_keeper::cached_entries(st, false)) {
    const graph_store::Rows* rows = live->get();
    // Declared outside the inner block because `rows` may point to it during the loop below.
    graph_store::Rows with_archive;
    if (auto archive = keeper::opt_str(params, "archive_path")) {
      with_archive = graph_keeper::entries_with_archive(**live, *archive);
      rows = &with_archive;
    }
    for (const Json& e : *rows) {
      if (!e.is_object()) continue;
      auto id = e.find("id");
      auto status = e.find("status");
      if (id == e.end() || status == e.end() || !id->is_string() || !status->is_string()) continue;
      // If an id occurs twice, the later row's status stands.
      statuses[id->get<std::string>()] = status->get<std::string>();
    }
  }

  fs::path dir = *plans_dir;
  // An absolute `plans_dir` replaces `cwd` here, by the rule of the path operator.
  if (auto cwd = keeper::opt_str(params, "cwd")) dir = fs::path(*cwd) / dir;
  SweepResult r = sweep(dir, apply, statuses);

  Json changes = Json::array();
  for (const auto& [path, from, to] : r.changes) changes.push_back(Json::array({path, from, to}));
  Json out = Json::object();
  out["normalized"] = r.normalized;
  out["superseded"] = r.superseded;
  out["skipped"] = r.skipped;
  out["stood_down"] = r.stood_down;
  out["changes"] = std::move(changes);
  out["warnings"] = r.warnings;
  out["summary"] = r.summary();
  return out;
}

}  // namespace jiv::plan_doc::reconcile
