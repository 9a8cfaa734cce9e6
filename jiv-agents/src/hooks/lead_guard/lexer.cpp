/*
 * Splits shell text into a flat list of words, operators and newlines, with quotes removed.
 * `lex_at_depth` starts `lex_until` on the text, which calls itself through `group` and `backtick`
 * for nested commands. Their tokens collect in a shared `Groups` list and are appended after a
 * newline, so that they read as commands of their own. An unclosed quote or substitution makes the
 * result none.
 */
#include "hooks/lead_guard/lexer.h"

namespace jiv::lead_guard {

namespace {

// The text read one character at a time with one of look-ahead. Every character
// the lexer acts on is ASCII, so the bytes of other characters pass as word bytes.
struct Stream {
  std::string_view s;
  size_t i = 0;
  bool eof() const { return i >= s.size(); }
  // Neither `peek` nor `next` checks the end, so callers must test `eof()` first.
  char peek() const { return s[i]; }
  char next() { return s[i++]; }
};

using Groups = std::vector<Tokens>;

// Declared early because `group` and this function call each other. With `stop` set it reads up to
// the `)` that closes the group, and running out of text before that is a failure.
std::optional<Tokens> lex_until(Stream& st, bool stop, Groups& groups, unsigned depth);

std::string_view base_name(std::string_view t) {
  auto slash = t.rfind('/');
  return slash == std::string_view::npos ? t : t.substr(slash + 1);
}

bool all_digits(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string join(const Tokens& toks) {
  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i) out += ' ';
    out += toks[i];
  }
  return out;
}

// Expects the opening parenthesis to be consumed already. The returned text goes into the caller's
// word, with tokens joined by single spaces: `(b  c)` becomes `(b c)`.
std::optional<std::string> group(Stream& st, Groups& groups, bool dollar, unsigned depth) {
  if (depth > kMaxGroupDepth) return std::nullopt;
  bool first_paren = !st.eof() && st.peek() == '(';
  auto toks = lex_until(st, true, groups, depth + 1);
  if (!toks) return std::nullopt;
  std::string text = "(" + join(*toks) + ")";
  // `$((...))` is arithmetic and `a=(1 2)` a word: only `$(` runs a command.
  if (dollar && !first_paren) groups.push_back(std::move(*toks));
  return text;
}

// A backslash is removed only before `$`, a backslash or a backtick. An escaped inner backtick
// thus becomes a plain one in `body`, and the next pass reads it as a nested substitution.
std::optional<std::string> backtick(Stream& st, Groups& groups, unsigned depth) {
  std::string body;
  for (;;) {
    if (st.eof()) return std::nullopt;
    char c = st.next();
    if (c == '`') break;
    if (c == '\\') {
      if (!st.eof() && (st.peek() == '$' || st.peek() == '\\' || st.peek() == '`'))
        body += st.next();
      else
        body += '\\';
      continue;
    }
    body += c;
  }
  auto toks = lex_at_depth(body, depth + 1);
  if (!toks) return std::nullopt;
  groups.push_back(std::move(*toks));
  return "`" + body + "`";
}

struct Heredoc {
  bool strip_tabs = false;
  bool shell_body = false;
};

void read_heredoc(Stream& st, const Heredoc& h, Tokens& out) {
  std::string delimiter = out.empty() ? std::string() : out.back();
  std::string body;
  bool any_line = false;
  while (!st.eof()) {
    size_t nl = st.s.find('\n', st.i);
    if (nl == std::string_view::npos) {
      st.i = st.s.size();  // an unfinished last line is no line
      break;
    }
    std::string_view line = st.s.substr(st.i, nl - st.i);
    st.i = nl + 1;
    std::string_view compared = line;
    // Tabs are dropped only for the comparison with the delimiter; the body keeps them.
    if (h.strip_tabs)
      while (!compared.empty() && compared.front() == '\t') compared.remove_prefix(1);
    if (compared == delimiter) break;
    // Lines are joined, not terminated: the body's last line ends at the
    // newline token that closes the here-document.
    if (any_line) body += '\n';
    body.append(line);
    any_line = true;
  }
  if (h.shell_body)
    if (auto toks = lex_at_depth(body, 0)) out.insert(out.end(), toks->begin(), toks->end());
  // Stands in for the newline the caller consumed without emitting a token.
  out.emplace_back("\n");
}

std::optional<Tokens> lex_until(Stream& st, bool stop, Groups& groups, unsigned depth) {
  Tokens out;
  std::string word;
  unsigned parens = 0;
  std::optional<Heredoc> pending;
  // The explicit `clear` matters, since a moved-from string has no specified content.
  auto end_word = [&] {
    if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  };
  while (!st.eof()) {
    char c = st.next();
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        end_word();
        break;
      case '\n':
      case '&':
      case ';':
      case '|': {
        end_word();
        // The body starts only after the operator's line ends, so it waits in `pending` until this
        // newline.
        if (c == '\n' && pending) {
          read_heredoc(st, *pending, out);
          pending.reset();
          break;
        }
        // A run of one character is one token, so `&&` and `||` stay whole and two newlines in a
        // row make a single token.
        std::string tok(1, c);
        while (!st.eof() && st.peek() == c) tok += st.next();
        if (c == '&' && !st.eof() && st.peek() == '>') tok += st.next();
        out.push_back(std::move(tok));
        break;
      }
      case '\'':
        for (;;) {
          if (st.eof()) return std::nullopt;
          char q = st.next();
          if (q == '\'') break;
          word += q;
        }
        break;
      case '"':
        for (;;) {
          if (st.eof()) return std::nullopt;
          char q = st.next();
          if (q == '"') break;
          // Inside double quotes a backslash escapes only these four characters; before any other
          // it stays in the word.
          if (q == '\\') {
            if (!st.eof() && (st.peek() == '"' || st.peek() == '$' || st.peek() == '\\' || st.peek() == '`'))
              word += st.next();
            else
              word += '\\';
          } else if (q == '$') {
            word += '$';
            if (!st.eof() && st.peek() == '(') {
              st.next();
              auto g = group(st, groups, true, depth);
              if (!g) return std::nullopt;
              word += *g;
            }
          } else if (q == '`') {
            auto b = backtick(st, groups, depth);
            if (!b) return std::nullopt;
            word += *b;
          } else {
            word += q;
          }
        }
        break;
      case '(':
        // At the start of a word `(` is a token and is counted, so its `)` does not end an
        // enclosing group. Within a word, as in `a=(1 2)`, the whole group joins the word.
        if (word.empty()) {
          ++parens;
          out.emplace_back("(");
        } else {
          bool dollar = word.back() == '$';
          auto g = group(st, groups, dollar, depth);
          if (!g) return std::nullopt;
          word += *g;
        }
        break;
      case ')':
        if (stop && parens == 0) {
          end_word();
          return out;
        }
        end_word();
        if (parens > 0) --parens;
        out.emplace_back(")");
        break;
      case '\\':
        word += st.eof() ? '\\' : st.next();
        break;
      case '`': {
        auto b = backtick(st, groups, depth);
        if (!b) return std::nullopt;
        word += *b;
        break;
      }
      case '<':
      case '>': {
        std::string op;
        // Digits touching `>` belong to the operator: `2>` is one token, but `a2>` gives the word
        // `a2` and then `>`.
        if (c == '>' && all_digits(word)) {
          op = std::move(word);
          word.clear();
        } else {
          end_word();
        }
        op += c;
        while (!st.eof()) {
          char n = st.peek();
          if (n != '!' && n != '&' && n != '<' && n != '>' && n != '|') break;
          op += st.next();
        }
        // `<<<` has been gathered whole by now, so it matches neither form and starts no
        // here-document.
        if (op == "<<" && !st.eof() && st.peek() == '-') op += st.next();
        if (op == "<<" || op == "<<-") {
          Heredoc h;
          h.strip_tabs = op == "<<-";
          if (!out.empty()) {
            // `b` points into the last token, so it must be used before `out` grows. `/bin/bash`
            // counts as `bash`.
            auto b = base_name(out.back());
            h.shell_body = b == "sh" || b == "zsh" || b == "bash";
          }
          pending = h;
        }
        out.push_back(std::move(op));
        break;
      }
      default:
        word += c;
    }
  }
  if (stop) return std::nullopt;
  end_word();
  return out;
}

}  // namespace

// `echo $(ls)` gives `echo`, `$(ls)`, a newline and `ls`. An inner group is stored before the one
// around it, so its tokens come first.
std::optional<Tokens> lex_at_depth(std::string_view text, unsigned depth) {
  Groups groups;
  Stream st{text};
  auto toks = lex_until(st, false, groups, depth);
  if (!toks) return std::nullopt;
  for (auto& g : groups) {
    toks->emplace_back("\n");
    toks->insert(toks->end(), g.begin(), g.end());
  }
  return toks;
}

}  // namespace jiv::lead_guard
