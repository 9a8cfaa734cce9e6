/*
 * Turns a search string into a tree of predicates and applies that tree to rows of named fields.
 * Text is cut into tokens, each token becomes a term holding one or more predicates, and terms are
 * gathered into groups: every group must be satisfied, one term satisfies a group, and one
 * predicate makes a term hit. The clock value given to parse is kept in the result, so relative
 * dates and ages are measured from the same moment. The same tree can be reduced to plain filters
 * for a feed reader. A separate table maps titles, details and event kinds to area names.
 */
#include "board/search_query/search_query.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>

#include "base/json_text/json_text.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"

namespace jiv::search_query {
namespace {

using Error = std::string;

// The size check keeps a lone quote character from counting as both the opening and the closing
// one.
bool has_quotes_around(std::string_view s) { return s.size() > 1 && s.front() == '"' && s.back() == '"'; }

// The result is a view into s, so s must outlive it. Through stripped the caller learns whether a
// pair was removed, which parse uses to choose whole-value over prefix matching.
std::string_view unquoted(std::string_view s, bool* stripped = nullptr) {
  const bool q = has_quotes_around(s);
  if (stripped) *stripped = q;
  return q ? s.substr(1, s.size() - 2) : s;
}

std::string lower(std::string_view s) { return text::unicode_lower(s); }

// Reads the query into words and '|' tokens; fails only on an open quote.
Result<std::vector<Tok>, Error> tokenize(std::string_view q) {
  std::vector<Tok> out;
  Tok cur;
  bool started = false;
  bool quoted = false;
  // Runs of spaces push nothing, because only a started word is kept. An empty pair of quotes does
  // start a word, so it survives as a token.
  auto finish = [&] {
    if (started) out.push_back(std::move(cur));
    cur = Tok{};
    started = false;
  };
  for (size_t i = 0; i < q.size();) {
    const auto cp = text::decode_lenient(q, i);
    const std::string_view piece = q.substr(i, cp.len);
    i += cp.len;
    if (cp.valid && cp.cp == U'"') {
      quoted = !quoted;
      // The quote characters stay in the token: key_colon, split_pieces and bare_pred rely on them
      // to tell quoted text from bare text.
      cur.text += piece;
      started = true;
      continue;
    }
    if (quoted) {
      cur.text += piece;
      continue;
    }
    if (cp.valid && text::is_unicode_space(cp.cp)) {
      finish();
    } else if (cp.valid && cp.cp == U'|') {
      // The word in progress is closed first, so a|b without spaces still gives three tokens.
      finish();
      out.push_back(Tok{Tok::Type::Or, {}, false});
    } else if (cp.valid && cp.cp == U'-' && cur.text.empty()) {
      // A dash negates only while the word is still empty, so ab-12cd keeps its dash. Further
      // leading dashes are swallowed the same way: --x is negated once, not twice.
      cur.negated = true;
      started = true;
    } else {
      cur.text += piece;
      started = true;
    }
  }
  // Checked before the last word is pushed, since an open quote would have swallowed the rest of
  // the query into it.
  if (quoted) return Err(Error("unterminated quote"));
  finish();
  return out;
}

// Where the key ends: the first colon outside double quotes.
size_t key_colon(std::string_view w) {
  bool quoted = false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '"') quoted = !quoted;
    else if (w[i] == ':' && !quoted) return i;
  }
  return std::string_view::npos;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto cp = text::decode_lenient(s, i);
    // An undecodable byte maps to a value above 0x10FFFF, the highest code point, so it equals the
    // same bad byte but no real character.
    out.push_back(cp.valid ? cp.cp : char32_t(0x110000 + static_cast<unsigned char>(s[i])));
    i += cp.len;
  }
  return out;
}

// Edit distance kept in a single row: after step i, row[j] is the cost of turning the first i code
// points of a into the first j of b. diag saves the previous row's value at j - 1 before it is
// overwritten. For "stat" against "status" the result is 2.
size_t levenshtein(const std::vector<char32_t>& a, std::string_view name) {
  const auto b = code_points(name);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The lookup is case-sensitive, but the suggestion compares the typed key in
// lower case: every name is lower case, and "S:" should point at "s:", not at
// whichever one-letter name comes first.
std::string_view nearest_name(std::string_view key) {
  const auto typed = code_points(lower(key));
  std::string_view best;
  size_t best_d = SIZE_MAX;
  for (const auto& k : kKeys) {
    for (auto name : {k.name, k.alias}) {
      if (name.empty()) continue;
      const size_t d = levenshtein(typed, name);
      // The strict comparison lets the earlier table entry win a tie, and a name win over its own
      // alias.
      if (d < best_d) best_d = d, best = name;
    }
  }
  return best;
}

// Matches the full name or the alias, case included. The null result for an unknown key is what
// makes parse report an error with a suggestion.
const KeyDef* find_key(std::string_view key) {
  for (const auto& k : kKeys)
    if (k.name == key || (!k.alias.empty() && k.alias == key)) return &k;
  return nullptr;
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

// One to eight characters before the first dash, starting with a letter, then four to eight
// lower-case hex digits. ab-12cd fits; ab-12 has too short a tail, and AB-12cd fails on its
// capitals and is searched as an ordinary word.
bool node_id_shaped(std::string_view w) {
  const size_t dash = w.find('-');
  if (dash == std::string_view::npos || dash < 1 || dash > 8) return false;
  if (w[0] < 'a' || w[0] > 'z') return false;
  for (size_t i = 1; i < dash; ++i)
    if (!is_lower_alnum(w[i])) return false;
  const auto tail = w.substr(dash + 1);
  if (tail.size() < 4 || tail.size() > 8) return false;
  for (char c : tail)
    if (!is_lower_hex(c)) return false;
  return true;
}

// True for an empty string, so callers must check the length themselves.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// Accepts either eight or more hex digits in a row, such as 01a0f916, or five dashed hex parts of
// 8, 4, 4, 4 and 12 digits. A plain word like deadbeef fits too, which is why a session predicate
// can fall back to fuzzy search.
bool session_id_shaped(std::string_view w) {
  if (w.size() >= 8 && all_hex(w)) return true;
  static constexpr size_t kParts[] = {8, 4, 4, 4, 12};
  size_t at = 0;
  for (size_t p = 0; p < 5; ++p) {
    const size_t end = p < 4 ? w.find('-', at) : w.size();
    if (end == std::string_view::npos) return false;
    const auto part = w.substr(at, end - at);
    if (part.size() != kParts[p] || !all_hex(part)) return false;
    at = end + 1;
  }
  return true;
}

// Quotes are tested first, so a quoted id is looked up as plain text and not as an id. The node id
// needs no lowering, because its shape admits no capitals.
Pred bare_pred(std::string_view w) {
  if (!w.empty() && w.front() == '"') return BarePred{lower(unquoted(w)), true};
  if (node_id_shaped(w)) return NodeIdPred{std::string(w)};
  if (session_id_shaped(w)) return SessionIdPred{lower(w)};
  return BarePred{lower(w), false};
}

// Splits at commas outside quotes and drops empty pieces: ready,,idea, gives two pieces, and a
// lone comma gives none, which parse rejects. The pieces are views into v.
std::vector<std::string_view> split_pieces(std::string_view v) {
  std::vector<std::string_view> out;
  bool quoted = false;
  size_t start = 0;
  // Runs one step past the end so that the last piece is flushed by the same branch as the others.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] == '"') quoted = !quoted;
    if (i == v.size() || (v[i] == ',' && !quoted)) {
      if (i > start) out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The whole text must be a number: 5x gives nothing, as does a value out of range for a double.
std::optional<double> read_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // std::from_chars refuses a leading plus, so it is removed by hand; the second check then stops
  // +-3 from being read as -3.
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Clamps to the nearest end of the range instead of overflowing, which would be undefined
// behaviour for signed integers. The sign of b tells which end was passed.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Builds an inclusive range in epoch seconds, where a missing side is open. Strict operators are
// therefore shifted by one second: <2026-10-01 gives hi = 1790812799, one less than that day's
// midnight. An unreadable part is quoted in the error together with the key.
Result<DatePred, Error> date_pred(std::string_view key, std::string_view piece, int64_t now) {
  auto bad = [&](std::string_view part) { return Err(Error("bad date for '" + std::string(key) + ":': '" + std::string(part) + "'")); };
  auto b = [&](std::string_view x) { return date_bound(x, now); };
  DatePred p{std::string(key), std::nullopt, std::nullopt};
  struct Op {
    std::string_view op;
    bool lower;
    int64_t shift;
  };
  // The first matching prefix wins, so the two-character operators must come first; otherwise >=
  // would be taken as > and leave "=..." to be read as a date.
  static constexpr Op kOps[] = {{">=", true, 0}, {"<=", false, 0}, {"<", false, -1}, {">", true, 1}};
  for (const auto& op : kOps) {
    if (!piece.starts_with(op.op)) continue;
    const auto x = piece.substr(op.op.size());
    if (x.find("..") != std::string_view::npos) return bad(x);
    const auto v = b(x);
    if (!v) return bad(x);
    (op.lower ? p.lo : p.hi) = sat_add(*v, op.shift);
    return p;
  }
  const bool eq = piece.starts_with('=');
  const auto rest = eq ? piece.substr(1) : piece;
  if (const size_t dots = rest.find(".."); dots != std::string_view::npos) {
    if (eq) return bad(rest);
    const auto lo_text = rest.substr(0, dots);
    const auto hi_text = rest.substr(dots + 2);
    const auto lo = b(lo_text);
    if (!lo) return bad(lo_text);
    const auto hi = b(hi_text);
    if (!hi) return bad(hi_text);
    p.lo = *lo;
    // A calendar day as upper end runs to its last second, 86399 after midnight, while a relative
    // value is already an exact moment and is not widened.
    p.hi = hi_text.starts_with('-') ? *hi : sat_add(*hi, 86399);
    return p;
  }
  const auto v = b(rest);
  if (!v) return bad(rest);
  p.lo = *v;
  // A bare day covers itself: 2026-10-01 gives 1790812800 to 1790899199. A bare relative value
  // such as -7d leaves hi open and so means "since then"; with = in front, both ends are the same
  // second.
  if (!rest.starts_with('-')) p.hi = sat_add(*v, 86399);
  else if (eq) p.hi = *v;
  return p;
}

// Takes ASCII digits only, with a length from min to max. Callers ask for four at most, so v
// cannot overflow.
std::optional<unsigned> digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  return v;
}

// Midnight UTC of a year-month-day text, in epoch seconds. Month and day may have one digit, so
// 2026-9-1 is read. A further dash or any trailing text lands in the day part and is refused by
// digits().
std::optional<int64_t> calendar_day(std::string_view s) {
  const size_t d1 = s.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = s.find('-', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto y = digits(s.substr(0, d1), 1, 4);
  const auto m = digits(s.substr(d1 + 1, d2 - d1 - 1), 1, 2);
  const auto d = digits(s.substr(d2 + 1), 1, 2);
  // The month must be checked before it indexes kDays below.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  const unsigned last = kDays[*m - 1] + (*m == 2 && leap ? 1 : 0);
  if (*d > last) return std::nullopt;
  return time_text::days_from_civil(*y, *m, *d) * 86400;
}

}  // namespace

// These words are part of the keys_json output, so renaming one changes what its readers receive.
std::string_view kind_word(Kind kind) {
  switch (kind) {
    case Kind::Value: return "value";
    case Kind::Text: return "text";
    case Kind::Date: return "date";
    case Kind::Number: return "number";
    case Kind::Age: return "age";
    case Kind::Flag: return "flag";
    case Kind::Sort: return "sort";
  }
  return "value";
}

// A leading dash selects a count of hours, days or weeks before now; everything else must be a
// calendar day. With now at 1790812800, both -7d and -1w give 1790208000.
std::optional<int64_t> date_bound(std::string_view value, int64_t now) {
  if (value.empty() || value[0] != '-') return calendar_day(value);
  if (value.size() < 3) return std::nullopt;
  int64_t unit = 0;
  switch (value.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'w': unit = 604800; break;
    default: return std::nullopt;
  }
  auto count_text = value.substr(1, value.size() - 2);
  // std::from_chars does not take a plus sign, so -+7d needs it removed to be read like -7d.
  if (count_text.starts_with('+')) count_text.remove_prefix(1);
  if (count_text.empty() || !(count_text[0] == '-' || (count_text[0] >= '0' && count_text[0] <= '9')))
    return std::nullopt;
  int64_t count = 0;
  const auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc() || end != count_text.data() + count_text.size()) return std::nullopt;
  // Zero and negative counts, as in -0d or --3d, collapse to now, so a relative date does not
  // reach into the future.
  if (count < 1) return now;
  // The product can exceed 64 bits for a huge count, so it is computed in 128 and clamped at the
  // low end.
  const __int128 r = static_cast<__int128>(now) - static_cast<__int128>(count) * unit;
  return r < INT64_MIN ? INT64_MIN : static_cast<int64_t>(r);
}

// Without an operator the test is equality. A range is stored as Ge plus an upper limit, both ends
// inclusive: 2..5 becomes Ge, bound 2, upper 5. The parts come from read_float, so fractions and
// signs are allowed.
Result<NumPred, std::string> num_pred(std::string_view key, std::string_view value) {
  auto bad = [&](std::string_view part) {
    return Err(Error("bad number for '" + std::string(key) + ":': '" + std::string(part) + "'"));
  };
  NumPred p{std::string(key), Cmp::Eq, 0, std::nullopt};
  bool has_op = true;
  if (value.size() >= 2 && value.starts_with(">=")) p.op = Cmp::Ge, value.remove_prefix(2);
  else if (value.size() >= 2 && value.starts_with("<=")) p.op = Cmp::Le, value.remove_prefix(2);
  else if (value.starts_with('<')) p.op = Cmp::Lt, value.remove_prefix(1);
  else if (value.starts_with('=')) p.op = Cmp::Eq, value.remove_prefix(1);
  else if (value.starts_with('>')) p.op = Cmp::Gt, value.remove_prefix(1);
  else has_op = false;
  if (const size_t dots = value.find(".."); dots != std::string_view::npos) {
    // An operator and a range exclude each other: >2..5 is an error.
    if (has_op) return bad(value);
    const auto lo_text = value.substr(0, dots);
    const auto hi_text = value.substr(dots + 2);
    const auto lo = read_float(lo_text);
    if (!lo) return bad(lo_text);
    const auto hi = read_float(hi_text);
    if (!hi) return bad(hi_text);
    p.op = Cmp::Ge;
    p.bound = *lo;
    p.upper = *hi;
    return p;
  }
  const auto v = read_float(value);
  if (!v) return bad(value);
  p.bound = *v;
  return p;
}

// The '|' binds tighter than the space: a b | c gives the groups [a] and [b, c], so a must hit
// along with b or c. The first error ends parsing and no partial result is returned.
Result<Parsed, std::string> parse(std::string_view query, bool for_events, int64_t now) {
  JIV_ASSIGN_OR_RETURN(auto toks, tokenize(query));
  Parsed out;
  out.now = now;
  bool pending_or = false;
  for (const auto& tok : toks) {
    if (tok.type == Tok::Type::Or) {
      // Refuses a '|' with no term group before it and two in a row. This also guarantees that
      // groups.back() exists when the next term is joined below.
      if (out.groups.empty() || pending_or) return Err(Error("stray '|'"));
      pending_or = true;
      continue;
    }
    Term term;
    term.negated = tok.negated;
    const std::string_view w = tok.text;
    const size_t colon = key_colon(w);
    // Words without a key, with a leading colon, or with the colon inside quotes are searched as
    // text.
    if (colon == std::string_view::npos || colon == 0) {
      term.preds.push_back(bare_pred(w));
    } else {
      const auto key = w.substr(0, colon);
      const auto value = w.substr(colon + 1);
      const KeyDef* def = find_key(key);
      if (!def)
        return Err(Error("unknown key '" + std::string(key) + ":'; did you mean '" +
                         std::string(nearest_name(key)) + ":'?"));
      // A known key can still be wrong for the kind of row being searched. The message shows both
      // the typed form and the full name, since the user may have typed an alias.
      if (!(for_events ? def->event : def->node))
        return Err(Error("'" + std::string(key) + ":' (" + std::string(def->name) + ") does not apply to " +
                         (for_events ? "feed events" : "nodes")));
      // Predicates carry the full name even when the alias was typed, because row fields and the
      // pushdown filter list are matched against it.
      const std::string canonical(def->name);
      if (def->kind == Kind::Sort) {
        std::string_view name = unquoted(value);
        // Keeps the name as typed for the error message, since a -desc suffix is cut off below.
        const std::string shown(name);
        bool desc = false;
        if (name.size() > 4 && name.ends_with("-desc")) desc = true, name.remove_suffix(5);
        const SortDef* found = nullptr;
        for (const auto& s : kSorts)
          if (s.name == name) found = &s;
        if (!found)
          return Err(Error("unknown sort '" + shown +
                           "'; known: created, updated, votes, priority, id, title, status, size, lead"));
        // A leading '-' marks descending order. A sort adds no group and so filters nothing; a
        // later sort replaces an earlier one.
        out.sort = (desc ? "-" : "") + std::string(found->field);
        continue;
      }
      const auto pieces = split_pieces(value);
      if (pieces.empty()) return Err(Error("'" + canonical + ":' needs a value"));
      // Each piece adds one predicate to the same term, and a hit on one is enough. The negation
      // sits on the term, so -s:ready,idea drops rows with either status.
      for (const auto piece : pieces) {
        switch (def->kind) {
          case Kind::Value: {
            bool exact = false;
            std::string v = lower(unquoted(piece, &exact));
            // Same folding as normalised() applies to row values; the two must stay in step.
            // s:in_r becomes "in r", which is a prefix of "in review".
            for (auto& c : v)
              if (c == '_') c = ' ';
            term.preds.push_back(ValuePred{canonical, std::move(v), exact});
            break;
          }
          case Kind::Text: term.preds.push_back(TextPred{canonical, lower(unquoted(piece))}); break;
          case Kind::Flag: term.preds.push_back(FlagPred{canonical, lower(unquoted(piece))}); break;
          case Kind::Date: {
            JIV_ASSIGN_OR_RETURN(auto d, date_pred(canonical, piece, now));
            term.preds.push_back(std::move(d));
            break;
          }
          case Kind::Number: {
            JIV_ASSIGN_OR_RETURN(auto n, num_pred(canonical, piece));
            term.preds.push_back(std::move(n));
            break;
          }
          case Kind::Age: {
            // Ages share the number syntax, and the fixed "age" only names the key in error
            // messages.
            JIV_ASSIGN_OR_RETURN(auto n, num_pred("age", piece));
            term.preds.push_back(AgePred{n.op, n.bound, n.upper});
            break;
          }
          case Kind::Sort: break;
        }
      }
    }
    if (pending_or) {
      out.groups.back().push_back(std::move(term));
      pending_or = false;
    } else {
      out.groups.push_back({std::move(term)});
    }
  }
  // A '|' at the end of the query never found its right-hand term.
  if (pending_or) return Err(Error("stray '|'"));
  return out;
}

// Walks kKeys, so a new key appears here without further edits if it applies to the chosen kind of
// row. Each line shows the alias when there is one, then an example value, then the full name, as
// in "s:ready status".
std::string help_text(bool for_events) {
  std::string out =
      "search grammar\n"
      "  space AND, comma OR inside one key, | OR across terms, -term NOT\n"
      "  s:in prefix, \"quoted\" exact, created:>=2026-09-20, a..b range\n"
      "  -7d relative from now, bare words fuzzy, unknown keys error\n"
      "keys:\n";
  for (const auto& k : kKeys) {
    if (!(for_events ? k.event : k.node)) continue;
    if (k.kind == Kind::Sort) {
      out += "  sort:created-desc\n";
      continue;
    }
    std::string_view example;
    switch (k.kind) {
      case Kind::Value: example = "ready"; break;
      case Kind::Text: example = "word"; break;
      case Kind::Date: example = ">=2026-09-20"; break;
      case Kind::Number: example = ">3"; break;
      case Kind::Age: example = ">7"; break;
      case Kind::Flag: example = "open"; break;
      case Kind::Sort: break;
    }
    out += "  ";
    out += k.alias.empty() ? k.name : k.alias;
    out += ":";
    out += example;
    out += " ";
    out += k.name;
    out += "\n";
  }
  out += "examples:\n";
  if (for_events)
    out += "  a:rowan k:question\n  m:glm k:node_shipped ts:>=2026-10-01\n  ar:mail l:successor -k:day_boundary\n";
  else
    out += "  h:codex is:open -t:epic\n  in:x-aaaa s:ready,idea sort:priority\n  created:>=2026-09-20 sid:01a0f916\n";
  return out;
}

// Describes the key and sort tables as compact JSON. In each key's names the full name comes first
// and the alias follows only if it exists; each sort is a pair of the name users type and the
// field it sorts on.
std::string keys_json() {
  using json_text::Json;
  Json keys = Json::array();
  for (const auto& k : kKeys) {
    Json names = Json::array({std::string(k.name)});
    if (!k.alias.empty()) names.push_back(std::string(k.alias));
    Json row = Json::object();
    row["names"] = std::move(names);
    row["kind"] = std::string(kind_word(k.kind));
    row["node"] = k.node;
    row["event"] = k.event;
    keys.push_back(std::move(row));
  }
  Json sorts = Json::array();
  for (const auto& s : kSorts) sorts.push_back(Json::array({std::string(s.name), std::string(s.field)}));
  Json out = Json::object();
  out["keys"] = std::move(keys);
  out["sort"] = std::move(sorts);
  return json_text::compact_dumps(out);
}

// A system clock set before 1970 yields 0 instead of a negative time.
int64_t now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

}  // namespace jiv::search_query

namespace jiv::search_query {
namespace {

// The three lists are matched differently: kinds and words must be equal as a whole, while a path
// is a fragment found anywhere inside a word that contains a slash. Words and paths are compared
// with lowered text, so they must be written in lower case.
struct Area {
  std::string_view name;
  std::vector<std::string_view> kinds;
  std::vector<std::string_view> words;
  std::vector<std::string_view> paths;
};

// Built once, on the first call. The order of entries is also the order of names in the results.
const std::vector<Area>& area_table() {
  static const std::vector<Area> kAreas = {
      {"mux",
       {},
       {"mux", "sideline", "pane", "portal", "tui"},
       {"jiv-agents/src/mux/client", "jiv-agents/src/mux/server", "jiv-agents/src/mux/tree"}},
      {"backlog",
       {"node_created", "node_started", "node_ended", "decision_recorded"},
       {"backlog", "board", "kanban", "triage", "groom", "epic"},
       {"backlog", "cli/src/jiv/graph"}},
      {"ship", {"node_shipped", "pr_merged"}, {"ship", "pr", "merge", "review"}, {"skills/ship", "skills/review"}},
      {"ci", {"ci_red", "ci_green"}, {"ci", "workflow", "flaky"}, {".github/workflows", "scripts/ci"}},
      {"agents",
       {"session_spawned", "session_reaped", "role_granted", "role_vacated", "worker_died", "worker_stalled",
        "help_emitted", "spawn_refused"},
       {"agent", "agents", "spawn", "worker", "session", "reap", "role", "lead", "harness"},
       {"agents/", "spawn"}},
      {"fleet",
       {"update_started", "update_finished", "daemon_restarted"},
       {"fleet", "daemon", "update", "watchdog", "footprint"},
       {"daemon", "fleet"}},
      {"mail",
       {"question_asked", "question_closed", "mail_to_user"},
       {"mail", "inbox", "question", "notify"},
       {"mail", "inbox"}},
  };
  return kAreas;
}

// Null means the field is absent, which AgePred tells apart from a field that is present but
// unreadable. The pointer refers into row and lives no longer than it.
const std::vector<std::string>* values_of(const Row& row, std::string_view key) {
  const auto it = row.find(key);
  return it == row.end() ? nullptr : &it->second;
}

std::string normalised(std::string_view v) {
  std::string out = lower(v);
  for (auto& c : out)
    if (c == '_') c = ' ';
  return out;
}

// The upper limit is set only for ranges, where it adds an inclusive second test to Ge.
bool compare(Cmp op, double v, double bound, const std::optional<double>& upper) {
  bool ok = false;
  switch (op) {
    case Cmp::Gt: ok = v > bound; break;
    case Cmp::Ge: ok = v >= bound; break;
    case Cmp::Lt: ok = v < bound; break;
    case Cmp::Le: ok = v <= bound; break;
    case Cmp::Eq: ok = v == bound; break;
  }
  return ok && (!upper || v <= *upper);
}

// Tests one predicate against one row, ignoring negation, which keeps() applies afterwards. A
// field with several values hits as soon as one of them does, and an absent field is a miss.
bool pred_hits(const Pred& pred, const Row& row, int64_t now) {
  return std::visit(
      [&](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, BarePred>) {
          return bare_hit(row, p.word, p.exact);
        } else if constexpr (std::is_same_v<T, SessionIdPred>) {
          // A session that starts with the prefix settles it; otherwise the word is tried as fuzzy
          // text, because an ordinary word may happen to be all hex digits.
          if (const auto* vs = values_of(row, "session"))
            for (const auto& v : *vs)
              if (lower(v).starts_with(p.prefix)) return true;
          return bare_hit(row, p.prefix, false);
        } else if constexpr (std::is_same_v<T, NodeIdPred>) {
          if (const auto* vs = values_of(row, "id"))
            for (const auto& v : *vs)
              if (normalised(v) == p.id) return true;
          return false;
        } else if constexpr (std::is_same_v<T, AgePred>) {
          const auto* vs = values_of(row, "created");
          // Only an absent created falls back to ts. A created value that cannot be read is
          // skipped below and leaves the predicate a miss.
          if (!vs) vs = values_of(row, "ts");
          if (!vs) return false;
          for (const auto& v : *vs) {
            const auto t = stamp_epoch(v);
            if (!t) continue;
            // Age in fractional days, with future stamps counted as 0. With now at 2026-10-01, a
            // row created on 2026-09-20 is 11 days old and passes age:>7.
            const double age = static_cast<double>(std::max<int64_t>(sat_add(now, -*t), 0)) / 86400.0;
            if (compare(p.op, age, p.bound, p.upper)) return true;
          }
          return false;
        } else {
          const auto* vs = values_of(row, p.key);
          if (!vs) return false;
          for (const auto& v : *vs) {
            if constexpr (std::is_same_v<T, ValuePred>) {
              const auto n = normalised(v);
              if (p.exact ? n == p.value : n.starts_with(p.value)) return true;
            } else if constexpr (std::is_same_v<T, TextPred>) {
              if (lower(v).find(p.value) != std::string::npos) return true;
            } else if constexpr (std::is_same_v<T, FlagPred>) {
              // Only the query side was lowered, so a row value of "Open" does not match is:open.
              if (v == p.value) return true;
            } else if constexpr (std::is_same_v<T, DatePred>) {
              const auto t = stamp_epoch(v);
              // Both ends are inclusive and an open side always passes. An unreadable stamp is
              // skipped, leaving the next value its chance.
              if (t && (!p.lo || *p.lo <= *t) && (!p.hi || *t <= *p.hi)) return true;
            } else if constexpr (std::is_same_v<T, NumPred>) {
              const auto f = read_float(v);
              if (f && compare(p.op, *f, p.bound, p.upper)) return true;
            }
          }
          return false;
        }
      },
      pred);
}

std::optional<int64_t> utc_date_time(std::string_view s) {
  // "%Y-%m-%dT%H:%M:%S" exactly, read as UTC.
  const size_t t = s.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto day = calendar_day(s.substr(0, t));
  const auto clock = s.substr(t + 1);
  if (!day || clock.size() < 5) return std::nullopt;
  const size_t c1 = clock.find(':');
  // Passes on a missing first colon instead of searching from npos + 1, which would wrap round to
  // 0.
  const size_t c2 = c1 == std::string_view::npos ? c1 : clock.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto h = digits(clock.substr(0, c1), 1, 2);
  const auto m = digits(clock.substr(c1 + 1, c2 - c1 - 1), 1, 2);
  const auto sec = digits(clock.substr(c2 + 1), 1, 2);
  // Second 60 is admitted as a leap second and counts as the first second of the next minute.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return *day + *h * 3600 + *m * 60 + *sec;
}

}  // namespace

// Looks for the needle's code points in order, with gaps allowed: rvw is found in review. Taking
// the earliest match each time is enough, since it leaves the most text for the rest. Case is not
// folded here, so callers lower both sides first.
bool fuzzy_hit(std::string_view needle, std::string_view haystack) {
  // Needed for an empty haystack, where the loop would not run and the result would be false.
  if (needle.empty()) return true;
  size_t at = 0;
  for (size_t i = 0; i < haystack.size();) {
    const auto h = text::decode_lenient(haystack, i);
    const auto n = text::decode_lenient(needle, at);
    // Compares the bytes of whole code points, so a letter cannot match on part of a multi-byte
    // character.
    if (haystack.substr(i, h.len) == needle.substr(at, n.len)) {
      at += n.len;
      if (at >= needle.size()) return true;
    }
    i += h.len;
  }
  return false;
}

// Expects word already lowered, as parse leaves it. With exact set it is a substring test;
// otherwise the text field is matched fuzzily as a whole but details one word at a time, so rvw
// hits "a review" and misses "re view". A row with neither field is a miss, even for an empty
// word.
bool bare_hit(const Row& row, std::string_view word, bool exact) {
  if (const auto* vs = values_of(row, "text"))
    for (const auto& v : *vs) {
      const auto l = lower(v);
      if (exact ? l.find(word) != std::string::npos : fuzzy_hit(word, l)) return true;
    }
  if (const auto* vs = values_of(row, "details"))
    for (const auto& v : *vs) {
      const auto l = lower(v);
      if (exact) {
        if (l.find(word) != std::string::npos) return true;
        continue;
      }
      for (const auto w : text::unicode_words(l))
        if (fuzzy_hit(word, w)) return true;
    }
  return false;
}

// Tries the most specific form first: a stamp with a zone, then a date and time taken as UTC, then
// a bare day taken as its midnight. Fractions of a second are floored, also before 1970.
std::optional<int64_t> stamp_epoch(std::string_view text) {
  if (const auto t = time_text::parse_rfc3339(text))
    return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
  if (const auto t = utc_date_time(text)) return t;
  return calendar_day(text);
}

// An empty query has no groups and keeps every row. Evaluation stops at the first group that
// fails.
bool Parsed::keeps(const Row& row) const {
  for (const auto& group : groups) {
    bool satisfied = false;
    for (const auto& term : group) {
      bool hit = false;
      for (const auto& pred : term.preds)
        if (pred_hits(pred, row, now)) {
          hit = true;
          break;
        }
      // Negation flips the outcome of the whole term, so -s:ready is satisfied by a row that has
      // no status at all.
      if (hit != term.negated) {
        satisfied = true;
        break;
      }
    }
    if (!satisfied) return false;
  }
  return true;
}

// All or nothing: a single term that cannot be expressed as a filter or a time window gives no
// pushdown. An empty query still gives one, with nothing in it. The calls to preds.front() rely on
// parse giving each term at least one predicate.
std::optional<Pushdown> Parsed::pushdown() const {
  static constexpr std::string_view kFilterKeys[] = {"id", "kind", "area", "lead", "agent", "session", "harness"};
  // A filter can say neither "this or another key" nor "not", so alternatives across terms and
  // negations are ruled out before anything is built.
  for (const auto& group : groups)
    if (group.size() != 1 || group.front().negated) return std::nullopt;
  Pushdown out;
  for (const auto& group : groups) {
    const Term& term = group.front();
    if (const auto* node = std::get_if<NodeIdPred>(&term.preds.front()); node && term.preds.size() == 1) {
      out.filters.push_back({"id", {node->id}});
      continue;
    }
    if (const auto* date = std::get_if<DatePred>(&term.preds.front()); date && date->key == "ts") {
      // There is room for one window only, so a second ts term or a comma list of dates gives up.
      if (term.preds.size() != 1 || out.window) return std::nullopt;
      out.window = Pushdown::Window{date->lo, date->hi};
      continue;
    }
    const auto* first = std::get_if<ValuePred>(&term.preds.front());
    if (!first || std::find(std::begin(kFilterKeys), std::end(kFilterKeys), first->key) == std::end(kFilterKeys))
      return std::nullopt;
    std::vector<std::string> values;
    for (const auto& pred : term.preds) {
      const auto* v = std::get_if<ValuePred>(&pred);
      if (!v || v->key != first->key) return std::nullopt;
      // Values go down in the form parse stored, so k:node_shipped is sent as "node shipped".
      // Whether a value was quoted is not passed along.
      values.push_back(v->value);
    }
    out.filters.push_back({first->key, std::move(values)});
  }
  return out;
}

// Looks at every term, whatever its group or sign, so -has:question counts too. The value must be
// the full word: has:questions does not.
bool Parsed::wants_questions() const {
  for (const auto& group : groups)
    for (const auto& term : group)
      for (const auto& pred : term.preds)
        if (const auto* f = std::get_if<FlagPred>(&pred); f && f->key == "has" && f->value == "question") return true;
  return false;
}

// Area words are looked for in the title only, while paths are collected from title and details.
// "scripts ci" in the details matches nothing for want of a slash, whereas
// jiv-agents/src/mux/client/view.cpp gives both mux and agents, the latter through the fragment
// "agents/".
std::vector<std::string> areas_for_node(std::string_view title, std::string_view details) {
  // The lowered copies are held in named variables because the words and paths below refer into
  // them.
  const auto low_title = lower(title);
  const auto low_details = lower(details);
  const auto title_words = text::unicode_words(low_title);
  std::vector<std::string_view> paths;
  for (const auto w : title_words)
    if (w.find('/') != std::string_view::npos) paths.push_back(w);
  for (const auto w : text::unicode_words(low_details))
    if (w.find('/') != std::string_view::npos) paths.push_back(w);
  std::vector<std::string> out;
  for (const auto& area : area_table()) {
    bool in = false;
    for (const auto word : area.words)
      in = in || std::find(title_words.begin(), title_words.end(), word) != title_words.end();
    for (const auto frag : area.paths)
      for (const auto w : paths) in = in || w.find(frag) != std::string_view::npos;
    if (in) out.emplace_back(area.name);
  }
  return out;
}

// The comparison is exact and case-sensitive, so Node_Shipped finds nothing. An unknown kind gives
// an empty list, not an error.
std::vector<std::string> areas_for_kind(std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& area : area_table())
    if (std::find(area.kinds.begin(), area.kinds.end(), kind) != area.kinds.end()) out.emplace_back(area.name);
  return out;
}

}  // namespace jiv::search_query
