/*
 * Turns one tool call into an effect class, a destination and a digest, or into nothing when no
 * rule matches. A Bash command is lexed, split into simple commands and stripped of wrappers, then
 * each command is tried against the positional rules while one shared best result is carried
 * along. A tool whose name starts with mcp__ is judged by parts of its name instead. Both ways end
 * in mapped, which hashes tool name and input in canonical form. The ranking in classify serves
 * callers and also settles which of two matches wins.
 */
#include "gates/effect_map/effect_map.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/shell_lex/lexer.h"

namespace jiv::effect_map {

using json_text::Json;

namespace {

using Words = std::vector<std::string>;

struct Found {
  std::string cls, destination;
};

// Checks the bounds, so a rule can ask for word 2 of a one-word command and simply get false.
bool at(const Words& w, std::size_t i, std::initializer_list<std::string_view> any) {
  return i < w.size() && std::find(any.begin(), any.end(), w[i]) != any.end();
}

// The positional rules over one command's words, counted from its program.
// Merges and pushes have their own gates: a command naming one is no effect.
std::optional<Found> rule_of(const Words& w) {
  if (at(w, 0, {"gh"}) && at(w, 1, {"pr"}) && at(w, 2, {"merge"})) return std::nullopt;
  if (at(w, 0, {"git"}) && at(w, 1, {"push"})) return std::nullopt;
  if (at(w, 0, {"gh"}) && at(w, 1, {"repo", "release"}) && at(w, 2, {"delete"}))
    return Found{"infrastructure.destructive", "remote"};
  if (at(w, 0, {"aws"}) && at(w, 1, {"s3"}) && at(w, 2, {"rm"})) return Found{"infrastructure.destructive", "remote"};
  // The word delete may stand at any place, since the number of words before it varies: in "gcloud
  // compute instances delete vm1" it is word 3.
  if (at(w, 0, {"gcloud"}) && std::find(w.begin(), w.end(), "delete") != w.end())
    return Found{"infrastructure.destructive", "gcp"};
  if (at(w, 0, {"stripe"}) && at(w, 1, {"transfer", "charge", "payout"})) return Found{"financial.payment", "stripe"};
  if (at(w, 0, {"gws"}) && at(w, 1, {"gmail"}) && at(w, 2, {"send"})) {
    // Only a separate --to with a word after it gives a destination. With "--to=ops-team" or a
    // trailing --to the effect still counts, to "unspecified".
    auto to = std::find(w.begin(), w.end(), "--to");
    return Found{"external.communication", to != w.end() && to + 1 != w.end() ? *(to + 1) : "unspecified"};
  }
  return std::nullopt;
}

// A shell assignment: the name before the first = is not empty, does not start with a digit and
// holds only letters, digits and underscores. FOO=1 passes, 1A=2 and --to=x do not.
bool assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Drops leading assignments and the wrappers that run another program, with
// their own options, until the word that names the program.
void strip_wrappers(Words& w) {
  // In "sudo -u root env -i A=1 nice -n 5 stripe payout", i goes from 0 to 3 (env), 6 (nice) and 9
  // (stripe), where a pass finds nothing to drop and the loop ends.
  std::size_t i = 0;
  for (bool again = true; again && i < w.size();) {
    again = false;
    while (i < w.size() && assignment(w[i])) ++i, again = true;
    if (i >= w.size()) break;
    const std::string base = w[i].substr(w[i].rfind('/') == std::string::npos ? 0 : w[i].rfind('/') + 1);
    // The list names the options whose value is the next word; these move i by 2, so the value is
    // not taken for the program. Others move it by 1, as does a value written together with its
    // option, such as -n5.
    const auto skip_options = [&](std::initializer_list<std::string_view> with_value) {
      while (i < w.size() && option(w[i])) {
        const bool takes = std::find(with_value.begin(), with_value.end(), w[i]) != with_value.end();
        i += takes ? 2 : 1;
      }
    };
    if (base == "sudo") {
      ++i;
      skip_options({"-u", "-g", "-U", "-C", "-D", "-h", "-p", "-r", "-t", "-T"});
      again = true;
    } else if (base == "env") {
      ++i;
      // Options and assignments may both stand before the program that env runs, so they are taken
      // in turn until neither fits.
      for (bool more = true; more && i < w.size();) {
        more = false;
        if (option(w[i])) {
          i += (w[i] == "-u" || w[i] == "-C" || w[i] == "-S") ? 2 : 1;
          more = true;
        } else if (assignment(w[i])) {
          ++i;
          more = true;
        }
      }
      again = true;
    } else if (base == "command" || base == "exec" || base == "nohup" || base == "time") {
      ++i;
      skip_options({"-a"});
      again = true;
    } else if (base == "nice") {
      ++i;
      skip_options({"-n"});
      again = true;
    } else if (base == "timeout") {
      ++i;
      skip_options({"-s", "-k"});
      if (i < w.size()) ++i;  // the duration
      again = true;
    }
  }
  // An option that takes a value can be the last word: "sudo -u" has two words but leaves i at 3.
  // The min keeps the erase in range.
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(i, w.size())));
  if (!w.empty()) w[0] = w[0].substr(w[0].rfind('/') == std::string::npos ? 0 : w[0].rfind('/') + 1);
}

bool separator(const lead_guard::Token& t) {
  if (!t.op) return false;
  // These two start with & but are redirections; splitting at them would make the file name the
  // program of a new command.
  if (t == "&>" || t == "&>>") return false;
  const char c = t.front();
  return c == '&' || c == ';' || c == '|' || c == '\n' || c == '(' || c == ')';
}

// The simple commands of a lexed line: split at the separators, each without
// its redirections (an operator and the word it names).
std::vector<Words> simple_commands(const lead_guard::Tokens& tokens) {
  // The last entry is the command being filled. A separator opens another only when this one has
  // words, so separators in a row leave no empty commands, and a trailing empty one is popped at
  // the end.
  std::vector<Words> out(1);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (separator(t)) {
      if (!out.back().empty()) out.emplace_back();
    } else if (t.op) {
      // Skips the target word; an operator in its place is left for the loop, since it may be a
      // separator.
      if (i + 1 < tokens.size() && !tokens[i + 1].op) ++i;
    } else {
      out.back().push_back(t);
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Only deny against not deny counts. Two denied classes, or two that are not, rank as equal, so
// judge keeps the earlier one.
bool stricter(const Found& a, const Found& b) {
  return classify(a.cls) == EffectDisposition::deny && classify(b.cls) != EffectDisposition::deny;
}

void judge(const std::vector<Words>& commands, bool look_into_scripts, std::optional<Found>& best) {
  for (Words w : commands) {
    strip_wrappers(w);
    if (w.empty()) continue;
    if (look_into_scripts && at(w, 0, {"bash", "sh", "zsh"}) && at(w, 1, {"-c"}) && w.size() > 2) {
      // The script's commands compete for the same best as the outer line. Passing false stops the
      // recursion after this one level.
      if (auto inner = lead_guard::lex_at_depth(w[2], 0)) judge(simple_commands(*inner), false, best);
      continue;
    }
    if (auto f = rule_of(w); f && (!best || stricter(*f, *best))) best = f;
  }
}

}  // namespace

std::string_view disposition_word(EffectDisposition d) {
  switch (d) {
    case EffectDisposition::allow: return "allow";
    case EffectDisposition::require_approval: return "require_approval";
    // Leaves the switch to share the last return, so a value outside the enum also reads as
    // "deny".
    case EffectDisposition::deny: break;
  }
  return "deny";
}

EffectDisposition classify(std::string_view c) {
  if (c == "internal.draft" || c == "internal.research") return EffectDisposition::allow;
  if (c == "financial.payment" || c == "financial.commitment" || c == "employment.action" ||
      c == "signature.contract" || c == "infrastructure.destructive")
    return EffectDisposition::deny;
  // A class not listed above lands here, so a new one waits for approval until it is given a rule.
  return EffectDisposition::require_approval;
}

std::string canonical_text(const Json& value) {
  // The unordered document keeps its members by key, in byte order.
  const nlohmann::json sorted = nlohmann::json::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string canonical_digest(const Json& value) { return digest::hex(digest::sha256(canonical_text(value))); }

std::string destination_from(const Json& input, const std::vector<std::string_view>& keys) {
  // The order of keys decides, not that of the input. A value that is not a string, or is empty,
  // is passed over: with channel_id 42 and room "ops" the answer is "ops".
  if (input.is_object())
    for (auto key : keys)
      if (auto it = input.find(std::string(key)); it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
  return "unspecified";
}

MappedEffect mapped(std::string_view effect_class, std::string destination, std::string_view tool, const Json& input) {
  Json subject = Json::object();
  subject["tool"] = std::string(tool);
  subject["input"] = input;
  return {std::string(effect_class), std::move(destination), canonical_digest(subject)};
}

std::optional<MappedEffect> map_bash_command(std::string_view command) {
  std::optional<Found> best;
  if (auto tokens = lead_guard::lex_at_depth(command, 0)) {
    judge(simple_commands(*tokens), true, best);
  } else {
    // A line that cannot be read to its end is judged by its words alone.
    Words words;
    for (auto w : text::unicode_words(command)) words.emplace_back(w);
    best = rule_of(words);
  }
  if (!best) return std::nullopt;
  Json input = Json::object();
  // The digest covers the command as written, before splitting and stripping, so a change of
  // spacing alone makes it another action.
  input["command"] = std::string(command);
  return mapped(best->cls, best->destination, "Bash", input);
}

std::optional<MappedEffect> map_tool_call(std::string_view tool_name, const Json& tool_input) {
  if (tool_name == "Bash") {
    const auto it = tool_input.is_object() ? tool_input.find("command") : tool_input.end();
    const bool text = tool_input.is_object() && it != tool_input.end() && it->is_string();
    // An input that is not an object, or a command that is not a string, becomes an empty text,
    // which matches no rule.
    return map_bash_command(text ? std::string_view(it->get_ref<const std::string&>()) : std::string_view());
  }
  if (tool_name.size() <= 4 || !tool_name.starts_with("mcp__")) return std::nullopt;
  // The prefix was tested on the name as given, but the words below are sought in lower case:
  // MCP__chat__send has already been turned away, while mcp__Chat__SendMessage matches "send".
  const std::string lowered = text::unicode_lower(tool_name);
  const auto has = [&](std::string_view s) { return lowered.find(s) != std::string::npos; };
  // Comes before the publishing test, so a name with both words, such as
  // mcp__site__send_and_publish, is a communication.
  if (has("send") || has("post_message"))
    return mapped("external.communication",
                  destination_from(tool_input, {"to", "recipient", "email", "channel", "channel_id", "room", "user",
                                                "username", "phone", "webhook"}),
                  tool_name, tool_input);
  if (has("publish") || has("create_post") || has("deploy"))
    return mapped("external.publication",
                  destination_from(tool_input, {"site", "project", "target", "url", "domain", "page", "name"}),
                  tool_name, tool_input);
  return std::nullopt;
}

}  // namespace jiv::effect_map
