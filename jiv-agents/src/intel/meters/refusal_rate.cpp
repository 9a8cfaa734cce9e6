#include "intel/meters/refusal_rate.h"

#include <array>
#include <unordered_map>
#include <optional>
#include <utility>

#include "base/regex/regex_engine.h"
#include "base/json_text/shared_line.h"
#include "base/json_text/top_fields.h"
#include "base/text/text.h"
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

// A tool result's text: a view of the transcript where the row held it as
// written, else its own copy (decoded, or joined from blocks). Only the
// results of the window's calls are ever copied out.
struct ResultText {
  std::string_view view;
  std::string owned;
  bool is_owned = false;
  std::string take() { return is_owned ? std::move(owned) : std::string(view); }
};

// Looked up by id only, from views of the rows as well as from owned ids.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Results = std::unordered_map<std::string, ResultText, IdHash, std::equal_to<>>;

// One Claude row read whole: the tool uses of its message (or the row itself)
// and the results of its message's content.
void claude_row(const Json& row, std::vector<std::string>& ids, Results& results) {
  if (!row.is_object()) return;
  auto m = row.find("message");
  const Json& message = m != row.end() && m->is_object() ? *m : row;
  auto c = message.find("content");
  if (c != message.end() && c->is_array())
    for (const auto& item : *c)
      if (const std::string* t = string_member(item, "type"); t && *t == "tool_use")
        if (const std::string* id = string_member(item, "id")) ids.push_back(*id);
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
    results[*id] = std::move(text);
  }
}

// The same row read through the one-pass reader, the texts left in place;
// false when the row needs the whole parse (an escaped id, or a result made
// of blocks), before anything of it is taken.
bool claude_row_plain(const json_text::PlainDoc& doc, std::vector<std::string>& ids, Results& results) {
  using Doc = json_text::PlainDoc;
  const std::size_t root = Doc::kRoot;
  const auto m = doc.member(root, "message");
  const bool message_object = m && doc.node(*m).kind == Doc::Node::Object;
  const std::size_t message = message_object ? *m : root;
  // The items of an object's "content" array.
  auto items = [&](std::size_t object, auto&& each) {
    const auto content = doc.member(object, "content");
    if (!content || doc.node(*content).kind != Doc::Node::Array) return true;
    for (std::size_t i = doc.first_child(*content); i < doc.node(*content).end; i = doc.node(i).end)
      if (!each(i)) return false;
    return true;
  };
  auto is = [&](std::size_t item, std::string_view key, std::string_view want) {
    const Doc::Node* n = doc.string_member(item, key);
    return n != nullptr && Doc::text_is(*n, want);
  };
  // First the checks that can send the row to the whole parse, then the taking.
  bool plain = items(message, [&](std::size_t item) {
    const Doc::Node* id = doc.string_member(item, "id");
    return !(is(item, "type", "tool_use") && id != nullptr && id->escaped);
  });
  if (plain && message_object)
    plain = items(message, [&](std::size_t item) {
      const Doc::Node* id = doc.string_member(item, "tool_use_id");
      if (!is(item, "type", "tool_result") || id == nullptr) return true;
      const auto ct = doc.member(item, "content");
      return !id->escaped && !(ct && doc.node(*ct).kind == Doc::Node::Array);
    });
  if (!plain) return false;
  items(message, [&](std::size_t item) {
    if (!is(item, "type", "tool_use")) return true;
    if (const Doc::Node* id = doc.string_member(item, "id")) ids.emplace_back(id->raw);
    return true;
  });
  if (!message_object) return true;
  items(message, [&](std::size_t item) {
    const Doc::Node* id = doc.string_member(item, "tool_use_id");
    if (!is(item, "type", "tool_result") || id == nullptr) return true;
    ResultText text;
    if (const Doc::Node* ct = doc.string_member(item, "content")) {
      if (ct->escaped) {
        text.owned = Doc::text_of(*ct);
        text.is_owned = true;
      } else {
        text.view = ct->raw;
      }
    }
    auto at = results.find(id->raw);
    if (at == results.end())
      results.emplace(std::string(id->raw), std::move(text));
    else
      at->second = std::move(text);
    return true;
  });
  return true;
}

// Claude rows: the tool uses of every row's message (or the row itself), and the
// results of its content, matched by id once the window is cut.
struct ClaudeCalls {
  std::vector<std::string> ids;
  Results results;

  void line(json_text::SharedLine& shared) {
    const std::string_view line = text::trim(shared.line(), text::Blanks::Unicode);
    if (line.empty()) return;
    // A row counts only through a "tool_use" or "tool_result" type, which it
    // spells as written unless it escapes it.
    if (!shared.contains("tool_use") && !shared.contains("tool_result") && !shared.contains("\\u")) return;
    if (const json_text::PlainDoc* doc = shared.plain(line); doc && claude_row_plain(*doc, ids, results)) return;
    if (auto row = json_text::parse(line)) claude_row(*row, ids, results);
  }

  std::vector<Call> trailing(std::size_t window) {
    std::size_t from = ids.size() > window ? ids.size() - window : 0;
    std::vector<Call> calls;
    for (std::size_t i = from; i < ids.size(); ++i) {
      auto it = results.find(ids[i]);
      if (it == results.end()) {
        calls.emplace_back();
        continue;
      }
      calls.emplace_back(it->second.take());
      results.erase(it);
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
