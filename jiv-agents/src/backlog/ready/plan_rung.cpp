/*
 * Resolves a row's `plan_path` to a file, reads the YAML front matter there, and answers from it
 * which rung the plan is on or whether it is a blueprint. Rungs go through PlanReads, which keeps
 * one entry a path, so callers sharing a table read a plan once; read_ahead can fill that table
 * beforehand. is_blueprint_doc uses no table and reads the file itself. The forms without a reader
 * pass an empty one to the record_reads forms, so both follow the same steps.
 */
#include "backlog/ready/plan_rung.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "backlog/ready/internal/fields.h"
#include "backlog/ready/internal/record_reads.h"
#include "base/parallel/slices.h"
#include "base/text/lines.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "graph/model/yaml_json.h"
#include "graph/store/graph_store.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog_ready {

namespace {

using json_text::Json;

std::string_view unicode_trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

const std::string* nonempty_text(const Json& row, row_record::Field key, const row_record::Reader& rd) {
  const std::string* s = rd.text(row, key);
  return s && !s->empty() ? s : nullptr;
}

std::optional<std::string> read_plan_text(const std::string& path) {
  auto read = safe_read::read_regular(path, kPlanCap);
  if (!read || !text::valid_utf8(*read)) return std::nullopt;
  return std::move(*read);
}

// The decision a `kind` or `type` word makes on its own, if any.
std::optional<bool> blueprint_word(const Json& value) {
  // An unknown word decides nothing, which leaves the answer to the next key or to the document's
  // text.
  std::string w = text::unicode_lower(unicode_trimmed(yaml_scalar_string(value)));
  if (w == "plan" || w == "blueprint" || w == "quick-plan" || w == "implementation-plan") return true;
  if (w == "stub" || w == "think" || w == "research" || w == "findings") return false;
  return std::nullopt;
}

// The rung a plan's front matter gives: "unreadable" without one.
std::string_view rung_of(const std::optional<Json>& fm) {
  if (!fm) return "unreadable";
  auto it = fm->find("status");
  if (it == fm->end()) return "ready";
  // The trimmed view points into the status text, which must outlive it.
  const std::string status = yaml_scalar_string(*it);
  // Quotes left inside the parsed value are dropped after the blanks around them, so the YAML
  // value "'Ready'" is looked up as ready.
  std::string_view t = unicode_trimmed(status);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  return graph_store::plan_rung_from_status(text::unicode_lower(t));
}

}  // namespace

std::optional<std::string> resolve_plan_probe(const Json& row) {
  return record_reads::resolve_plan_probe(row, row_record::Reader());
}

std::optional<std::string> record_reads::resolve_plan_probe(const Json& row, const Reader& rd) {
  const std::string* plan = nonempty_text(row, row_record::plan_path, rd);
  if (!plan) return std::nullopt;
  // Drops a fragment: "plans/a.md#step" becomes "plans/a.md", while "#step" alone leaves nothing
  // to resolve.
  std::string p = plan->substr(0, plan->find('#'));
  if (p.empty()) return std::nullopt;
  // Only the plain home forms are expanded; "~name/a.md" goes on as a relative path.
  if (p == "~" || p.starts_with("~/")) {
    auto home = env::nonempty("HOME");
    if (!home) return std::nullopt;
    p = p == "~" ? *home : *home + "/" + p.substr(2);
  }
  if (p.front() == '/') return p;
  // A relative path is joined to the row's own `cwd`, never to the process's directory; without
  // one there is no answer.
  const std::string* cwd = nonempty_text(row, row_record::cwd, rd);
  if (!cwd) return std::nullopt;
  return cwd->back() == '/' ? *cwd + p : *cwd + "/" + p;
}

// Callers rely on two kinds of nothing: an empty object means readable without front matter, which
// rung_of calls "ready", and no value means unreadable, blank, unclosed or not a mapping, which it
// calls "unreadable".
std::optional<Json> read_frontmatter(const std::string& path) {
  auto text = read_plan_text(path);
  if (!text || unicode_trimmed(*text).empty()) return std::nullopt;
  std::string_view all(*text);
  const size_t first_end = all.find('\n');
  if (unicode_trimmed(all.substr(0, first_end)) != "---") return Json::object();
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = all.substr(first_end + 1);
  std::optional<size_t> yaml_end;
  // Walks line by line, the last one included even without a line end. For "a: 1\n---\n" the fence
  // is found at 5, and the YAML is then cut to "a: 1".
  for (size_t at = 0;;) {
    const size_t end = rest.find('\n', at);
    if (unicode_trimmed(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)) == "---") {
      yaml_end = at;
      break;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (!yaml_end) return std::nullopt;
  // The lines before the closing fence, joined again with "\n": the line end
  // before the fence is not part of them.
  std::string_view yaml = rest.substr(0, *yaml_end);
  if (!yaml.empty() && yaml.back() == '\n') yaml.remove_suffix(1);
  auto doc = backlog::model::yaml_to_json(yaml);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::string yaml_scalar_string(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  return json_text::compact_dumps(value, false);
}

namespace {

// Plans are read side by side from this many: each read is a few tens of
// microseconds, and a handful is done sooner on the calling thread alone.
constexpr std::size_t kReadAheadFrom = 32;

PlanReads::Entry read_entry(const std::string& path) {
  PlanReads::Entry e;
  struct stat st {};
  e.stat_ok = ::stat(path.c_str(), &st) == 0;
  if (e.stat_ok) {
    // 5 s and 250000000 ns give 5250; a time before 1970 leaves the field at its initial value.
    if (st.st_mtim.tv_sec >= 0)
      e.mtime_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    e.frontmatter = read_frontmatter(path);
  }
  return e;
}

}  // namespace

// A failed read is kept like any other, so a plan file created later is not noticed by the same
// table.
const PlanReads::Entry& PlanReads::at(const std::string& path) {
  auto it = entries_.find(path);
  if (it != entries_.end()) return it->second;
  return entries_.emplace(path, read_entry(path)).first->second;
}

void PlanReads::read_ahead(const std::vector<std::string>& paths) {
  std::vector<const std::string*> todo;
  std::set<std::string_view> taken;
  for (const auto& p : paths)
    if (!entries_.count(p) && taken.insert(p).second) todo.push_back(&p);
  // Each slice fills only its own places here, and `entries_` is written afterwards on the calling
  // thread, so the table needs no lock.
  std::vector<Entry> read(todo.size());
  slices::in_slices(
      todo.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) read[i] = read_entry(*todo[i]);
      },
      kReadAheadFrom);
  for (std::size_t i = 0; i < todo.size(); ++i) entries_.emplace(*todo[i], std::move(read[i]));
}

std::string_view plan_rung(const Json& row, PlanReads* reads) {
  return record_reads::plan_rung(row, reads, row_record::Reader());
}

std::string_view record_reads::plan_rung(const Json& row, PlanReads* reads, const Reader& rd) {
  // "none" is kept for a missing or empty `plan_path`; one that is set but cannot be resolved is
  // "unreadable".
  if (!nonempty_text(row, row_record::plan_path, rd)) return "none";
  auto path = resolve_plan_probe(row, rd);
  if (!path) return "unreadable";
  PlanReads fresh;
  const PlanReads::Entry& entry = (reads ? *reads : fresh).at(*path);
  // Worked out on the first request and kept, since read_entry leaves the rung unset.
  if (!entry.rung) entry.rung = rung_of(entry.frontmatter);
  return *entry.rung;
}

bool is_blueprint_doc(const Json& row) {
  auto path = resolve_plan_probe(row);
  if (!path) return false;
  auto fm = read_frontmatter(*path);
  if (!fm) return false;
  // `kind` is asked before `type`, so a stub of type plan is not a blueprint.
  for (const char* key : {"kind", "type"})
    if (auto it = fm->find(key); it != fm->end())
      if (auto decided = blueprint_word(*it)) return *decided;
  auto text = read_plan_text(*path);
  if (!text) return false;
  // The trimmed line must match in full, case included; a longer heading that starts the same way
  // does not count.
  for (std::string_view line : text::lines_dropping_cr(*text))
    if (unicode_trimmed(line) == "## Execution Strategy") return true;
  return false;
}

}  // namespace jiv::backlog_ready
