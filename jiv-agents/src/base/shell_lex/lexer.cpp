#include "base/shell_lex/lexer.h"

#include <cstdio>

#include "base/text/text.h"

namespace jiv::lead_guard {

namespace {

constexpr size_t kNone = std::string::npos;

// The text read one character at a time with one of look-ahead. Every character
// the lexer acts on is ASCII, so the bytes of other characters pass as word bytes.
// A run that nests too deeply fails whole, even from inside a here-document
// body whose other failures stay its own, so the flag is shared by the run.
struct Stream {
  std::string_view s;
  size_t i = 0;
  bool* too_deep;
  bool eof() const { return i >= s.size(); }
  char peek() const { return s[i]; }
  char next() { return s[i++]; }
};

using Groups = std::vector<Tokens>;

std::optional<Tokens> lex_until(Stream& st, bool stop, Groups& groups, unsigned depth);
std::optional<Tokens> lex_text(std::string_view text, unsigned depth, bool& too_deep);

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

// A here-document or here-string whose text a shell runs as its script.
bool feeds_a_shell(const Tokens& out) {
  if (out.empty()) return false;
  auto b = base_name(out.back());
  return b == "sh" || b == "zsh" || b == "bash";
}

std::optional<std::string> group(Stream& st, Groups& groups, bool dollar, unsigned depth) {
  if (depth > kMaxGroupDepth) {
    *st.too_deep = true;
    return std::nullopt;
  }
  bool first_paren = !st.eof() && st.peek() == '(';
  auto toks = lex_until(st, true, groups, depth + 1);
  if (!toks) return std::nullopt;
  std::string text = "(" + join(*toks) + ")";
  // `$((...))` is arithmetic and `a=(1 2)` a word: only `$(` runs a command.
  if (dollar && !first_paren) groups.push_back(std::move(*toks));
  return text;
}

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
  auto toks = lex_text(body, depth + 1, *st.too_deep);
  if (!toks) return std::nullopt;
  groups.push_back(std::move(*toks));
  return "`" + body + "`";
}

// The inside of double quotes after the opening one, or (`to_end`) an unquoted
// here-document body read to its end. The shell runs `$(...)` and backquoted
// commands in both, and a backslash escapes only `$`, a backquote, itself, the
// newline it joins away and, between quotes, the quote. False when the closing
// quote or a substitution's end is missing.
bool expanding(Stream& st, Groups& groups, unsigned depth, std::string& word, bool to_end) {
  for (;;) {
    if (st.eof()) return to_end;
    char q = st.next();
    if (q == '"' && !to_end) return true;
    if (q == '\\') {
      if (!st.eof() && st.peek() == '\n') {
        st.next();
      } else if (!st.eof() &&
                 ((st.peek() == '"' && !to_end) || st.peek() == '$' || st.peek() == '\\' || st.peek() == '`')) {
        word += st.next();
      } else {
        word += '\\';
      }
    } else if (q == '$') {
      word += '$';
      if (!st.eof() && st.peek() == '(') {
        st.next();
        auto g = group(st, groups, true, depth);
        if (!g) return false;
        word += *g;
      }
    } else if (q == '`') {
      auto b = backtick(st, groups, depth);
      if (!b) return false;
      word += *b;
    } else {
      word += q;
    }
  }
}

int digit_value(char c, int base) {
  int v = c >= '0' && c <= '9'   ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                 : 99;
  return v < base ? v : -1;
}

// Up to `most` digits of `base` from the stream; none when the first is no such digit.
std::optional<uint32_t> number(Stream& st, int base, int most) {
  std::optional<uint32_t> v;
  for (int n = 0; n < most && !st.eof() && digit_value(st.peek(), base) >= 0; ++n)
    v = v.value_or(0) * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit_value(st.next(), base));
  return v;
}

// The inside of `$'...'` after the opening quote, its escapes decoded as the
// shell decodes them; false when the input ends before the closing quote. A NUL
// ends the text: the shell drops what follows it up to the quote.
bool ansi_c(Stream& st, std::string& word) {
  bool cut = false;
  auto put = [&](std::string_view s) {
    if (!cut) word += s;
  };
  auto put_byte = [&](uint32_t v) {
    if ((v & 0xFF) == 0) cut = true;
    put(std::string(1, static_cast<char>(v & 0xFF)));
  };
  for (;;) {
    if (st.eof()) return false;
    char c = st.next();
    if (c == '\'') return true;
    if (c != '\\') {
      put(std::string_view(&c, 1));
      continue;
    }
    if (st.eof()) return false;
    char e = st.next();
    switch (e) {
      case 'a':
        put_byte(0x07);
        break;
      case 'b':
        put_byte(0x08);
        break;
      case 'e':
      case 'E':
        put_byte(0x1B);
        break;
      case 'f':
        put_byte(0x0C);
        break;
      case 'n':
        put_byte(0x0A);
        break;
      case 'r':
        put_byte(0x0D);
        break;
      case 't':
        put_byte(0x09);
        break;
      case 'v':
        put_byte(0x0B);
        break;
      case 'c':
        if (st.eof() || st.peek() == '\'')
          put("\\c");
        else if (char x = st.next(); x == '?')
          put_byte(0x7F);
        else
          put_byte(static_cast<unsigned char>(x) & 0x1F);
        break;
      case 'x':
        if (auto v = number(st, 16, 2))
          put_byte(*v);
        else
          put("\\x");
        break;
      case 'u':
      case 'U':
        if (auto v = number(st, 16, e == 'u' ? 4 : 8)) {
          if (*v == 0) cut = true;
          std::string ch;
          text::append_utf8(ch, *v);
          put(ch);
        } else {
          put(e == 'u' ? "\\u" : "\\U");
        }
        break;
      default:
        if (e >= '0' && e <= '7') {
          --st.i;
          put_byte(*number(st, 8, 3));
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          put(std::string_view(&e, 1));
        } else {
          put("\\");
          put(std::string_view(&e, 1));
        }
    }
  }
}

struct Heredoc {
  bool strip_tabs = false;
  bool shell_body = false;
  bool quoted = false;                   ///< a quoted delimiter: the body is taken as it stands
  std::optional<std::string> delimiter;  ///< the word after the operator, once it has ended
};

// Who takes the next word: the last pending here-document as its delimiter, or
// a here-string (one fed to a shell is lexed as a script).
enum class Claim { none, delimiter, string, shell_string };

// The bodies of the here-documents opened on the line just ended, in order,
// after the newline token that ends the line: a body fed to a shell is a script
// of commands, each body's tokens closed by a newline token of its own. False
// when such a body would nest too deeply.
bool read_heredocs(Stream& st, std::vector<Heredoc>& docs, Groups& groups, unsigned depth, Tokens& out) {
  out.emplace_back("\n", true);
  for (const auto& h : docs) {
    std::string delimiter = h.delimiter.value_or("");
    std::string body;
    bool any_line = false;
    while (!st.eof()) {
      // The shell reads a last line without its newline as a line of the body.
      size_t nl = st.s.find('\n', st.i);
      size_t end = nl == std::string_view::npos ? st.s.size() : nl;
      std::string_view line = st.s.substr(st.i, end - st.i);
      st.i = end == st.s.size() ? end : end + 1;
      std::string_view compared = line;
      if (h.strip_tabs)
        while (!compared.empty() && compared.front() == '\t') compared.remove_prefix(1);
      if (compared == delimiter) break;
      if (any_line) body += '\n';
      body.append(line);
      any_line = true;
    }
    if (h.shell_body) {
      // Each body fed to a shell is one level deeper, so a chain of them is
      // bounded like nested groups rather than by the stack.
      if (depth >= kMaxGroupDepth) {
        *st.too_deep = true;
        return false;
      }
      if (auto toks = lex_text(body, depth + 1, *st.too_deep); toks && !toks->empty()) {
        out.insert(out.end(), toks->begin(), toks->end());
        out.emplace_back("\n", true);
      }
    } else if (!h.quoted) {
      // The shell runs the substitutions of an unquoted body; one left open runs nothing.
      Stream b{body, 0, st.too_deep};
      std::string expanded;
      (void)expanding(b, groups, depth, expanded, true);
    }
    if (*st.too_deep) return false;
  }
  docs.clear();
  return true;
}

std::optional<Tokens> lex_until(Stream& st, bool stop, Groups& groups, unsigned depth) {
  Tokens out;
  std::string word;
  bool quoted = false;        // the current word holds quoting, so it exists even when empty
  size_t dollar_end = kNone;  // the word's size right after an unquoted `$` that may open `$'` or `$"`
  bool& too_deep = *st.too_deep;
  unsigned parens = 0;
  std::vector<Heredoc> docs;
  Claim claim = Claim::none;
  auto end_word = [&] {
    if (!word.empty() || quoted) {
      if (claim == Claim::delimiter && !docs.empty()) {
        docs.back().delimiter = word;
        docs.back().quoted = quoted;
      } else if (claim == Claim::shell_string) {
        if (depth >= kMaxGroupDepth)
          too_deep = true;
        else if (auto toks = lex_text(word, depth + 1, too_deep))
          groups.push_back(std::move(*toks));
      }
      claim = Claim::none;
    }
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
    quoted = false;
    dollar_end = kNone;
  };
  while (!st.eof()) {
    if (too_deep) return std::nullopt;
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
        if (c == '\n' && !docs.empty()) {
          if (!read_heredocs(st, docs, groups, depth, out)) return std::nullopt;
          break;
        }
        std::string tok(1, c);
        // To the shell a run of newlines ends one command, as one newline does.
        while (!st.eof() && st.peek() == c) {
          st.next();
          if (c != '\n') tok += c;
        }
        if (c == '&' && !st.eof() && st.peek() == '>') tok += st.next();
        if (c != '\n' || out.empty() || !is_op(out.back(), "\n")) out.emplace_back(std::move(tok), true);
        break;
      }
      case '#':
        // A comment starts only where a word would; it runs to the newline.
        if (word.empty() && !quoted) {
          while (!st.eof() && st.peek() != '\n') st.next();
        } else {
          word += c;
        }
        break;
      case '\'': {
        bool ansi = dollar_end == word.size();
        if (ansi) word.pop_back();
        dollar_end = kNone;
        quoted = true;
        if (ansi) {
          if (!ansi_c(st, word)) return std::nullopt;
          break;
        }
        for (;;) {
          if (st.eof()) return std::nullopt;
          char q = st.next();
          if (q == '\'') break;
          word += q;
        }
        break;
      }
      case '"':
        // `$"..."` is the translated form of a double-quoted word: the same text here.
        if (dollar_end == word.size()) word.pop_back();
        dollar_end = kNone;
        quoted = true;
        if (!expanding(st, groups, depth, word, false)) return std::nullopt;
        break;
      case '(':
        if (word.empty()) {
          ++parens;
          out.emplace_back("(", true);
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
          if (too_deep) return std::nullopt;
          return out;
        }
        end_word();
        if (parens > 0) --parens;
        out.emplace_back(")", true);
        break;
      case '\\':
        if (st.eof()) {
          word += '\\';
        } else if (st.peek() == '\n') {
          st.next();  // a line continued: neither character is part of the command
        } else {
          word += st.next();
          quoted = true;
        }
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
        // Only unquoted digits name a descriptor: `'2'>f` sends the word 2 to f.
        if (c == '>' && all_digits(word) && !quoted) {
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
        if (op == "<<" && !st.eof() && st.peek() == '-') op += st.next();
        if (op == "<<" || op == "<<-") {
          Heredoc h;
          h.strip_tabs = op == "<<-";
          h.shell_body = feeds_a_shell(out);
          docs.push_back(h);
          claim = Claim::delimiter;
        } else if (op == "<<<") {
          claim = feeds_a_shell(out) ? Claim::shell_string : Claim::string;
        }
        out.emplace_back(std::move(op), true);
        break;
      }
      case '$':
        // In `$$` the second `$` belongs to the first, so `$$'x'` opens no `$'`.
        dollar_end = dollar_end == word.size() ? kNone : word.size() + 1;
        word += c;
        break;
      default:
        word += c;
    }
  }
  if (stop) return std::nullopt;
  end_word();
  if (too_deep) return std::nullopt;
  return out;
}

std::optional<Tokens> lex_text(std::string_view text, unsigned depth, bool& too_deep) {
  Groups groups;
  Stream st{text, 0, &too_deep};
  auto toks = lex_until(st, false, groups, depth);
  if (!toks) return std::nullopt;
  for (auto& g : groups) {
    toks->emplace_back("\n", true);
    toks->insert(toks->end(), g.begin(), g.end());
  }
  return toks;
}

}  // namespace

std::optional<Tokens> lex_at_depth(std::string_view text, unsigned depth) {
  bool too_deep = false;
  return lex_text(text, depth, too_deep);
}

bool ends_command(const Token& t) {
  return t.op && (t == "&&" || t == "||" || t == ";;" || t == ";" || t == "&" || t == "\n");
}

bool say_if_unreadable(std::string_view guard, std::string_view command) {
  if (lex_at_depth(command, 0)) return false;
  std::string line = std::string(guard) + ": " + std::string(kUnreadable) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return true;
}

}  // namespace jiv::lead_guard
