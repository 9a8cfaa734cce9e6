// Whether a dispatch payload agrees with the backlog: a named node's verb must
// match the payload's, prose becomes the node's verb prompt, and a node id
// written in the prompt becomes an explicit --node flag.

#include <fmt/format.h>

#include "base/text/text.h"
#include "graph/api/graph_get.h"
#include "graph/nodes/node_ref.h"
#include "graph/nodes/node_seed.h"
#include "graph/store/table_bridge.h"
#include "harness/provider/provider.h"

namespace jiv::node_seed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMessageFlag = "--message=";

// A missing member or another type, such as 1 or "true", counts as false.
bool flag_true(const Json& facts, const char* key) {
  auto it = facts.find(key);
  return it != facts.end() && it->is_boolean() && it->get<bool>();
}

// A missing member and one of the wrong type both read as empty, so callers test for emptiness
// alone.
std::string str_or_empty(const Json& facts, const char* key) {
  auto it = facts.find(key);
  return it != facts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The tokens are views into s, so the seed string must outlive them. Line breaks separate tokens
// too, so the list spans the whole text and not just its first line.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) {
      i += cp.len;
      continue;
    }
    size_t start = i;
    while (i < s.size()) {
      auto c = text::decode_lenient(s, i);
      if (c.valid && text::is_unicode_space(c.cp)) break;
      i += c.len;
    }
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The verb is passed with its leading slash, as in "/work". With no "family" array nothing
// matches, and a payload verb then counts as foreign.
bool family_has(const Json& facts, const std::string& verb) {
  auto it = facts.find("family");
  if (it == facts.end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (v.is_string() && v.get_ref<const std::string&>() == verb) return true;
  return false;
}

bool has_reconcile(const std::vector<std::string_view>& toks) {
  for (auto t : toks)
    if (t == "--reconcile") return true;
  return false;
}

// Only these six marks are cut, and only at the end: "ab-12cd." becomes "ab-12cd", while a closing
// bracket stays.
std::string strip_trailing(std::string_view t) {
  while (!t.empty() && std::string_view(".,;:!?").find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  return std::string(t);
}

// Looser than has_node_id_shape after the dash: any non-empty run of lower-case letters and digits
// will do. "ab-12" and "ab-xyz" pass here, so a mistyped id can be reported as having no row.
bool loose_id_shape(std::string_view t) {
  auto dash = t.find('-');
  if (dash == std::string_view::npos || dash < 1 || dash > 8) return false;
  if (!(t[0] >= 'a' && t[0] <= 'z')) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : t.substr(1, dash - 1))
    if (!lower_digit(c)) return false;
  std::string_view after = t.substr(dash + 1);
  if (after.empty()) return false;
  for (char c : after)
    if (!lower_digit(c)) return false;
  return true;
}

std::string strip_slashes(std::string_view t) {
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  return std::string(t);
}

Json action(const char* a) {
  Json out = Json::object();
  out["action"] = a;
  return out;
}
Json refuse(std::string message) {
  Json out = action("refuse");
  out["message"] = std::move(message);
  return out;
}
// The reason records why no node was derived from the seed; the payload itself goes through
// unchanged.
Json pass_because(std::string reason) {
  Json out = action("pass");
  out["derive_reason"] = std::move(reason);
  return out;
}
// The argv given here is the complete replacement vector, not a list of additions.
Json compose(const std::vector<std::string>& argv) {
  Json out = action("compose");
  out["argv"] = argv;
  return out;
}

// Handles a node that is already known. The order of checks matters: a reconcile seed or a foreign
// verb passes before the row is considered, so neither is refused for a missing row. After that
// come the row, the derivation error and the node's verb. A payload verb is compared but never
// rewritten; prose is wrapped in the node's verb prompt, and a blank seed yields just the verb.
Json decide_named(const Json& facts, const std::string& node, bool payload, const std::optional<std::string>& seed) {
  std::optional<std::string> seed_verb;
  if (seed) {
    auto toks = tokens(*seed);
    if (has_reconcile(toks)) return action("pass");
    if (!toks.empty())
      if (auto v = provider::parse_verb_token(toks[0])) {
        seed_verb = std::string(v->verb);
        // A verb of another family is that family's business, not this node's.
        if (!family_has(facts, "/" + *seed_verb)) return action("pass");
      }
  }
  // The caller reports in facts whether the row was found; nothing is looked up here, and a
  // missing "row_found" refuses. The payload flag chooses the wording that fits where the node was
  // named.
  if (!flag_true(facts, "row_found"))
    return refuse(payload ? fmt::format("the payload names {}, but no readable backlog row has that id; fix the id, or "
                                        "pass the work as prose",
                                        node)
                          : fmt::format("--node {} names no readable backlog row; an unknown node is not evidence of "
                                        "a verb",
                                        node));
  if (std::string derive = str_or_empty(facts, "derive_error"); !derive.empty())
    return refuse(fmt::format("--node {}: {}", node, derive));
  // The effective verb wins over the stored one, which serves only when the first is missing or
  // empty.
  std::string verb_text = str_or_empty(facts, "effective_verb");
  if (verb_text.empty()) verb_text = str_or_empty(facts, "stored_verb");
  if (verb_text.empty())
    return refuse(
        fmt::format("--node {} declares no dispatch verb; encode one with jiv backlog update {} --dispatch-verb <verb>",
                    node, node));
  std::string effective(text::trim(verb_text, text::Blanks::Unicode));
  // Bring a verb token to the slash-plus-verb spelling that the payload's verb gets below, so the
  // two compare as plain strings.
  if (auto w = provider::parse_verb_token(effective)) effective = "/" + std::string(w->verb);
  if (seed_verb) {
    if ("/" + *seed_verb == effective) return action("pass");
    if (payload)
      return refuse(fmt::format("the payload names /{} {}, but {} derives {}; spawn /jiv:{} {} instead", *seed_verb,
                                node, node, effective, strip_slashes(effective), node));
    return refuse(
        fmt::format("--node {} derives {}; the payload names /{}. Drop the verb from the payload: --node "
                    "supplies it.",
                    node, effective, *seed_verb));
  }
  const std::string bare = strip_slashes(effective);
  // With no prompt to wrap, the answer carries the verb alone and no argv.
  if (!seed || text::trim(*seed, text::Blanks::Unicode).empty()) {
    Json out = action("profile");
    out["verb"] = bare;
    return out;
  }
  // Only prose arrives here, since a seed with a verb has returned above. For verb "work", node
  // ab-12cd and seed "fix login", the first line becomes "/jiv:work ab-12cd", then a blank line,
  // then "fix login".
  const std::string prompt = fmt::format("/jiv:{} {}\n\n{}", bare, node, *seed);
  // argv_of keeps a slot for each element, strings or not, so seed_index still points at the same
  // argument.
  std::vector<std::string> argv = argv_of(facts);
  auto idx = facts.find("seed_index");
  std::optional<size_t> i;
  // The index must be read by the same rules as in seed_text, signed values included; otherwise
  // the prompt would replace a different argument from the one it was taken from.
  if (idx != facts.end()) {
    if (idx->is_number_unsigned())
      i = idx->get<uint64_t>();
    else if (idx->is_number_integer() && idx->get<int64_t>() >= 0)
      i = static_cast<size_t>(idx->get<int64_t>());
  }
  if (i && *i < argv.size()) {
    // seed_text removed the "--message=" prefix from this form, so it has to go back in front of
    // the new prompt: "--message=fix login" becomes "--message=/jiv:work ab-12cd" and so on.
    const bool message_eq = str_or_empty(facts, "seed_form") == "message_eq" &&
                            argv[*i].size() >= kMessageFlag.size() &&
                            argv[*i].compare(0, kMessageFlag.size(), kMessageFlag) == 0;
    argv[*i] = message_eq ? std::string(kMessageFlag) + prompt : prompt;
  }
  Json out = action("compose");
  out["verb"] = bare;
  out["argv"] = argv;
  return out;
}

// Handles a spawn with no node given, trying to read one from the seed. Each early exit passes
// with its reason; a usable candidate ends in a new argv with either "--node" or "--node-reason".
Json decide_derived(const Json& facts, const Rows& rows, const std::optional<std::string>& seed) {
  if (!seed || text::trim(*seed, text::Blanks::Unicode).empty()) return pass_because("no seed");
  auto toks = tokens(*seed);
  if (has_reconcile(toks)) return pass_because("reconcile seed names its own command");
  // Reading toks[0] relies on the blank check above, which guarantees at least one token.
  auto v = provider::parse_verb_token(toks[0]);
  if (!v) return pass_because("prose seed names no verb");
  if (!family_has(facts, "/" + std::string(v->verb)))
    return pass_because(fmt::format("verb /{} is outside the target family", v->verb));
  std::string candidate;
  auto scanned = scan_seed_node(*seed);
  if (scanned) {
    candidate = *scanned;
  } else {
    if (toks.size() < 2) return pass_because("seed names no node argument (read nothing)");
    // The fallback takes the second token of the whole text, so it also reads an id on the line
    // after the verb, which scan_seed_node does not. It keeps capitals.
    candidate = strip_trailing(toks[1]);
  }
  // A scanned id already has the stricter shape, so this filters the fallback: "/work fix the
  // login" stops here with "fix".
  if (!backlog::node_ref::is_wellformed_node_id(candidate) && !loose_id_shape(candidate))
    return pass_because(fmt::format("seed names no node argument (read {})", candidate));
  // A scanned id becomes the flag without consulting rows; the row match below is for the fallback
  // alone.
  if (scanned) {
    Json out = compose(with_flag_inserted(argv_of(facts), "--node", candidate));
    out["source"] = "payload";
    return out;
  }
  for (const auto& r : rows) {
    auto id = r.is_object() ? r.find("id") : r.end();
    if (r.is_object() && id != r.end() && id->is_string() && id->get_ref<const std::string&>() == candidate)
      return compose(with_flag_inserted(argv_of(facts), "--node", candidate));
  }
  // Any "--node" pair is taken out first, so the result does not carry that pair beside the reason
  // for having no node. "/work ab-12" with no such row ends here.
  return compose(
      with_flag_inserted(without_flag(argv_of(facts)), "--node-reason",
                         fmt::format("{} names no readable backlog row (derived from the seed)", candidate)));
}

}  // namespace

std::vector<std::string> argv_of(const Json& facts) {
  std::vector<std::string> out;
  if (!facts.is_object()) return out;
  auto it = facts.find("argv");
  if (it == facts.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

std::vector<std::string> with_flag_inserted(std::vector<std::string> argv, std::string_view flag,
                                            std::string_view value) {
  // The pair goes before "--" because what follows the separator is conventionally not read as
  // options: spawn, a, --, b becomes spawn, a, --node, ab-12cd, --, b.
  size_t pos = argv.size();
  for (size_t i = 0; i < argv.size(); ++i)
    if (argv[i] == "--") {
      // A separator in the command word's place separates nothing: append.
      if (i > 0) pos = i;
      break;
    }
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(pos), {std::string(flag), std::string(value)});
  return argv;
}

std::vector<std::string> without_flag(std::vector<std::string> argv) {
  for (size_t i = 0; i < argv.size(); ++i)
    if (argv[i] == "--node") {
      // A final "--node" has no value after it; the clamp keeps the erase inside the vector and
      // removes the flag alone.
      auto end = argv.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, argv.size()));
      argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i), end);
      break;
    }
  return argv;
}

Json decide_in(const Json& facts_in, const Rows& rows) {
  // The helpers below call find without checking the type, so anything but an object is replaced
  // by an empty one.
  const Json facts = facts_in.is_object() ? facts_in : Json::object();
  const std::string node = str_or_empty(facts, "node");
  const bool payload = str_or_empty(facts, "node_source") == "payload";
  // Role and resume spawns pass before the seed or node is examined, even when the node has no
  // row.
  if (flag_true(facts, "role") || flag_true(facts, "resume")) return action("pass");
  const auto seed = seed_text(facts);
  if (!node.empty()) return decide_named(facts, node, payload, seed);
  return decide_derived(facts, rows, seed);
}

Json decide(const Json& facts, const fs::path& graph_path) {
  // A named node is judged from facts alone, so the store is not read for it.
  if (facts.is_object() && !str_or_empty(facts, "node").empty()) return decide_in(facts, {});
  std::string lookup;
  if (auto seed = seed_text(facts)) {
    if (auto scanned = scan_seed_node(*seed)) {
      lookup = *scanned;
    } else {
      // This must pick the same candidate as decide_derived. If the two drift apart, the query
      // asks for one id and the match looks for another, and an existing node is reported as
      // having no row.
      auto toks = tokens(*seed);
      if (toks.size() >= 2) lookup = strip_trailing(toks[1]);
    }
  }
  // A backlog that cannot be read reads as no row: the seed's node is then named as unreadable.
  const Rows rows = backlog_rows(graph_path, lookup, {"id"});
  return decide_in(facts, rows);
}

Json decide(const Json& facts) { return decide(facts, graph_get::default_graph_path()); }

}  // namespace jiv::node_seed
