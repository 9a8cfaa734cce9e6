/*
 * Turns a plan document into a task graph and works out how many of its tasks can run side by
 * side. The text is narrowed step by step: front matter for a fallback difficulty, the strategy
 * section, the fenced block inside it, then YAML read as JSON, where tasks are read before the
 * waves that name them. The first fault ends the reading and comes back as a message. The width is
 * a separate step on the finished graph: it adds blockers from wave order and shared files, then
 * peels off layers of ready tasks.
 */
#include "backlog/advance_join/plan_graph.h"

#include <nlohmann/json.hpp>

#include "backlog/collision/collision.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "graph/model/yaml_json.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::advance_join {

using Json = nlohmann::ordered_json;

namespace {

// A plan is a document a person writes; anything larger is not one.
constexpr std::size_t kPlanCap = 4 * safe_read::kMiB;

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_band(const std::string& s) { return s == "low" || s == "medium" || s == "high"; }

// A YAML text of blank and comment lines alone holds no document; the
// converter would read it as null, the reader as the end of its input.
bool holds_document(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim(text.substr(at, end - at));
    if (!line.empty() && line.front() != '#') return true;
    at = end + 1;
  }
  return false;
}

Result<Json, std::string> read_yaml(std::string_view text) {
  if (!holds_document(text)) return Err(std::string("end of input: no YAML document"));
  model::YamlBounds bounds;
  bounds.max_bytes = kPlanCap;
  auto value = model::yaml_to_json(text, bounds);
  // The one reader answers no more than that it refused: malformed text, a key
  // that is no scalar, or a bound passed.
  if (!value) return Err(std::string("not one valid YAML document with scalar keys within the reader's bounds"));
  return std::move(*value);
}

// Reads the text between the opening dashes and the next line that starts with three dashes. If
// either is missing there is no front matter and no fault. A block that is there but unreadable
// sets fault, and so does an empty one, where the slice has length 0.
std::string front_matter_difficulty(const std::string& doc, std::optional<std::string>& fault) {
  if (doc.compare(0, 3, "---") != 0) return {};
  const std::size_t close = doc.find("\n---", 3);
  if (close == std::string::npos) return {};
  auto fm = read_yaml(std::string_view(doc).substr(3, close - 3));
  if (!fm) {
    fault = fm.error();
    return {};
  }
  if (fm->is_object())
    if (auto it = fm->find("difficulty"); it != fm->end() && it->is_string()) return ascii_lower(it->get<std::string>());
  return {};
}

// Takes the lines after the first one that equals the heading once trimmed, even inside front
// matter. The end test uses the untrimmed line, so "### " and an indented "## " stay inside.
// Without a heading the result is empty, which read_yaml refuses.
std::string strategy_section(const std::string& doc) {
  std::vector<std::string_view> lines;
  std::string_view rest(doc);
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t i = 0;
  while (i < lines.size() && text::trim(lines[i]) != "## Execution Strategy") ++i;
  if (i == lines.size()) return {};
  std::string out;
  bool first = true;
  for (++i; i < lines.size() && lines[i].substr(0, 3) != "## "; ++i) {
    if (!first) out += '\n';
    out += lines[i];
    first = false;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first fenced YAML block of the section: "```", "yaml" or "yml" in any
// case, blanks through the last line end before the block, up to the next "```".
std::string task_block(const std::string& section) {
  // Moving on by one character lets a longer run of backticks match at its last three: "````yaml"
  // fails at 0 and matches at 1.
  for (std::size_t at = section.find("```"); at != std::string::npos; at = section.find("```", at + 1)) {
    std::size_t p = at + 3;
    if (p >= section.size() || lower(section[p]) != 'y') continue;
    ++p;
    if (p < section.size() && lower(section[p]) == 'a') ++p;
    if (p + 1 >= section.size() || lower(section[p]) != 'm' || lower(section[p + 1]) != 'l') continue;
    p += 2;
    std::size_t last_nl = std::string::npos;
    // Only whitespace may follow the word up to its line end. Cutting after the last newline of
    // that run keeps the indentation of the first YAML line, which must agree with the lines below
    // it.
    for (; p < section.size() && is_space(section[p]); ++p)
      if (section[p] == '\n') last_nl = p;
    if (last_nl == std::string::npos) continue;
    const std::size_t close = section.find("```", last_nl + 1);
    if (close == std::string::npos) break;  // no later fence can close either
    return section.substr(last_nl + 1, close - last_nl - 1);
  }
  return section;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<std::set<std::string>, std::string> list_of_strings(const Json* value) {
  if (!value || value->is_null()) return std::set<std::string>{};
  if (!value->is_array()) return Err(std::string("task surface/blockers must be a list"));
  return strings(*value);
}

}  // namespace

std::string scalar(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return json_text::compact_dumps(value, false);
}

// Trimming serves the blank test alone: elements are stored with their spaces, so " a" and "a"
// stay two entries, while exact repeats merge.
Result<std::set<std::string>, std::string> strings(const Json& list) {
  std::set<std::string> out;
  for (const auto& e : list) {
    if (!e.is_string() || text::trim(e.get_ref<const std::string&>()).empty())
      return Err(std::string("task surface/blockers must contain nonempty strings"));
    out.insert(e.get<std::string>());
  }
  return out;
}

// The surfaces map doubles as the register of known ids: a task without surfaces still gets an
// entry, and waves are checked against it, so tasks must come first. Blockers are not checked
// here; width finds those that never finish.
Result<PlanGraph, std::string> plan_graph_text(const std::string& doc) {
  std::optional<std::string> fault;
  const std::string plan_difficulty = front_matter_difficulty(doc, fault);
  if (fault) return Err(*fault);
  auto tree = read_yaml(task_block(strategy_section(doc)));
  if (!tree) return Err("Execution Strategy YAML: " + tree.error());

  PlanGraph g;
  if (const Json* tasks = member(*tree, "tasks"); tasks && tasks->is_array()) {
    for (const auto& task : *tasks) {
      const Json* idv = member(task, "id");
      std::string id = idv ? scalar(*idv) : std::string();
      if (id.empty()) return Err(std::string("task has no id"));
      auto surface = list_of_strings(member(task, "surface"));
      if (!surface) return Err(surface.error());
      if (!g.surfaces.emplace(id, std::move(*surface)).second) return Err("duplicate task " + id);
      // The key counts even when its value is null: it stores an empty set, and width then drops
      // the wait for the previous wave.
      if (const Json* b = member(task, "blocked_by")) {
        auto blockers = list_of_strings(b);
        if (!blockers) return Err(blockers.error());
        g.blocked_by[id] = std::move(*blockers);
      }
    }
  }
  if (const Json* waves = member(*tree, "waves"); waves && waves->is_array()) {
    for (const auto& wave : *waves) {
      const Json* members = member(wave, "tasks");
      if (!members || !members->is_array()) return Err(std::string("wave tasks must be a list"));
      std::vector<std::string> ids;
      for (const auto& m : *members) {
        std::string id = scalar(m);
        if (!g.surfaces.count(id)) return Err("wave references unknown task " + id);
        ids.push_back(std::move(id));
      }
      std::string band;
      if (const Json* d = member(wave, "difficulty"); d && d->is_string()) band = ascii_lower(d->get<std::string>());
      // A wave's own band wins; a missing or unknown word falls back to the plan's band, or to ""
      // if that is none. Each wave pushes one entry, so difficulties and waves share an index.
      if (!is_band(band)) band = is_band(plan_difficulty) ? plan_difficulty : std::string();
      g.difficulties.push_back(std::move(band));
      g.waves.push_back(std::move(ids));
    }
  }
  return g;
}

Result<PlanGraph, std::string> plan_graph(const std::filesystem::path& path) {
  auto doc = safe_read::read_regular(path, kPlanCap);
  if (!doc) return Err(doc.error().message());
  return plan_graph_text(*doc);
}

// Gathers blockers wave by wave, then puts each task in the earliest layer where its blockers are
// done; the largest layer is the width. With a, b, c in one wave, d, e in the next and no shared
// files, the layers hold 3 and 2, so the width is 3.
Result<std::uint64_t, std::string> width(const PlanGraph& g) {
  // Files two tasks of a wave may each touch but never side by side.
  static const std::vector<std::string> kSharedRoots{".jiv/", ".codex/agents/", ".gemini/agents/", "docs/",
                                                     "internal/"};
  std::map<std::string, std::set<std::string>> deps = g.blocked_by;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < g.waves.size(); ++i) {
    const auto& wave = g.waves[i];
    // This loop must finish before the collision edges go in: inserting an edge creates the task's
    // key, and the count test would then take it for named blockers.
    for (const auto& t : wave) {
      if (!seen.insert(t).second) return Err("task " + t + " occurs in several waves");
      // Named blockers replace the implicit order of the waves.
      if (!deps.count(t))
        deps[t] = i == 0 ? std::set<std::string>{} : std::set<std::string>(g.waves[i - 1].begin(), g.waves[i - 1].end());
    }
    std::vector<collision::PartitionItem> items;
    for (const auto& t : wave) {
      auto s = g.surfaces.find(t);
      items.push_back({t, s == g.surfaces.end() ? std::set<std::string>{} : s->second});
    }
    // Tasks reported without paths wait below for those with paths but not for each other, so a
    // wave of such tasks alone gains no edges here.
    auto parts = collision::partition(items, kSharedRoots);
    // A group is chained in the order the wave lists it: of a, b and c, b waits for a and c for b,
    // so they run one at a time.
    for (const auto& group : parts.groups) {
      const std::string* prev = nullptr;
      for (const auto& t : wave) {
        if (!group.count(t)) continue;
        if (prev) deps[t].insert(*prev);
        prev = &t;
      }
    }
    // A task whose files are unknown may touch anything the others touch.
    for (const auto& u : parts.without_paths)
      for (const auto& t : wave)
        if (!parts.without_paths.count(t)) deps[u].insert(t);
  }
  // Only tasks that a wave names are in seen. A blocker that stands in no wave is never done, so
  // the task waiting for it stays stuck.
  std::set<std::string> done;
  std::uint64_t widest = 0;
  while (true) {
    // The layer is collected in full before done grows, so a task blocked by a member of this
    // layer waits for the next one.
    std::vector<std::string> layer;
    for (const auto& t : seen) {
      if (done.count(t)) continue;
      auto d = deps.find(t);
      bool ready = true;
      if (d != deps.end())
        for (const auto& b : d->second)
          if (!done.count(b)) {
            ready = false;
            break;
          }
      if (ready) layer.push_back(t);
    }
    if (layer.empty()) break;
    done.insert(layer.begin(), layer.end());
    widest = std::max<std::uint64_t>(widest, layer.size());
  }
  if (done.size() == seen.size()) return widest;
  // The set is sorted, so the names come in order of id, not of wave. Tasks that merely wait
  // behind a cycle are listed too.
  std::vector<std::string> stuck;
  for (const auto& t : seen)
    if (!done.count(t) && stuck.size() < 5) stuck.push_back(t);
  return Err("task graph is unsolvable (cycle or unknown blocker): " + text::join(stuck, ", "));
}

}  // namespace jiv::backlog::advance_join
