/*
 * Finds agent starts in a shell command and reports the harness, name, node and directory of each.
 * parse_command cuts off a here-document's body, splits the rest with segments and hands the
 * simple commands to examine in order. One cursor string goes by reference through those calls, so
 * a cd changes the directory of the commands after it. flag_value and positionals read the words
 * of a command; join_cwd only joins text, while canonical asks the file system. may_launch is a
 * separate, rougher test that parse_command does not call. Nothing is kept between calls.
 */
#include "registry/launch/launch_recognition.h"

#include <limits.h>
#include <stdlib.h>

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "graph/nodes/node_seed.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::launch_record {
namespace {

using Words = std::vector<std::string>;

// Flags that take their value from the next word; "-p", "--print" and "--prompt" are
// not among them, since they are switches for some harnesses.
constexpr std::array<std::string_view, 39> kValueFlags = {"-n",
                                                          "--name",
                                                          "-m",
                                                          "--model",
                                                          "--settings",
                                                          "--permission-mode",
                                                          "--add-dir",
                                                          "--effort",
                                                          "-c",
                                                          "--config",
                                                          "-C",
                                                          "--cd",
                                                          "--cwd",
                                                          "-H",
                                                          "--harness",
                                                          "-P",
                                                          "--provider",
                                                          "--node",
                                                          "--agent",
                                                          "--session-id",
                                                          "--resume",
                                                          "-r",
                                                          "--substrate",
                                                          "--account",
                                                          "--route",
                                                          "--mcp-config",
                                                          "--append-system-prompt",
                                                          "--system-prompt",
                                                          "-s",
                                                          "--sandbox",
                                                          "-a",
                                                          "--ask-for-approval",
                                                          "--output-format",
                                                          "--input-format",
                                                          "--max-turns",
                                                          "--allowedTools",
                                                          "--disallowedTools",
                                                          "--profile",
                                                          "--dir"};

// Matched as substrings anywhere in the command. "pi" is left out because it occurs inside
// ordinary words such as "pip"; may_launch looks for it as a whole word.
constexpr std::array<std::string_view, 9> kLaunchWords = {"claude",       "codex", "agy",   "opencode", "gemini",
                                                          "cursor-agent", "grok",  "zcode", "spawn"};

bool is_value_flag(std::string_view w) {
  for (auto f : kValueFlags)
    if (w == f) return true;
  return false;
}

// Sets len even when the answer is false, so the caller may use it only after a true result.
bool is_space_not_lf(std::string_view s, size_t i, size_t& len) {
  auto cp = text::decode_lenient(s, i);
  len = cp.len;
  return cp.valid && cp.cp != U'\n' && text::is_unicode_space(cp.cp);
}

// Splits the command into simple commands of words, the way a shell does for the
// parts that matter here: quotes, backslashes and the separators ; | & and line feed.
std::vector<Words> segments(std::string_view s) {
  std::vector<Words> out;
  Words seg;
  std::string word;
  // Tells an empty quoted word from no word at all: "" in the command sets it and yields an empty
  // word, while a run of spaces yields nothing.
  bool started = false;
  auto close_word = [&] {
    if (!started) return;
    seg.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before reuse.
    word.clear();
    started = false;
  };
  auto close_segment = [&] {
    close_word();
    // Empty commands are dropped here, so "||" and ";;" need no case of their own: the second
    // character finds nothing left to close.
    if (!seg.empty()) out.push_back(std::move(seg));
    seg.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t len = 1;
    // Bytes from 0x80 up are decoded, so that a Unicode space also ends a word. Other multi-byte
    // characters fall through to the end of the loop and are copied byte by byte.
    if (c != '\n' && static_cast<unsigned char>(c) >= 0x80
            ? is_space_not_lf(s, i, len)
            : (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r')) {
      close_word();
      i += len;
      continue;
    }
    len = 1;
    if (c == '\n' || c == ';' || c == '|') {
      close_segment();
      ++i;
      continue;
    }
    if (c == '&') {
      // "2>&1", ">&2" and "<&0" stay single words; "&>log" is one word too.
      if (started && !word.empty() && (word.back() == '<' || word.back() == '>')) {
        // For "2>&1" the word so far is "2>", so the "&" joins it and the "1" follows. In
        // "a&claude" the word ends in "a" and the command is closed instead.
        word += '&';
        ++i;
        continue;
      }
      if (i + 1 < s.size() && s[i + 1] == '>') {
        word += '&';
        started = true;
        ++i;
        continue;
      }
      close_segment();
      ++i;
      continue;
    }
    if (c == '"') {
      started = true;
      ++i;
      while (i < s.size() && s[i] != '"') {
        // Inside double quotes a backslash makes the next character literal, whichever it is, so
        // an escaped quote does not end the string.
        if (s[i] == '\\' && i + 1 < s.size()) {
          word += s[i + 1];
          i += 2;
          continue;
        }
        // A backslash as the very last character has nothing to escape and is dropped.
        if (s[i] == '\\') {
          ++i;
          continue;
        }
        word += s[i++];
      }
      // An unclosed quote runs to the end of the text and its word still counts; the check keeps i
      // from passing the end.
      if (i < s.size()) ++i;
      continue;
    }
    if (c == '\'') {
      // Set before any character is read, so that '' still makes a word. Backslashes have no
      // meaning in single quotes.
      started = true;
      ++i;
      while (i < s.size() && s[i] != '\'') word += s[i++];
      if (i < s.size()) ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        ++i;
        continue;
      }
      // A backslash before a line feed joins the two lines without ending the word: "cla",
      // backslash, line feed, "ude" reads as "claude".
      if (s[i + 1] == '\n') {
        i += 2;
        continue;
      }
      word += s[i + 1];
      started = true;
      i += 2;
      continue;
    }
    word += c;
    started = true;
    ++i;
  }
  // The last command has no separator after it, so it is closed here.
  close_segment();
  return out;
}

bool is_wrapper(std::string_view w) {
  return w == "env" || w == "exec" || w == "nohup" || w == "command" || w == "caffeinate";
}

bool is_assignment(std::string_view w) {
  // "FOO=1" passes, "--name=x" and "=x" do not. The part before "=" is not checked to be a valid
  // variable name.
  return w.find('=') != std::string_view::npos && !w.empty() && w[0] != '=' && w[0] != '-';
}

// The last component of a path, ignoring trailing separators and "." components.
std::optional<std::string> program_name(std::string_view w) {
  std::string_view last;
  size_t i = 0;
  // The bound includes w.size() so that the part after the last "/" is seen, even when empty.
  // "/usr/bin/codex/" gives "codex", "./claude" gives "claude", and "bin/.." gives nothing since
  // ".." names no program.
  while (i <= w.size()) {
    size_t j = w.find('/', i);
    if (j == std::string_view::npos) j = w.size();
    std::string_view part = w.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> seed_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return node_seed::scan_seed_node(*text);
}

std::optional<std::string> last_positional(const Words& args) {
  auto p = positionals(args);
  if (p.empty()) return std::nullopt;
  return p.back();
}

// Optional digits, an optional "&", then "<" or ">" must follow: "2>/dev/null" and "&>log" match,
// "12" and "3&" do not.
bool is_redirection(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
  if (i < w.size() && w[i] == '&') ++i;
  return i < w.size() && (w[i] == '<' || w[i] == '>');
}

// Used after is_redirection to tell "2>", which has no target in the same word, from
// "2>/dev/null", which carries its own.
bool only_operator_chars(std::string_view w) {
  for (char c : w)
    if (!((c >= '0' && c <= '9') || c == '&' || c == '<' || c == '>')) return false;
  return true;
}

// Returns at most one launch for a simple command. cursor is both input and output: a cd moves it
// for later commands and yields no launch.
std::optional<Launch> examine(const Words& seg, std::string& cursor) {
  size_t at = 0;
  while (at < seg.size()) {
    const auto& w = seg[at];
    if (is_assignment(w) || is_wrapper(w)) {
      ++at;
    } else if (w == "timeout" || w == "gtimeout") {
      // Skips the word and its duration. An option in that place shifts the count: in "timeout
      // --signal=KILL 60 claude --bg" the command found is "60", so there is no launch. The index
      // may pass the end, which is why the check after the loop uses >=.
      at += 2;
    } else {
      break;
    }
  }
  if (at >= seg.size()) return std::nullopt;
  const std::string& cmd = seg[at];
  Words args(seg.begin() + static_cast<std::ptrdiff_t>(at) + 1, seg.end());
  if (cmd == "cd") {
    // A bare "cd" leaves the directory as it was. Relative steps add up: from "/w", "cd a" and
    // then "cd b" give "/w/a/b".
    if (!args.empty()) cursor = join_cwd(cursor, args[0]);
    return std::nullopt;
  }
  // A help or version flag in any position means that no agent starts, so "gemini -v -p x" yields
  // nothing.
  for (const auto& a : args)
    if (a == "-h" || a == "-v" || a == "-V" || a == "--version" || a == "--help") return std::nullopt;
  auto prog = program_name(cmd);
  if (!prog) return std::nullopt;
  const std::string& p = *prog;

  if (p == "pi" || p == "agy" || p == "grok" || p == "zcode" || p == "gemini" || p == "opencode" ||
      p == "cursor-agent") {
    bool launches = false;
    if (!args.empty() && (args[0] == "exec" || args[0] == "run")) {
      // Removed so that the verb is not taken for a positional and scanned as the prompt.
      args.erase(args.begin());
      launches = true;
    }
    // Only the whole word counts, so "--prompt=hi" alone is no launch, although flag_value below
    // would read its value.
    for (const auto& a : args)
      if (a == "-p" || a == "--print" || a == "--prompt") launches = true;
    auto pos = positionals(args);
    if (!pos.empty()) launches = true;
    if (!launches) return std::nullopt;
    // "-p --model x": the switch has no value of its own, so the prompt is positional.
    auto prompt = flag_value(args, {"-p", "--print", "--prompt"});
    // For "gemini -p --model x '/work ab-12ef'" flag_value gives "--model". That is dropped,
    // positionals skips "x" as the value of --model, and the last positional supplies the prompt
    // with node ab-12ef.
    if (prompt && !prompt->empty() && (*prompt)[0] == '-') prompt.reset();
    if (!prompt && !pos.empty()) prompt = pos.back();
    return Launch{p, flag_value(args, {"-n", "--name"}), seed_of(prompt), cursor};
  }
  if (p == "claude") {
    bool bg = false;
    for (const auto& a : args)
      if (a == "--bg" || a == "--background") bg = true;
    // Without a background flag this harness is not reported, not even with "-p".
    if (!bg) return std::nullopt;
    return Launch{"claude", flag_value(args, {"-n", "--name"}), seed_of(last_positional(args)), cursor};
  }
  if (p == "codex") {
    // "exec" must be the first argument, so "codex -C dir exec" is not recognised, and "exec
    // resume" is not counted as a new launch.
    if (args.empty() || args[0] != "exec" || (args.size() > 1 && args[1] == "resume")) return std::nullopt;
    std::string cwd = cursor;
    if (auto dir = flag_value(args, {"-C", "--cd"})) cwd = join_cwd(cursor, *dir);
    // Leaves out "exec", which would otherwise pass for the prompt in a bare "codex exec".
    Words after(args.begin() + 1, args.end());
    return Launch{"codex", std::nullopt, seed_of(last_positional(after)), cwd};
  }
  // The number of leading words to drop before the spawn arguments; 0 means that this is no spawn
  // command.
  size_t spawn_at = 0;
  if (p == "jiv-agents" && !args.empty() && args[0] == "spawn")
    spawn_at = 1;
  else if (p == "jiv" && args.size() >= 2 && args[0] == "agents" && args[1] == "spawn")
    spawn_at = 2;
  if (spawn_at == 0) return std::nullopt;
  Words sargs(args.begin() + static_cast<std::ptrdiff_t>(spawn_at), args.end());
  Launch l;
  l.harness = flag_value(sargs, {"-H", "--harness"}).value_or("claude");
  auto dir = flag_value(sargs, {"--cwd"});
  l.cwd = dir ? join_cwd(cursor, *dir) : cursor;
  // Only "--name" is read here. "-n x" gives no name, but positionals still skips "x" because "-n"
  // is a value flag.
  l.name = flag_value(sargs, {"--name"});
  l.node = flag_value(sargs, {"--node"});
  // An explicit --node wins and is taken as written. Otherwise the first positional is scanned,
  // unlike the other harnesses, where the last one is the prompt.
  if (!l.node) {
    auto pos = positionals(sargs);
    if (!pos.empty()) l.node = node_seed::scan_seed_node(pos.front());
  }
  return l;
}

}  // namespace

// A true result only means that the command is worth parsing: "respawn now" passes through
// "spawn", yet parse_command finds no launch in it.
bool may_launch(std::string_view command) {
  for (auto w : kLaunchWords)
    if (command.find(w) != std::string_view::npos) return true;
  // The word scan is only worth running when the two letters occur at all.
  if (command.find("pi") == std::string_view::npos) return false;
  size_t i = 0;
  while (i < command.size()) {
    auto cp = text::decode_lenient(command, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) {
      i += cp.len;
      continue;
    }
    size_t start = i;
    while (i < command.size()) {
      auto c = text::decode_lenient(command, i);
      if (c.valid && text::is_unicode_space(c.cp)) break;
      i += c.len;
    }
    if (command.substr(start, i - start) == "pi") return true;
  }
  return false;
}

std::vector<Launch> parse_command(std::string_view command, std::string_view cwd) {
  // A here-document's body is data, not commands: only its first line is read.
  if (command.find("<<") != std::string_view::npos) {
    size_t lf = command.find('\n');
    if (lf != std::string_view::npos) {
      command = command.substr(0, lf);
      if (!command.empty() && command.back() == '\r') command.remove_suffix(1);
    }
  }
  // Shared by all commands of this call, so they must be examined from left to right.
  std::string cursor(cwd);
  std::vector<Launch> out;
  for (const auto& seg : segments(command))
    if (auto l = examine(seg, cursor)) out.push_back(std::move(*l));
  return out;
}

std::optional<std::string> flag_value(const std::vector<std::string>& words,
                                      std::initializer_list<std::string_view> names) {
  // Words are the outer loop, so the earliest word wins whatever the order of names: "-n a
  // --name=b" gives "a". A matching flag in last place ends the search with nothing.
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    for (auto n : names)
      if (w == n) return i + 1 < words.size() ? std::optional<std::string>(words[i + 1]) : std::nullopt;
    for (auto n : names) {
      // Only long names take "=": "-n=x" does not match, while "--name=" gives an empty string,
      // which differs from no value.
      if (n.substr(0, 2) != "--") continue;
      if (w.size() > n.size() && std::string_view(w).substr(0, n.size()) == n && w[n.size()] == '=')
        return w.substr(n.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> positionals(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    // Tested first because the branches below read w[0]; an empty word is a positional.
    if (w.empty()) {
      out.push_back(w);
    } else if (w == "--") {
      // After "--" all words are positionals, even those that start with "-".
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    } else if (w[0] == '-') {
      // Needs the whole word, so "--model=x" does not swallow the word after it. A flag outside
      // the list counts as a switch: in "-p hi" the "hi" stays a positional.
      if (is_value_flag(w)) {
        if (i + 1 >= words.size()) break;
        ++i;
      }
    } else if (is_redirection(w)) {
      // A bare operator ("2>", ">>", "2>&1") takes the next word as its target.
      if (only_operator_chars(w)) ++i;
    } else {
      out.push_back(w);
    }
  }
  return out;
}

std::string join_cwd(std::string_view base, std::string_view arg) {
  // An absolute argument replaces the base unchanged. Only the exact prefix "~/" is expanded; "~"
  // and "~user/x" are joined like ordinary names.
  if (!arg.empty() && arg[0] == '/') return std::string(arg);
  if (arg.size() >= 2 && arg.substr(0, 2) == "~/") {
    auto home = env::var("HOME");
    // With HOME unset or not valid UTF-8 the argument comes back unexpanded, not joined to the
    // base.
    if (!home || !text::valid_utf8(*home)) return std::string(arg);
    return *home + "/" + std::string(arg.substr(2));
  }
  // Also guards the back() call below, which needs a non-empty string.
  if (base.empty()) return text::utf8_lossy(arg);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += arg;
  return text::utf8_lossy(out);
}

std::string canonical(std::string_view path) {
  std::string p(path);
  // With a null buffer realpath allocates the result, so it is copied and then freed. It fails
  // when the path does not exist, and then only trailing slashes are cut.
  if (char* r = ::realpath(p.c_str(), nullptr)) {
    std::string out = text::utf8_lossy(r);
    ::free(r);
    return out;
  }
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::optional<std::string> child_name_from_env() {
  // Each failure on this way, be it no directory, an unreadable file, bad JSON or a name that is
  // empty or no string, falls through to JIV_AGENT_SELF.
  if (auto dir = env::nonempty("CLAUDE_JOB_DIR")) {
    auto text = safe_read::read_regular(std::string(*dir) + "/state.json", safe_read::kConfigCap);
    if (text) {
      if (auto doc = json_text::parse(*text); doc && doc->is_object()) {
        auto it = doc->find("name");
        if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
      }
    }
  }
  auto self = env::nonempty("JIV_AGENT_SELF");
  if (self && text::valid_utf8(*self)) return self;
  return std::nullopt;
}

}  // namespace jiv::launch_record
