/*
 * Builds, parses and audits agent names laid out as prefix, node, qualifier, slug, model tag and
 * discriminator, using code tables read from an embedded YAML document. The tables are parsed
 * once, on the first call of codes(), and are read-only afterwards. A mint request goes from
 * argument scanning through bridge_name, which picks the plain-prefix or the source/verb form, to
 * agent_name, where length and characters are checked. Parsing runs the other way, from the
 * leading codes to a node and an unsplit tail. Naming failures carry the status that becomes the
 * exit code.
 */
#include "registry/identity/naming.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"

namespace jiv::embedded {
extern const std::string_view naming_codes_yaml;
}

namespace jiv::naming {

namespace {

// The slug is the part that shrinks to keep a name within this limit; prefix, node, qualifier,
// model tag and discriminator are not shortened to fit it, and the name is refused instead.
constexpr size_t kNameLimit = 64;
constexpr size_t kSlugLimit = 30;
constexpr size_t kDispatchSlugLimit = 12;

using identity::trim_white_space;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Merges absent with empty; callers that must tell the two apart test the optional first.
std::string_view or_empty(Opt v) { return v ? *v : std::string_view(); }

std::string trim_trailing_dashes(std::string s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

// Empty parts vanish together with their dash, so the parts "t", "" and "ab" give "t-ab".
std::string join_parts(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '-';
    out += p;
  }
  return out;
}

// --- YAML reading --------------------------------------------------------

std::string yaml_kind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Null:
      return "unit value";
    default:
      return "string " + json_text::quote(n.Scalar(), false);
  }
}

std::string located(const std::string& message, const YAML::Node& n) {
  // yaml-cpp marks count from 0 and a null mark is negative, so the message shows each position
  // plus one, or no position at all.
  const YAML::Mark m = n.Mark();
  if (m.line < 0) return message;
  return fmt::format("{} at line {} column {}", message, m.line + 1, m.column + 1);
}

Result<std::string, CodesError> yaml_string(const YAML::Node& n) {
  // yaml-cpp keeps a plain number or boolean as a scalar, so 5 is accepted as the text "5"; a null
  // is not a scalar and is refused.
  if (!n.IsScalar()) return Err(CodesError{located("invalid type: " + yaml_kind(n) + ", expected a string", n)});
  return n.Scalar();
}

Result<std::vector<std::string>, CodesError> yaml_string_list(const YAML::Node& n) {
  if (!n.IsSequence()) return Err(CodesError{located("invalid type: " + yaml_kind(n) + ", expected a sequence", n)});
  std::vector<std::string> out;
  for (const auto& e : n) {
    JIV_ASSIGN_OR_RETURN(auto s, yaml_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>, CodesError> yaml_string_map(const YAML::Node& n) {
  if (!n.IsMap()) return Err(CodesError{located("invalid type: " + yaml_kind(n) + ", expected a map", n)});
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : n) {
    JIV_ASSIGN_OR_RETURN(auto k, yaml_string(kv.first));
    JIV_ASSIGN_OR_RETURN(auto v, yaml_string(kv.second));
    // A repeated key keeps its first position and takes the last value. A vector of pairs is used
    // because it preserves the document's order, which name_codes prints.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == k; });
    if (same != out.end())
      same->second = std::move(v);
    else
      out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

Result<ProvenanceRow, CodesError> yaml_provenance_row(const YAML::Node& n) {
  if (!n.IsMap())
    return Err(CodesError{located("invalid type: " + yaml_kind(n) + ", expected struct ProvenanceRow", n)});
  ProvenanceRow row;
  // One flag per field, so that an empty string still counts as present and only an absent key is
  // reported missing.
  bool site = false, source = false, verb = false;
  for (const auto& kv : n) {
    JIV_ASSIGN_OR_RETURN(auto key, yaml_string(kv.first));
    std::string* slot = nullptr;
    bool* seen = nullptr;
    if (key == "site") slot = &row.site, seen = &site;
    if (key == "source") slot = &row.source, seen = &source;
    if (key == "verb") slot = &row.verb, seen = &verb;
    // Unknown keys are skipped without looking at their values.
    if (!slot) continue;
    if (*seen) return Err(CodesError{located("duplicate field `" + key + "`", kv.first)});
    *seen = true;
    JIV_ASSIGN_OR_RETURN(auto v, yaml_string(kv.second));
    *slot = std::move(v);
  }
  if (!site) return Err(CodesError{located("missing field `site`", n)});
  if (!source) return Err(CodesError{located("missing field `source`", n)});
  if (!verb) return Err(CodesError{located("missing field `verb`", n)});
  return row;
}

// --- verb tokens ---------------------------------------------------------

// The verb name of a slash or skill token ("/think", "$fix", "/jiv:review").
std::optional<std::string> verb_token_name(std::string_view token) {
  // A lone sigil has no name after it, hence the minimum of two characters.
  if (token.size() < 2 || (token[0] != '/' && token[0] != '$')) return std::nullopt;
  std::string_view rest = token.substr(1);
  // A further slash means a path such as "/usr/bin", not a verb.
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  // Only one "jiv:" is stripped; any other colon fails the character check below.
  if (rest.substr(0, 4) == "jiv:") rest.remove_prefix(4);
  if (rest.empty() || !is_lower_alnum(rest[0])) return std::nullopt;
  for (char c : rest)
    if (!is_lower_alnum(c) && c != '_' && c != '-') return std::nullopt;
  return std::string(rest);
}

// --- patterns ------------------------------------------------------------

// The hex digits of a prefixed node id ("ab-1f2e3d4c"): ^[a-z][a-z0-9]*-([0-9a-f]+)$.
std::optional<std::string_view> node_hex(std::string_view node) {
  size_t dash = node.find('-');
  // A bare hex id has no dash and so yields nothing; agent_name then uses the node as it stands.
  if (dash == std::string_view::npos || dash == 0 || node[0] < 'a' || node[0] > 'z') return std::nullopt;
  for (size_t i = 1; i < dash; ++i)
    if (!is_lower_alnum(node[i])) return std::nullopt;
  std::string_view hex = node.substr(dash + 1);
  if (hex.empty()) return std::nullopt;
  for (char c : hex)
    if (!is_lower_hex(c)) return std::nullopt;
  return hex;
}

// `node` runs from the start of the text and so includes a letter prefix; `tail` leaves out the
// dash between the two and is empty when nothing follows the node.
struct NodeSplit {
  std::string node;
  std::string tail;
};

// ^(?:([a-z][a-z0-9]*-)?([0-9a-f]+))(?:-(.*))?$ with leftmost-first matching:
// the optional prefix is tried first, then the bare hex form. Both character
// classes exclude "-", so each alternative has exactly one candidate split.
std::optional<NodeSplit> node_shape(std::string_view rest) {
  // Each attempt needs at least one hex digit at `start`, followed by the end or a dash.
  // "ab-1f2e-fix-it" is tried from 3 and gives node "ab-1f2e" with tail "fix-it".
  auto try_from = [&](size_t start) -> std::optional<NodeSplit> {
    size_t end = start;
    while (end < rest.size() && is_lower_hex(rest[end])) ++end;
    if (end == start) return std::nullopt;
    if (end == rest.size()) return NodeSplit{std::string(rest), std::string()};
    if (rest[end] != '-') return std::nullopt;
    std::string_view tail = rest.substr(end + 1);
    if (tail.find('\n') != std::string_view::npos) return std::nullopt;  // "." stops at a line feed
    return NodeSplit{std::string(rest.substr(0, end)), std::string(tail)};
  };
  if (!rest.empty() && rest[0] >= 'a' && rest[0] <= 'z') {
    size_t j = 1;
    while (j < rest.size() && is_lower_alnum(rest[j])) ++j;
    if (j < rest.size() && rest[j] == '-')
      if (auto m = try_from(j + 1)) return m;
  }
  // Reached for "abc-zz", where no hex follows the would-be prefix: node "abc", tail "zz". "ab-12"
  // never gets here, because the prefixed reading already matched it whole.
  return try_from(0);
}

// --- model tags ----------------------------------------------------------

// Lowercases for model matching. The tags and keys are ASCII, so only the
// characters whose lowercase form contains an ASCII letter matter: A-Z, the
// capital I with dot above (lowercase "i" + combining dot) and the Kelvin sign
// ("k"). Every other character keeps its bytes; it can neither match an ASCII
// key nor survive the fallback's [a-z0-9] filter.
std::string lower_for_models(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out += "i\xCC\x87";  // U+0130 -> U+0069 U+0307
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out += 'k';  // U+212A KELVIN SIGN
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Rust-style debug quoting of a text, for the audit's messages.

using text::valid_utf8;

using Json = nlohmann::ordered_json;

// An absent value becomes JSON null, so its key is still printed.
Json json_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------------------
// The codes

Result<RawCodes, CodesError> read_raw_codes(std::string_view yaml) {
  YAML::Node root;
  try {
    // yaml-cpp reports malformed text by exception, which becomes an error result here and again
    // around the walk below.
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Err(CodesError{std::string(e.what())});
  }
  if (!root.IsMap())
    return Err(CodesError{located("invalid type: " + yaml_kind(root) + ", expected struct RawCodes", root)});
  RawCodes raw;
  // `seen` runs parallel to kKeys, and the same index steers the switch, so the order of the keys
  // and the case numbers must change together.
  bool seen[5] = {false, false, false, false, false};
  static constexpr std::string_view kKeys[5] = {"sources", "verbs", "word_codes", "model_codes", "provenance"};
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar())
        return Err(
            CodesError{located("invalid type: " + yaml_kind(kv.first) + ", expected field identifier", kv.first)});
      const std::string& key = kv.first.Scalar();
      // A key not in the table gives index 5, the array's length.
      size_t k = std::find(std::begin(kKeys), std::end(kKeys), key) - std::begin(kKeys);
      if (k == 5) continue;  // schema_version and any other key are skipped unread
      if (seen[k]) return Err(CodesError{located("duplicate field `" + key + "`", kv.first)});
      seen[k] = true;
      const YAML::Node& v = kv.second;
      switch (k) {
        case 0:
        case 1: {
          JIV_ASSIGN_OR_RETURN(auto list, yaml_string_list(v));
          (k == 0 ? raw.sources : raw.verbs) = std::move(list);
          break;
        }
        case 2:
        case 3: {
          JIV_ASSIGN_OR_RETURN(auto map, yaml_string_map(v));
          (k == 2 ? raw.word_codes : raw.model_codes) = std::move(map);
          break;
        }
        default: {
          if (!v.IsSequence())
            return Err(CodesError{located("invalid type: " + yaml_kind(v) + ", expected a sequence", v)});
          for (const auto& r : v) {
            JIV_ASSIGN_OR_RETURN(auto row, yaml_provenance_row(r));
            raw.provenance.push_back(std::move(row));
          }
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Err(CodesError{std::string(e.what())});
  }
  // Only the first missing key is reported, in kKeys order. An empty list or map counts as
  // present.
  for (size_t k = 0; k < 5; ++k)
    if (!seen[k]) return Err(CodesError{"missing field `" + std::string(kKeys[k]) + "`"});
  return raw;
}

// Fills the lookup tables by copying and moves `raw` into `document` last; moving it earlier would
// leave the copies reading moved-from containers. `document` keeps the written order for printing.
Codes codes_from(RawCodes raw) {
  Codes c;
  c.sources.insert(raw.sources.begin(), raw.sources.end());
  c.verbs.insert(raw.verbs.begin(), raw.verbs.end());
  for (const auto& [k, v] : raw.word_codes) c.word_codes[k] = v;
  for (const auto& [k, v] : raw.model_codes) c.model_codes[k] = v;
  c.provenance = raw.provenance;
  c.document = std::move(raw);
  return c;
}

// The local static is initialised once, on the first call, even when several threads arrive
// together; later calls return the same object.
const Codes& codes() {
  // The document is compiled in, so a failure here is a broken build, not bad input.
  static const Codes kCodes = [] {
    auto raw = read_raw_codes(embedded::naming_codes_yaml);
    if (!raw) {
      std::fprintf(stderr, "naming-codes.yaml parses: %s\n", raw.error().message().c_str());
      std::abort();
    }
    return codes_from(std::move(*raw));
  }();
  return kCodes;
}

// ---------------------------------------------------------------------------
// Slugs, tags and codes

std::string slug_component(Opt text, size_t max) {
  // Turns text into lower-case words joined by single dashes: a run of other characters collapses
  // to one dash, and none remains at either end. "Fix_the  Bug!" becomes "fix-the-bug".
  if (!text || text->empty()) return std::string();
  std::string out;
  std::string_view t = *text;
  for (size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    // One character at a time: "_" is "-", A-Z fold, anything else stays itself.
    char mapped = c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    if (c >= 0x80) {
      // A whole non-ASCII character: skip its continuation bytes.
      while (i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0xC0) == 0x80) ++i;
    }
    if (is_lower_alnum(mapped) && c < 0x80) {
      out += mapped;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  // Trimmed before measuring, so that a trailing dash does not cause a cut, and again after
  // cutting, because the cut may land just behind a dash.
  out = trim_trailing_dashes(std::move(out));
  if (out.size() > max) out = trim_trailing_dashes(out.substr(0, max));
  return out;
}

std::string cut_slug(Opt text, size_t max) {
  // SIZE_MAX asks for the whole slug, so that the cut can be made here at a dash. With max 12,
  // "fix-login-timeout" is first "fix-login-ti" and then "fix-login"; one long word without a dash
  // is cut at max.
  std::string full = slug_component(text, SIZE_MAX);
  if (full.size() <= max) return full;
  std::string piece = full.substr(0, max);
  size_t dash = piece.rfind('-');
  if (dash != std::string::npos && dash > 0) piece.resize(dash);
  return trim_trailing_dashes(std::move(piece));
}

std::optional<std::string> model_code_for(Opt model) {
  if (!model) return std::nullopt;
  std::string_view trimmed = trim_white_space(*model);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = lower_for_models(trimmed);
  std::vector<std::pair<std::string_view, std::string_view>> order;
  for (const auto& [k, v] : codes().model_codes) order.emplace_back(k, v);
  // Longest key first, so that a key containing another key wins over it. Equal lengths go
  // alphabetically, which makes the choice independent of the container's order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first < b.first;
  });
  for (const auto& [key, tag] : order)
    if (lower.find(key) != std::string::npos) return std::string(tag);
  std::string fallback;
  // With no key found in the text, its first 8 ASCII letters and digits become the tag:
  // "My-Model-2.5" would give "mymodel2". A text that has none gives "m".
  for (char c : lower)
    if (is_lower_alnum(c) && fallback.size() < 8) fallback += c;
  return fallback.empty() ? std::string("m") : fallback;
}

Result<std::string, NameError> verb_code_for(Opt verb) {
  // A slash or skill token is reduced to its bare name before the lookup, and an absent or blank
  // verb is looked up as "target". A miss carries status 3 and quotes the verb as it was given.
  std::string_view trimmed = trim_white_space(or_empty(verb));
  std::string word;
  if (auto name = verb_token_name(trimmed))
    word = *name;
  else
    word = trimmed.empty() ? std::string("target") : std::string(trimmed);
  const auto& words = codes().word_codes;
  if (auto it = words.find(word); it != words.end()) return it->second;
  return Err(NameError{fmt::format("unknown dispatch verb '{}'", or_empty(verb)), 3});
}

std::vector<std::string> word_code_words() {
  std::vector<std::string> out;
  for (const auto& [k, v] : codes().word_codes) out.push_back(k);
  // Sorted here so that the result does not depend on how word_codes orders its keys.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_word_code_verb(std::string_view word) { return codes().word_codes.count(word) > 0; }

// ---------------------------------------------------------------------------
// Names

Result<std::string, NameError> agent_name(Opt prefix, Opt node, Opt slug, Opt qualifier, Opt discriminator, Opt model) {
  // Prefix, node and qualifier are trimmed but not slugged, so a character that is not allowed in
  // them is caught by the final check rather than replaced.
  const std::string_view p = trim_white_space(or_empty(prefix));
  const std::string_view n = trim_white_space(or_empty(node));
  const std::string_view q = trim_white_space(or_empty(qualifier));
  const std::string tag = model_code_for(model).value_or(std::string());
  const std::string disc = slug_component(discriminator, kSlugLimit);
  // A prefixed node id loses its prefix: "ab-1f2e3d4c" enters the name as "1f2e3d4c". A node of
  // another shape is used whole.
  const std::string_view node_part = node_hex(n).value_or(n);

  // The base is everything except the slug, and it is measured first because it has to fit as a
  // whole.
  const std::string base = join_parts({p, node_part, q, tag, disc});
  if (base.empty()) return Err(NameError{"agent name needs at least a prefix or a node id", 3});
  if (base.size() > kNameLimit) {
    std::string msg =
        fmt::format("required agent-name identity is {} chars, over the {}-char runtime limit: prefix='{}' node='{}'",
                    base.size(), kNameLimit, p, n);
    if (!q.empty()) msg += fmt::format(" qualifier='{}'", q);
    if (!tag.empty()) msg += fmt::format(" model='{}'", tag);
    if (!disc.empty()) msg += fmt::format(" discriminator='{}'", disc);
    return Err(NameError{std::move(msg), 3});
  }
  std::string s = cut_slug(slug, kSlugLimit);
  if (!s.empty()) {
    // The one place a slug is cut without regard to word boundaries: it takes
    // what room the base identity leaves under the limit.
    size_t room = base.size() >= kNameLimit - 1 ? 0 : kNameLimit - 1 - base.size();
    // The room keeps one character for the dash that joins the slug: a base of 50 leaves 63 - 50 =
    // 13, and a base of 63 or 64 leaves none, which drops the slug.
    if (s.size() > room) s.resize(room);
    s = trim_trailing_dashes(std::move(s));
  }
  std::string name = join_parts({p, node_part, q, s, tag, disc});
  // This is where a space, a dot or a non-ASCII byte in the prefix, node or qualifier is refused.
  if (name.size() > kNameLimit || !std::all_of(name.begin(), name.end(), is_name_char))
    return Err(NameError{fmt::format("generated agent name '{}' violates the runtime contract [A-Za-z0-9_-]{{1,{}}} "
                                     "(node='{}')",
                                     name, kNameLimit, n),
                         3});
  return name;
}

Result<std::string, NameError> dispatch_agent_name(Opt source, std::string_view verb, Opt node, Opt slug, Opt qualifier,
                                                   Opt discriminator, Opt model) {
  const Codes& c = codes();
  const std::string_view v = trim_white_space(verb);
  // Verb and source must already be codes from the tables; translating words such as "/think" is
  // done before, in bridge_name.
  if (!c.verbs.count(v)) return Err(NameError{fmt::format("unknown dispatch verb '{}'", verb), 3});
  std::string prefix;
  if (source) {
    const std::string_view s = trim_white_space(*source);
    if (!c.sources.count(s)) return Err(NameError{fmt::format("unknown dispatch source '{}'", *source), 3});
    prefix = std::string(s) + "-" + std::string(v);
  } else {
    prefix = std::string(v);
  }
  // Cut to 12 here; the limit of 30 in agent_name then changes nothing, though a long base can
  // still shorten the slug further.
  const std::string s = cut_slug(slug, kDispatchSlugLimit);
  return agent_name(prefix, node, s, qualifier, discriminator, model);
}

std::optional<Parsed> parse_dispatch_agent_name(Opt name) {
  // With "t" among the verb codes, "t-1f2e-fix-login" yields node "1f2e" and tail "fix-login". The
  // tail stays in one piece, since the text does not show where qualifier, slug, model tag and
  // discriminator meet.
  if (!name || name->empty()) return std::nullopt;
  const Codes& c = codes();
  // The split always produces at least one piece, possibly empty, so reading pieces[0] below is
  // valid.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dash = name->find('-', start);
    pieces.push_back(name->substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  Parsed out;
  out.name = std::string(*name);
  size_t rest_from;
  // The source-and-verb form is tried first. A name whose first piece is a source but whose second
  // is no verb falls through to the verb-only form.
  if (pieces.size() >= 2 && c.sources.count(pieces[0]) && c.verbs.count(pieces[1])) {
    out.source = std::string(pieces[0]);
    out.verb = std::string(pieces[1]);
    rest_from = 2;
  } else {
    // Unless they are verb codes themselves, the full words "think" and "target" are accepted too
    // and reported as "th" and "t".
    if (c.verbs.count(pieces[0]))
      out.verb = std::string(pieces[0]);
    else if (pieces[0] == "think")
      out.verb = "th";
    else if (pieces[0] == "target")
      out.verb = "t";
    else
      return std::nullopt;
    rest_from = 1;
  }
  // A code with nothing after it is not a name.
  if (rest_from >= pieces.size()) return std::nullopt;
  std::string rest;
  for (size_t i = rest_from; i < pieces.size(); ++i) {
    if (i > rest_from) rest += '-';
    rest += pieces[i];
  }
  const std::string_view first = pieces[rest_from];
  // Without this test "evals-12" would match node_shape as a prefixed node id. Names with these
  // words keep everything in the tail and leave the node unset.
  if (first == "evals" || first == "backlog" || first == "session") {
    out.tail = std::move(rest);
    return out;
  }
  if (auto split = node_shape(rest)) {
    out.node = std::move(split->node);
    out.tail = std::move(split->tail);
  } else {
    out.tail = std::move(rest);
  }
  return out;
}

std::vector<std::string> audit_provenance(const Codes& c) {
  std::vector<std::string> problems;
  const auto& rows = c.provenance;
  // The count 17 is also written into the closing line of name_codes, so adding a row to the
  // inventory means changing both places.
  if (rows.size() != 17) problems.push_back(fmt::format("expected 17 coded paths, found {}", rows.size()));
  std::set<std::string_view> sites;
  for (const auto& r : rows) sites.insert(r.site);
  if (sites.size() != rows.size()) problems.push_back("duplicate site labels in the inventory");
  if (std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.source == "ab"; }) != 2)
    problems.push_back("both active-backlog rows must carry ab");
  for (const auto& r : rows) {
    if (!c.sources.count(r.source))
      problems.push_back(fmt::format("{}: unknown source {}", r.site, text::debug_quoted(r.source)));
    // The word "resolved" is exempt from the lookup and need not be in the verb table.
    if (r.verb != "resolved" && !c.verbs.count(r.verb))
      problems.push_back(fmt::format("{}: unknown verb {}", r.site, text::debug_quoted(r.verb)));
  }
  return problems;
}

// ---------------------------------------------------------------------------
// Verbs

Result<std::string, NameError> bridge_name(Opt prefix, Opt node, Opt slug, Opt qualifier, Opt discriminator, Opt source,
                                           Opt verb, Opt model) {
  // The form is chosen by whether a source or verb was given at all, even as empty text. Status 2
  // marks a wrong combination of arguments, while status 3 comes from values that the naming
  // functions refuse.
  if (!source && !verb) {
    if (prefix && !trim_white_space(*prefix).empty())
      return agent_name(prefix, node, slug, qualifier, discriminator, model);
    return Err(NameError{"a prefix or --verb is required", 2});
  }
  // The prefix is tested untrimmed: one made of spaces is refused here, an empty one is not.
  if (prefix && !prefix->empty()) return Err(NameError{"pass the legacy prefix form or --source/--verb, not both", 2});
  if (verb && !trim_white_space(*verb).empty()) {
    // A blank source is treated as absent, so the prefix becomes the verb code alone.
    Opt src = source && !trim_white_space(*source).empty() ? source : std::nullopt;
    const std::string_view trimmed = trim_white_space(*verb);
    std::string code;
    // A text that already is a code is used directly; anything else is translated through
    // word_codes, so codes and words are both accepted.
    if (codes().verbs.count(trimmed)) {
      code = std::string(trimmed);
    } else {
      JIV_ASSIGN_OR_RETURN(auto c, verb_code_for(verb));
      code = std::move(c);
    }
    return dispatch_agent_name(src, code, node, slug, qualifier, discriminator, model);
  }
  // Reached with a blank verb as well as with a missing one.
  return Err(NameError{"--source requires --verb", 2});
}

std::optional<std::string> value_of(std::span<const std::string> args, std::string_view flag) {
  // The spaced form is searched through all arguments before the "=" form, so "--slug=a --slug b"
  // gives "b". A flag standing last has no value; the scan then ends and the "=" form gets its
  // turn.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 < args.size()) return args[i + 1];
    break;
  }
  const std::string lead = std::string(flag) + "=";
  for (const auto& a : args)
    if (a.compare(0, lead.size(), lead) == 0) return a.substr(lead.size());
  return std::nullopt;
}

int name_mint(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::vector<std::string_view> positionals;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument, a lone "-" and a single-dash word such as "-x" all count as positionals.
    if (a.size() <= 1 || a.compare(0, 2, "--") != 0) {
      positionals.push_back(a);
    } else if (a.find('=') == std::string::npos) {
      ++i;  // a spaced flag takes the next argument with it, whatever that is
    }
  }
  // A single positional is the node; with two or more, the first is the prefix, the second the
  // node, and the rest are ignored.
  if (positionals.empty() || (positionals.size() == 1 ? positionals[0] : positionals[1]).empty()) {
    err << "error: a node id is required: jiv-agents name-mint <node-id>\n";
    return 2;
  }
  Opt prefix = positionals.size() >= 2 ? Opt(positionals[0]) : std::nullopt;
  std::string_view node = positionals.size() >= 2 ? positionals[1] : positionals[0];
  auto slug = value_of(args, "--slug");
  auto qualifier = value_of(args, "--qualifier");
  auto discriminator = value_of(args, "--discriminator");
  auto source = value_of(args, "--source");
  auto verb = value_of(args, "--verb");
  auto model = value_of(args, "--model");
  // Hands out views into the strings above, which are named locals so that the views stay valid
  // during the bridge_name call.
  auto opt = [](const std::optional<std::string>& v) { return v ? Opt(*v) : std::nullopt; };
  auto name =
      bridge_name(prefix, node, opt(slug), opt(qualifier), opt(discriminator), opt(source), opt(verb), opt(model));
  if (!name) {
    err << "error: " << name.error().message() << "\n";
    return name.error().status;
  }
  out << *name << "\n";
  return 0;
}

int name_codes(const Codes& c, bool check, std::ostream& out, std::ostream& err) {
  if (!check) {
    // The codes are printed from `document` rather than the lookup tables, because it keeps the
    // order in which they were written; ordered_json then preserves insertion order.
    Json doc = Json::object();
    doc["sources"] = c.document.sources;
    doc["verbs"] = c.document.verbs;
    Json words = Json::object(), models = Json::object();
    for (const auto& [k, v] : c.document.word_codes) words[k] = v;
    for (const auto& [k, v] : c.document.model_codes) models[k] = v;
    doc["word_codes"] = std::move(words);
    doc["model_codes"] = std::move(models);
    Json prov = Json::array();
    for (const auto& r : c.provenance) {
      Json o = Json::object();
      o["site"] = r.site;
      o["source"] = r.source;
      o["verb"] = r.verb;
      prov.push_back(std::move(o));
    }
    doc["provenance"] = std::move(prov);
    out << json_text::compact_dumps(doc, false) << "\n";
    return 0;
  }
  const auto problems = audit_provenance(c);
  for (const auto& r : c.provenance) out << r.site << '\t' << r.source << '\t' << r.verb << '\n';
  if (!problems.empty()) {
    // The rows are printed even when the audit finds problems, and the flush puts them ahead of
    // the error lines when both streams share a terminal.
    out.flush();
    for (const auto& p : problems) err << "error: " << p << "\n";
    return 1;
  }
  out << "dispatch provenance: 17/17 coded\n";
  return 0;
}

int name_parse(std::istream& in, std::ostream& out) {
  std::string line;
  // A line longer than the request cap is no name: like an unreadable line, it
  // ends the input.
  while (safe_read::read_line(in, line, safe_read::kRequestCap)) {
    // Drops one carriage return, so that input with CRLF line ends parses the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!valid_utf8(line)) break;  // an unreadable line ends the input
    Json o = Json::object();
    o["name"] = line;
    // A name that does not parse still yields a line, with "parsed": null in place of the four
    // fields, so output lines match the accepted input lines one to one.
    if (auto p = parse_dispatch_agent_name(std::string_view(line))) {
      o["source"] = json_opt(p->source);
      o["verb"] = p->verb;
      o["node"] = json_opt(p->node);
      o["tail"] = p->tail;
    } else {
      o["parsed"] = nullptr;
    }
    out << json_text::compact_dumps(o, false) << '\n';
  }
  out.flush();
  // The status is 0 even when names did not parse or the input ended early.
  return 0;
}

int run_name_mint(std::span<const std::string> args) {
  return name_mint(args, jiv::std_streams::out(), jiv::std_streams::err());
}

int run_name_codes(std::span<const std::string> args) {
  // The flag counts at any position, and other arguments are ignored.
  bool check = std::find(args.begin(), args.end(), "--check") != args.end();
  int rc = name_codes(codes(), check, jiv::std_streams::out(), jiv::std_streams::err());
  jiv::std_streams::out().flush();
  return rc;
}

int run_name_parse(std::span<const std::string>) {
  // A reader that goes away must not turn the exit status into a signal death.
  ::signal(SIGPIPE, SIG_IGN);
  return name_parse(jiv::std_streams::in(), jiv::std_streams::out());
}

}  // namespace jiv::naming
