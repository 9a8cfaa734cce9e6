#include "mux/styled/bline.h"

#include <algorithm>
#include <optional>

namespace jiv::client::backlog_style {

namespace {

// A line's characters as `chrome::next_code_point` reads them, each with the
// byte where it starts (one more entry: the text's end) and its columns, so
// pieces are cut from the text itself and an undecodable byte stays as it was.
struct Chars {
  std::vector<char32_t> cps;
  std::vector<size_t> at;
  std::vector<size_t> cols;
};

Chars chars_of(const std::string& s) {
  Chars c;
  for (size_t i = 0; i < s.size();) {
    c.at.push_back(i);
    const char32_t cp = chrome::next_code_point(s, i);
    c.cps.push_back(cp);
    c.cols.push_back(chrome::char_cols(cp));
  }
  c.at.push_back(s.size());
  return c;
}

size_t char_count(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) chrome::next_code_point(s, i);
  return n;
}

// Characters [a, b) of the line, with their share of the roles.
BLine piece(const BLine& l, const Chars& c, size_t a, size_t b) {
  BLine p;
  p.text = l.text.substr(c.at[a], c.at[b] - c.at[a]);
  if (a < l.roles.size()) p.roles.assign(l.roles.begin() + long(a), l.roles.begin() + long(std::min(b, l.roles.size())));
  p.selected = l.selected;
  p.base = l.base;
  return p;
}

}  // namespace

BLine BLine::of(const std::vector<BSeg>& segs) {
  BLine l;
  for (const BSeg& s : segs) {
    l.text += s.text;
    l.roles.insert(l.roles.end(), char_count(s.text), s.role);
  }
  return l;
}

BLine BLine::plain(std::string text) {
  BLine l;
  l.text = std::move(text);
  return l;
}

BLine BLine::in(BRole base, std::string text) {
  BLine l;
  l.text = std::move(text);
  l.base = base;
  return l;
}

std::vector<BLine> BLine::wrap(size_t width) const {
  const size_t w = std::max<size_t>(width, 1);
  const Chars c = chars_of(text);
  size_t total = 0;
  for (size_t k : c.cols) total += k;
  if (total <= w) return {*this};
  std::vector<BLine> out;
  const size_t n = c.cps.size();
  size_t s = 0, t = 0, i = 0;
  std::optional<size_t> cand;
  while (i < n) {
    t += c.cols[i];
    if (i > s && t > w) {
      // The overflowing character is counted again in the new piece, so a space
      // that overflows is no break of the piece it overflowed.
      const size_t k = cand ? *cand : i;
      out.push_back(piece(*this, c, s, k));
      s = k;
      t = 0;
      for (size_t j = k; j < i; ++j) t += c.cols[j];
      cand.reset();
      continue;
    }
    if (c.cps[i] == U' ') cand = i + 1;
    if (i + 1 == n) {
      out.push_back(piece(*this, c, s, n));
      break;
    }
    ++i;
  }
  return out;
}

BLine BLine::trunc(size_t width) const {
  const Chars c = chars_of(text);
  size_t used = 0, kept = 0;
  while (kept < c.cps.size() && used + c.cols[kept] <= width) used += c.cols[kept++];
  BLine out = piece(*this, c, 0, kept);
  return out;
}

BLine BLine::pad_to(size_t width) const {
  const size_t have = this->width();
  if (have >= width) return *this;
  BLine out = *this;
  out.text.append(width - have, ' ');
  out.roles.insert(out.roles.end(), width - have, base);
  return out;
}

void BLine::push_line(BLine other) {
  // A receiving line whose roles are only a prefix is first filled out with its
  // own base, so the appended roles land on the appended characters.
  const size_t own = char_count(text);
  if (roles.size() < own) roles.resize(own, base);
  text += other.text;
  roles.insert(roles.end(), other.roles.begin(), other.roles.end());
  const size_t all = own + char_count(other.text);
  if (roles.size() < all) roles.resize(all, other.base);
}

}  // namespace jiv::client::backlog_style
