/*
 * Parses a command line against a constant tree of nodes and renders the help for a node. parse()
 * starts a Walker at the root; walk() reads options, positionals and subcommands for one node,
 * adds one level to the result and recurses when a word names a child. When the words run out,
 * finish() checks conflicts and required arguments, deepest node first and then back up to the
 * root. The first failure ends the parse and replaces the result, and nothing is printed here.
 */
#include "front/cli_args/tree.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/text/visible.h"

namespace jiv::front::cli_args {

namespace {

// An empty value_name is what marks an option as a switch, here and in the walker: "--json"
// against "--text <TEXT>".
std::string spelled(const Opt& o) {
  std::string s = "--";
  s += o.name;
  if (!o.value_name.empty()) {
    s += " <";
    s += o.value_name;
    s += ">";
  }
  return s;
}

std::string pos_spelled(const Pos& p) {
  std::string s = "<";
  s += p.value_name;
  s += p.tail ? ">..." : ">";
  return s;
}

// The listed values, comma-separated.
std::string listed(std::span<const std::string_view> values) {
  std::string list;
  for (const auto& c : values) {
    if (!list.empty()) list += ", ";
    list += c;
  }
  return list;
}

std::string joined_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The false marks a complaint; help that was asked for carries true in the same field.
Failure error(const std::vector<std::string>& path, const std::string& complaint) {
  return Failure{"error: " + complaint + "\n\nUsage: " + joined_path(path) + " [OPTIONS]", false, path};
}

// An alias leads to the same option, and values are stored under the option's main name, so
// readers need not know the aliases.
const Opt* find_long(const Node& n, std::string_view name) {
  for (const auto& o : n.opts) {
    if (o.name == name) return &o;
    if (std::find(o.aliases.begin(), o.aliases.end(), name) != o.aliases.end()) return &o;
  }
  return nullptr;
}

const Opt* find_short(const Node& n, char c) {
  for (const auto& o : n.opts)
    if (o.short_name == c) return &o;
  return nullptr;
}

bool has_tail(const Node& n) { return !n.pos.empty() && n.pos.back().tail; }

// A word of the command line as a complaint quotes it: a word may hold anything,
// and its control characters are shown as escapes, never sent to the terminal.
std::string shown(std::string_view word) { return text::visible_controls(text::utf8_lossy(word)); }

// A value checked against what the option declares; a complaint otherwise.
std::optional<std::string> check_value(const Opt& o, const std::string& v) {
  // Checked first, since the later complaints quote the value. This one does not quote it.
  if (!text::valid_utf8(v)) return std::string("invalid UTF-8 was detected in one or more arguments");
  if (!o.choices.empty() && std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end())
    return "invalid value '" + shown(v) + "' for '" + spelled(o) + "' [possible values: " + listed(o.choices) + "]";
  if (o.unsigned_value && !text::parse_decimal<std::uint64_t>(v, {.plus = false}))
    return "invalid value '" + shown(v) + "' for '" + spelled(o) + "': not a non-negative whole number";
  return std::nullopt;
}

// State shared by the recursion: path and parsed.levels each grow by one per node entered, so
// index k in both belongs to the same node.
struct Walker {
  std::span<const std::string> words;
  std::vector<std::string> path;
  Parsed parsed;

  // The help subcommand: "help" followed by the names of the node to show.
  Failure help_for(const Node& from, std::size_t i) {
    // Follows the names as far as they match and shows the deepest node reached, so `help svc
    // nope` gives the help of svc rather than an error. Hidden nodes can be reached this way too.
    const Node* node = &from;
    std::vector<std::string> at = path;
    for (; i < words.size(); ++i) {
      const Node* s = node->sub(words[i]);
      if (!s) break;
      node = s;
      at.emplace_back(s->name);
    }
    return Failure{render_help(*node, at), true, at};
  }

  // Reads the words from i on for this node. The index is passed by value, because a sub-walk
  // consumes all the remaining words and the caller has nothing left to read after it.
  std::optional<Failure> walk(const Node& node, std::size_t i) {
    path.emplace_back(node.name);
    parsed.levels.push_back(Level{&node, {}, {}, std::nullopt});
    // Kept as an index, not a reference: a sub-walk appends to the levels vector, which may move
    // its elements.
    const std::size_t me = parsed.levels.size() - 1;
    std::size_t next_pos = 0;
    bool escaped = false;
    // Takes the word at `at` as the next positional and advances `at`. A tail takes all the
    // remaining words without a UTF-8 check and leaves next_pos on itself, which is why finish()
    // looks at what was stored for it.
    auto put_pos = [&](std::size_t& at) -> std::optional<Failure> {
      if (next_pos >= node.pos.size()) return error(path, "unexpected argument '" + shown(words[at]) + "' found");
      const Pos& p = node.pos[next_pos];
      auto& slot = parsed.levels[me].positional[std::string(p.name)];
      if (p.tail) {
        for (; at < words.size(); ++at) slot.push_back(words[at]);
        return std::nullopt;
      }
      if (!text::valid_utf8(words[at])) return error(path, "invalid UTF-8 was detected in one or more arguments");
      slot.push_back(words[at]);
      ++next_pos;
      ++at;
      return std::nullopt;
    };
    // Stores under the option's name. A switch stores one empty string, so the slot is no longer
    // empty and a repeated switch is caught just like a repeated value.
    auto set_opt = [&](const Opt& o, std::optional<std::string> value) -> std::optional<Failure> {
      auto& slot = parsed.levels[me].values[std::string(o.name)];
      if (!slot.empty()) return error(path, "the argument '" + spelled(o) + "' cannot be used multiple times");
      if (!o.value_name.empty()) {
        if (!value) return error(path, "a value is required for '" + spelled(o) + "' but none was supplied");
        if (auto bad = check_value(o, *value)) return error(path, *bad);
        slot.push_back(*value);
      } else {
        if (value) return error(path, "unexpected value '" + shown(*value) + "' for '" + spelled(o) + "' found; no more were expected");
        slot.push_back("");
      }
      return std::nullopt;
    };
    while (i < words.size()) {
      const std::string& w = words[i];
      // A verb whose whole grammar is its tail takes every word as it is.
      if (node.opts.empty() && node.subs.empty() && has_tail(node) && next_pos == node.pos.size() - 1) {
        if (auto f = put_pos(i)) return f;
        continue;
      }
      // A word that is not valid UTF-8 is never read as an option or a verb name. It can only end
      // up in a tail or an external list, or in an error.
      const bool utf8 = text::valid_utf8(w);
      // After the first "--" each word is a positional, whatever it looks like; a second "--" is
      // then an ordinary word.
      if (!escaped && utf8 && w == "--") {
        escaped = true;
        ++i;
        continue;
      }
      if (!escaped && utf8 && w.size() > 2 && w.rfind("--", 0) == 0) {
        // Splits at the first '=', so "--text=a=b" has eq 6, the name "text" and the value "a=b".
        const auto eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Opt* o = find_long(node, name);
        if (!o) {
          // When only the tail is left to fill, an unknown option starts the tail instead of being
          // an error, and the tail then takes everything after it.
          if (has_tail(node) && node.subs.empty() && next_pos == node.pos.size() - 1) {
            if (auto f = put_pos(i)) return f;
            continue;
          }
          return error(path, "unexpected argument '" + shown(w) + "' found");
        }
        std::optional<std::string> value;
        // "--text=" supplies an empty value, which counts as given. The '=' form is also the way
        // to pass a value that begins with a dash.
        if (eq != std::string::npos) {
          value = w.substr(eq + 1);
        } else if (!o->value_name.empty() && i + 1 < words.size()) {
          // A lone "-" has size 1 and is accepted as a value.
          const std::string& v = words[i + 1];
          // A following word that looks like an option is not taken as the value.
          if (!(v.size() > 1 && v[0] == '-')) {
            value = v;
            ++i;
          }
        }
        if (auto f = set_opt(*o, value)) return f;
        ++i;
        continue;
      }
      if (!escaped && utf8 && w.size() > 1 && w[0] == '-') {
        const Opt* o = find_short(node, w[1]);
        if (!o) {
          if (has_tail(node) && node.subs.empty() && next_pos == node.pos.size() - 1) {
            if (auto f = put_pos(i)) return f;
            continue;
          }
          return error(path, "unexpected argument '" + shown(w) + "' found");
        }
        std::optional<std::string> value;
        if (!o->value_name.empty()) {
          // "-xabc" gives option x the value "abc". Switches cannot be bundled: more letters after
          // one are refused below.
          if (w.size() > 2) {
            value = w.substr(2);
          } else if (i + 1 < words.size() && !(words[i + 1].size() > 1 && words[i + 1][0] == '-')) {
            value = words[++i];
          }
        } else if (w.size() > 2) {
          return error(path, "unexpected argument '" + shown(w) + "' found");
        }
        if (auto f = set_opt(*o, value)) return f;
        ++i;
        continue;
      }
      // Subcommands are recognised only before the first positional. "help" is tested first, so a
      // child of that name could not be reached.
      if (!escaped && !node.subs.empty() && next_pos == 0 && utf8) {
        if (w == "help") return help_for(node, i + 1);
        if (const Node* s = node.sub(w)) {
          if (auto f = walk(*s, i + 1)) return f;
          return finish(node, me, next_pos, true);
        }
      }
      // Comes after the subcommand lookup, so only a word that names no child starts the free-form
      // list, which then keeps the rest unparsed, options included.
      if (!escaped && node.external && next_pos == 0) {
        parsed.levels[me].external = std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
        i = words.size();
        break;
      }
      if (!node.subs.empty() && node.pos.empty())
        return error(path, "unrecognized subcommand '" + shown(w) + "'");
      if (auto f = put_pos(i)) return f;
    }
    return finish(node, me, next_pos, false);
  }

  std::optional<Failure> finish(const Node& node, std::size_t me, std::size_t next_pos, bool descended) {
    // A finished sub-walk left its own path behind; checks name this node's path.
    std::vector<std::string> own(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(me + 1));
    const Level& level = parsed.levels[me];
    for (const auto& o : node.opts) {
      // The conflict is found even if just one of the two options declares it.
      if (!o.conflicts.empty() && level.values.contains(o.name) && level.values.contains(o.conflicts)) {
        const Opt* other = find_long(node, o.conflicts);
        return error(own, "the argument '" + spelled(o) + "' cannot be used with '" +
                              (other ? spelled(*other) : std::string(o.conflicts)) + "'");
      }
    }
    // Gathers every missing option and positional, so one run reports them all.
    std::string missing;
    for (const auto& o : node.opts)
      if (o.required && !level.values.contains(o.name)) missing += "\n  " + spelled(o);
    for (std::size_t p = next_pos; p < node.pos.size(); ++p) {
      const Pos& ps = node.pos[p];
      const auto it = level.positional.find(ps.name);
      const bool given = it != level.positional.end() && !it->second.empty();
      if (ps.required && !given) missing += "\n  " + pos_spelled(ps);
    }
    if (!missing.empty()) return error(own, "the following required arguments were not provided:" + missing);
    // Not applied after a descent or when free-form words were taken, as either one stands for the
    // missing operation word.
    if (!descended && node.sub_required && !level.external) return Failure{render_help(node, own), false, own};
    return std::nullopt;
  }
};

}  // namespace

const Node* Node::sub(std::string_view word) const {
  for (const auto& s : subs)
    if (s.name == word) return &s;
  return nullptr;
}

// Gives nothing for a level that was not reached or an option not used; declared defaults are not
// filled in. For a switch that was given the result is an empty string, so flag() is the clearer
// question there.
std::optional<std::string> Parsed::value(std::size_t level, const std::string& name) const {
  if (level >= levels.size()) return std::nullopt;
  auto it = levels[level].values.find(name);
  if (it == levels[level].values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

bool Parsed::flag(std::size_t level, const std::string& name) const {
  return level < levels.size() && levels[level].values.contains(name);
}

// Exactly one half of the outcome is set. On failure the levels read so far are dropped.
ParseOutcome parse(const Node& root, std::span<const std::string> words) {
  Walker w{words, {}, {}};
  if (auto f = w.walk(root, 0)) return {std::nullopt, std::move(*f)};
  return {std::move(w.parsed), std::nullopt};
}

// `path` supplies the command names for the usage line, since a node knows only its own name.
// Hidden options and commands are left out, and [OPTIONS] appears only if a visible option exists.
std::string render_help(const Node& node, const std::vector<std::string>& path) {
  std::string out = std::string(node.about) + "\n\nUsage: " + joined_path(path);
  const bool any_opts = std::any_of(node.opts.begin(), node.opts.end(), [](const Opt& o) { return !o.hidden; });
  if (any_opts) out += " [OPTIONS]";
  for (const auto& p : node.pos) out += " " + std::string(p.required ? "" : "[") + pos_spelled(p) + (p.required ? "" : "]");
  if (!node.subs.empty()) out += node.sub_required ? " <COMMAND>" : " [COMMAND]";
  auto table = [&](const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    // The help column starts two blanks after the longest left side: with "ls" and "attach" the
    // width is 6, so "ls" is followed by 6 blanks.
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    out += "\n\n" + title + ":";
    for (const auto& r : rows) {
      out += "\n  " + r.first;
      if (!r.second.empty()) out += std::string(width - r.first.size() + 2, ' ') + r.second;
    }
  };
  std::vector<std::pair<std::string, std::string>> commands, args, options;
  for (const auto& s : node.subs)
    if (!s.hidden) commands.emplace_back(s.name, s.about);
  for (const auto& p : node.pos) args.emplace_back(pos_spelled(p), p.help);
  for (const auto& o : node.opts) {
    if (o.hidden) continue;
    std::string left = o.short_name ? std::string("-") + o.short_name + ", " + spelled(o) : spelled(o);
    std::string help(o.help);
    if (!o.choices.empty()) help += " [possible values: " + listed(o.choices) + "]";
    if (o.default_value) {
      help += " [default: ";
      help += *o.default_value;
      help += "]";
    }
    options.push_back({left, help});
  }
  table("Commands", commands);
  table("Arguments", args);
  table("Options", options);
  if (!node.after_help.empty()) {
    out += "\n\n";
    out += node.after_help;
  }
  return out;
}

}  // namespace jiv::front::cli_args
