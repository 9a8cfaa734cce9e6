#include "gates/acceptance/acceptance.h"
#include "gates/acceptance/shared_rules.h"

#include <charconv>
#include <set>

#include "base/text/text.h"

namespace jiv::acceptance_evidence {
namespace {

std::string_view trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

std::string_view trimmed_end(std::string_view s) {
  // Only the end: the text left of it is already trimmed by the caller.
  const std::string_view t = trimmed(s);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

/// The front matter's lines, or none without an opening and a closing "---".
/// A front matter past the cap is refused whole: `over_cap` is then set.
struct FrontMatter {
  bool found = false;
  bool over_cap = false;
  std::vector<std::string_view> lines;
};

FrontMatter front_matter(std::string_view plan) {
  FrontMatter fm;
  std::size_t start = 0;
  while (start < plan.size() && (plan[start] == ' ' || plan[start] == '\t' || plan[start] == '\n' ||
                                 plan[start] == '\r' || plan[start] == '\f' || plan[start] == '\v'))
    ++start;
  if (plan.substr(start, 3) != "---") return fm;
  const std::string_view rest = plan.substr(start + 3);
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return fm;
  fm.found = true;
  // Any checkout can carry a plan: a front matter this large is no declaration
  // the gate will read line by line.
  if (close > kFrontMatterCap) {
    fm.over_cap = true;
    return fm;
  }
  std::string_view body = rest.substr(0, close);
  while (true) {
    const std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fm.lines.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return fm;
}

std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

EvidenceField unparseable_field() { return {Decl::unparseable, {}}; }

}  // namespace

std::string unquote_scalar(std::string_view raw) {
  const std::string_view s = trimmed(raw);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    const std::string_view in = s.substr(1, s.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\\' || i + 1 == in.size()) {
        out += in[i];
        continue;
      }
      const char c = in[++i];
      out += c == '0' ? '\0' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    const std::string_view in = s.substr(1, s.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
      out += in[i];
      if (in[i] == '\'' && i + 1 < in.size() && in[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(s);
}

std::vector<std::string> split_inline_list(std::string_view inner) {
  std::vector<std::string> items;
  if (inner.find_first_of("'\"") != std::string_view::npos) {
    // Quoted segments only: what lies between them, commas included, is noise.
    std::size_t i = 0;
    while (i < inner.size()) {
      const char q = inner[i++];
      if (q != '\'' && q != '"') continue;
      std::string seg;
      while (i < inner.size() && inner[i] != q) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        seg += inner[i++];
      }
      ++i;  // the closing quote, when there is one
      items.push_back(std::move(seg));
    }
    return items;
  }
  return comma_list_fallback(inner);
}

EvidenceField parse_acceptance_evidence(std::string_view plan) {
  const FrontMatter fm = front_matter(plan);
  if (!fm.found) return {};
  if (fm.over_cap) return unparseable_field();
  static constexpr std::string_view kField = "acceptance_evidence:";
  bool in_block = false, required_seen = false, map_open = false;
  EvidenceDecl decl;
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : fm.lines) {
    if (!in_block) {
      const std::string_view t = trimmed(line);
      if (!t.starts_with(kField)) continue;
      const std::string_view rest = trimmed(t.substr(kField.size()));
      if (rest.empty()) {
        in_block = true;
        continue;
      }
      if (rest == "{}" || rest == "[]") return {Decl::declared, {}};
      return unparseable_field();
    }
    if (trimmed(line).empty()) continue;
    if (line.front() != ' ' && line.front() != '\t') return {Decl::declared, std::move(decl)};
    std::string_view t = trimmed(line);
    if (t.front() == '#') continue;
    if (const std::size_t remark = t.find(" #"); remark != std::string_view::npos) t = trimmed_end(t.substr(0, remark));
    if (t.starts_with("required:")) {
      const std::string_view v = trimmed(t.substr(9));
      if (required_seen || (v != "true" && v != "false")) return unparseable_field();
      required_seen = true;
      decl.required = v == "true";
      continue;
    }
    if (t.starts_with("bindings:")) {
      const std::string_view v = trimmed(t.substr(9));
      if (v.empty())
        map_open = true;
      else if (v == "{}" || v == "[]")
        map_open = false;  // an empty map: nothing may be bound after it
      else
        return unparseable_field();
      continue;
    }
    if (!map_open) return unparseable_field();
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return unparseable_field();
    const std::string_view ac = trimmed(t.substr(0, colon));
    const std::string_view value = trimmed(t.substr(colon + 1));
    const std::size_t bracket = value.find('[');
    if (ac.empty() || bracket == std::string_view::npos || !value.ends_with(']') || value.size() < bracket + 3)
      return unparseable_field();
    const std::string_view key = value.substr(0, bracket);
    const auto index = parse_index(value.substr(bracket + 1, value.size() - bracket - 2));
    if ((key != "done_probes" && key != "close_probes") || !index || seen.contains(ac)) return unparseable_field();
    seen.emplace(ac);
    decl.bindings.push_back({std::string(ac), std::string(key), *index});
  }
  return in_block ? EvidenceField{Decl::declared, std::move(decl)} : EvidenceField{};
}

ProbeList parse_probes_for(std::string_view plan, std::string_view key) {
  const FrontMatter fm = front_matter(plan);
  if (!fm.found) return {};
  if (fm.over_cap) return {Decl::unparseable, {}};
  const std::string head = std::string(key) + ":";
  std::size_t at = 0;
  while (at < fm.lines.size() && !trimmed(fm.lines[at]).starts_with(head)) ++at;
  if (at == fm.lines.size()) return {};
  const std::string_view rest = trimmed(trimmed(fm.lines[at]).substr(head.size()));
  if (!rest.empty()) {
    if (rest == "[]") return {};
    if (rest.front() == '[') {
      if (rest.back() != ']' || rest.size() < 2) return {Decl::unparseable, {}};
      auto items = split_inline_list(rest.substr(1, rest.size() - 2));
      if (items.empty()) return {Decl::unparseable, {}};
      return {Decl::declared, std::move(items)};
    }
    if (rest.front() == '|' || rest.front() == '>') return {Decl::unparseable, {}};
    std::string one = unquote_scalar(rest);
    if (one.empty()) return {Decl::unparseable, {}};
    return {Decl::declared, {std::move(one)}};
  }
  std::vector<std::string> items;
  for (std::size_t i = at + 1; i < fm.lines.size(); ++i) {
    const std::string_view t = trimmed(fm.lines[i]);
    if (t.empty() || t.front() == '#') continue;
    if (!t.starts_with("- ")) break;
    std::string item = unquote_scalar(t.substr(2));
    if (!item.empty()) items.push_back(std::move(item));
  }
  if (items.empty()) return {Decl::unparseable, {}};
  return {Decl::declared, std::move(items)};
}

std::optional<std::string> validate_bindings(const std::vector<AcceptanceBinding>& bindings, std::uint64_t probe_count) {
  std::set<std::string, std::less<>> seen;
  for (const auto& b : bindings) {
    if (b.index >= probe_count)
      return "acceptance_evidence binds " + b.ac + " to " + b.probe_key + "[" + std::to_string(b.index) + "], but " +
             b.probe_key + " declares " + std::to_string(probe_count) + " probe(s): the bound probe is missing";
    if (!seen.emplace(b.ac).second)
      return "acceptance_evidence binds " + b.ac + " more than once: one criterion, one terminal";
  }
  return std::nullopt;
}

json_text::Json undeterminable_marker(std::string_view reason) {
  json_text::Json m = json_text::Json::object();
  m["_undeterminable"] = std::string(reason);
  return m;
}

}  // namespace jiv::acceptance_evidence
