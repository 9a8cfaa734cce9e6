#include "intel/meters/refusal_rate.h"

#include <array>
#include <deque>
#include <unordered_map>
#include <optional>
#include <utility>

#include "base/regex/regex_engine.h"
#include "base/json_text/shared_line.h"
#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "lead/hygiene/lead_hygiene.h"
#include "session/truth/session_activity.h"

namespace jiv::refusal_rate {

// Named, not anonymous: the scan's state holds these types.
namespace rows {

using json_text::Json;

struct Bucket {
  std::string_view name;
  std::string_view pattern;
};

constexpr std::array<Bucket, 7> kBuckets = {{
    {"style_lint", R"(style-exception|rule \d+ \()"},
    {"jiv_guard", R"(guard\]|lead-delegation-guard)"},
    {"gate_refusal",
     R"("status": "refused"|spawn-gate:|provider_cap|gate_mutex|cpu_share_undecidable|registry_schema|refused:)"},
    {"usage_error", R"(No such option|Usage:|command not found|Error: No such|validation error|is required)"},
    {"timeout", R"(timed out|did not complete within|Command timed out)"},
    {"parse_error", R"(Traceback|JSONDecodeError|SyntaxError|KeyError|zsh:)"},
    {"user_reject", R"(doesn't want to proceed)"},
}};

// Only this much of a result is matched, so a huge output costs what a short one does.
constexpr std::size_t kMatchedChars = 4000;

const std::vector<regex::Regex>& compiled() {
  static const std::vector<regex::Regex> set = [] {
    std::vector<regex::Regex> out;
    for (const auto& b : kBuckets) out.push_back(*regex::Regex::compile(b.pattern, regex::flag::jit));
    return out;
  }();
  return set;
}

std::string text_of_blocks(const Json& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    auto it = b.is_object() ? b.find("text") : b.end();
    if (b.is_object() && it != b.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

const std::string* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// One tool call of the window: its result text, when the transcript shows one.
using Call = std::optional<std::string>;

// Codex rows: every tool call, and the output matched to it by call id (else
// to the latest call still without one).
struct CodexCalls {
  std::vector<Call> calls;
  std::vector<std::optional<std::string>> ids;

  void row(const Json& row) {
    if (!row.is_object()) return;
    auto p = row.find("payload");
    if (p == row.end() || !p->is_object()) return;
    const std::string* type = string_member(*p, "type");
    if (!type) return;
    const std::string* call_id = string_member(*p, "call_id");
    if (*type == "function_call" || *type == "custom_tool_call" || *type == "local_shell_call") {
      calls.emplace_back();
      ids.push_back(call_id ? std::optional<std::string>(*call_id) : std::nullopt);
      return;
    }
    if (*type != "function_call_output" && *type != "custom_tool_call_output") return;
    std::string output = session_activity::codex_output_text(*p);
    if (call_id) {
      for (std::size_t i = 0; i < calls.size(); ++i)
        if (ids[i] == *call_id) {
          calls[i] = std::move(output);
          return;
        }
      return;
    }
    for (std::size_t i = calls.size(); i-- > 0;)
      if (!calls[i]) {
        calls[i] = std::move(output);
        return;
      }
  }
};

// A tool result's text: a view of the transcript where the row held it in a
// string (its escapes decoded only once it is taken), else its own copy
// (joined from blocks, or from a row read whole). Only the results of the
// window's calls are ever copied out.
struct ResultText {
  std::string_view view;
  bool escaped = false;
  std::string owned;
  bool is_owned = false;
  std::string take() {
    if (is_owned) return std::move(owned);
    if (!escaped) return std::string(view);
    json_text::PlainDoc::Node string;
    string.kind = json_text::PlainDoc::Node::String;
    string.escaped = true;
    string.raw = view;
    return json_text::PlainDoc::text_of(string);
  }
};

// The tool uses' ids in row order and the results in row order, each id a view
// of the transcript or of a copy the scan keeps; a later result for an id
// replaces an earlier one once they are matched.
struct Taken {
  std::vector<std::string_view> ids;
  std::vector<std::pair<std::string_view, ResultText>> results;
  std::deque<std::string> owned_ids;  // the ids of rows read whole, where the views point

  std::string_view own(const std::string& id) { return owned_ids.emplace_back(id); }
};

// One Claude row read whole: the tool uses among the row's hygiene entries,
// and the results of its message's content.
void claude_row(const Json& row, Taken& taken) {
  if (!row.is_object()) return;
  std::vector<lead_hygiene::Entry> entries;
  lead_hygiene::claude_row_entries(row, entries);
  std::vector<std::string> ids;
  lead_hygiene::trailing_tool_calls(entries, ids);
  for (const std::string& id : ids) taken.ids.push_back(taken.own(id));
  auto m = row.find("message");
  if (m == row.end() || !m->is_object()) return;
  auto content = m->find("content");
  if (content == m->end() || !content->is_array()) return;
  for (const auto& item : *content) {
    const std::string* t = string_member(item, "type");
    const std::string* id = string_member(item, "tool_use_id");
    if (!t || *t != "tool_result" || !id) continue;
    ResultText text;
    text.is_owned = true;
    if (auto ct = item.find("content"); ct != item.end()) {
      if (ct->is_string())
        text.owned = ct->get<std::string>();
      else if (ct->is_array())
        text.owned = text_of_blocks(*ct);
    }
    taken.results.emplace_back(taken.own(*id), std::move(text));
  }
}

// The same row read through the one-pass reader, the texts left in place;
// false when the row needs the whole parse (an escaped id, or a result made
// of blocks), before anything of it is taken.
bool claude_row_plain(const json_text::PlainDoc& doc, Taken& taken) {
  using Doc = json_text::PlainDoc;
  const std::size_t root = Doc::kRoot;
  const auto m = doc.member(root, "message");
  const bool message_object = m && doc.node(*m).kind == Doc::Node::Object;
  const std::size_t message = message_object ? *m : root;
  const auto content = doc.member(message, "content");
  if (!content || doc.node(*content).kind != Doc::Node::Array) return true;
  // One walk over the items: what it takes is kept only when no item sends
  // the row to the whole parse.
  const std::size_t ids_before = taken.ids.size(), results_before = taken.results.size();
  bool plain = true;
  for (std::size_t i = doc.first_child(*content); plain && i < doc.node(*content).end; i = doc.node(i).end) {
    const Doc::Node* type = doc.string_member(i, "type");
    if (type == nullptr) continue;
    if (Doc::text_is(*type, "tool_use")) {
      const Doc::Node* id = doc.string_member(i, "id");
      if (id == nullptr) continue;
      plain = !id->escaped;
      if (plain) taken.ids.push_back(id->raw);
    } else if (message_object && Doc::text_is(*type, "tool_result")) {
      const Doc::Node* id = doc.string_member(i, "tool_use_id");
      if (id == nullptr) continue;
      const auto ct = doc.member(i, "content");
      plain = !id->escaped && !(ct && doc.node(*ct).kind == Doc::Node::Array);
      if (!plain) continue;
      ResultText text;
      if (ct && doc.node(*ct).kind == Doc::Node::String) {
        text.view = doc.node(*ct).raw;
        text.escaped = doc.node(*ct).escaped;
      }
      taken.results.emplace_back(id->raw, std::move(text));
    }
  }
  if (plain) return true;
  taken.ids.resize(ids_before);
  taken.results.resize(results_before);
  return false;
}

// Claude rows: the tool uses of every row's message (or the row itself), and the
// results of its content, matched by id once the window is cut. The views
// point into the lines taken, which outlive the scan.
struct ClaudeCalls {
  Taken taken;

  void line(json_text::SharedLine& shared) {
    const std::string_view line = text::trim(shared.line(), text::Blanks::Unicode);
    if (line.empty()) return;
    // A row counts only through a "tool_use" or "tool_result" type, which it
    // spells as written unless it escapes it.
    if (!shared.contains("tool_use") && !shared.contains("tool_result") && !shared.contains("\\u")) return;
    if (const json_text::PlainDoc* doc = shared.plain(line); doc && claude_row_plain(*doc, taken)) return;
    if (auto row = json_text::parse(line)) claude_row(*row, taken);
  }

  // The window's calls in order: each takes the latest result for its id, and
  // an id the window names twice gives its result to its first place only.
  std::vector<Call> trailing(std::size_t window) {
    const auto& ids = taken.ids;
    const std::size_t from = ids.size() > window ? ids.size() - window : 0;
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(ids.size() - from);
    for (std::size_t i = from; i < ids.size(); ++i) first.try_emplace(ids[i], i - from);
    std::vector<ResultText*> latest(ids.size() - from, nullptr);
    for (auto& [id, text] : taken.results)
      if (auto at = first.find(id); at != first.end()) latest[at->second] = &text;
    std::vector<Call> calls;
    calls.reserve(latest.size());
    for (ResultText* text : latest) {
      if (text == nullptr)
        calls.emplace_back();
      else
        calls.emplace_back(text->take());
    }
    return calls;
  }
};

}  // namespace rows

using namespace rows;

std::vector<std::string_view> buckets_of(std::string_view text) {
  std::string_view cut = text::first_code_points(text, kMatchedChars);
  std::vector<std::string_view> out;
  const auto& set = compiled();
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    auto hit = set[i].search(cut);
    if (hit && *hit) out.push_back(kBuckets[i].name);
  }
  return out;
}

std::vector<std::optional<std::string>> claude_trailing_calls(std::string_view transcript, std::size_t window) {
  ClaudeCalls calls;
  json_text::scan_lines(transcript, calls);
  return calls.trailing(window);
}

struct Scan::State {
  bool codex = false;
  CodexCalls codex_calls;
  ClaudeCalls claude_calls;
};

Scan::Scan(std::string_view harness) : state_(std::make_unique<State>()) { state_->codex = harness == "codex"; }

Scan::Scan(Scan&&) noexcept = default;
Scan& Scan::operator=(Scan&&) noexcept = default;
Scan::~Scan() = default;

void Scan::line(json_text::SharedLine& line) {
  if (!state_->codex) return state_->claude_calls.line(line);
  const std::string_view row = text::trim(line.line(), text::Blanks::Unicode);
  if (row.empty()) return;
  if (auto parsed = json_text::parse(row)) state_->codex_calls.row(*parsed);
}

Json Scan::rate(std::size_t window, bool load_discounted) {
  std::vector<Call> calls;
  if (state_->codex) {
    calls = std::move(state_->codex_calls.calls);
    if (calls.size() > window) calls.erase(calls.begin(), calls.end() - static_cast<std::ptrdiff_t>(window));
  } else {
    calls = state_->claude_calls.trailing(window);
  }
  std::uint64_t full = 0, refused = 0;
  for (const auto& call : calls) {
    if (!call) continue;
    auto buckets = buckets_of(*call);
    if (buckets.empty()) continue;
    ++full;
    bool counts = !load_discounted;
    for (auto b : buckets)
      if (b != "gate_refusal" && b != "timeout") counts = true;
    if (counts) ++refused;
  }
  const std::uint64_t total = calls.size();
  Json out = Json::object();
  out["rate"] = total == 0 ? 0.0 : static_cast<double>(refused) / static_cast<double>(total);
  out["rate_full"] = total == 0 ? 0.0 : static_cast<double>(full) / static_cast<double>(total);
  out["refused"] = refused;
  out["total"] = total;
  out["window"] = total;
  out["load_discounted"] = load_discounted;
  return out;
}

Json rate_from_text(std::string_view harness, std::string_view transcript, std::size_t window, bool load_discounted) {
  Scan scan(harness);
  json_text::scan_lines(transcript, scan);
  return scan.rate(window, load_discounted);
}

}  // namespace jiv::refusal_rate
