/*
 * Writes a question or pin as a Markdown page with YAML front matter, reads the operator's answer
 * back out of it, and closes it. The reader depends on the exact headings, tick boxes and hint
 * comment that the renderer writes, so the two must change together. Closing and hashing parse the
 * page first, and a page that does not parse is left as it is or hashed whole. The index is built
 * apart from this, from entries the caller supplies. Nothing is kept between calls.
 */
#include "needs/attention/page_file.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include "base/digest/short_hash.h"
#include "base/text/text.h"
#include "needs/attention/page_front.h"

namespace jiv::attention_file {

namespace {

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Undoes escape_text on words the operator typed or left in the page. As "&" itself is not
// escaped, a literal "&lt;" also comes back as "<".
std::string unescape_text(std::string_view text) {
  return replace_all(replace_all(std::string(text), "&lt;", "<"), "&gt;", ">");
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

std::string trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// substr stops at the end of the text, so a text shorter than the prefix just compares unequal.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

/// The lines of `text` split at "\n", a "\r" before it dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the text, which must outlive them. "a\nb\n" gives "a", "b" and an empty
  // last line, and an empty text gives one empty line.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string or_none(const std::optional<std::string>& v) { return v && !blank(*v) ? *v : std::string("none"); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Tests for emptiness, not blankness: a text of spaces counts as present here, while or_none above
// turns it into "none".
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

/// An unsigned 32-bit decimal with one optional leading "+".
std::optional<std::uint32_t> option_number(std::string_view s) {
  return text::parse_decimal<std::uint32_t>(s, text::DecimalForm{true, false, false});
}

// The front matter's own trailing line ends are trimmed first, so the closing "---" follows
// directly on the next line.
std::string page_text(const PageFront& front, std::string_view body) {
  return "---\n" + trim_end(write_front(front)) + "\n---\n" + std::string(body);
}

}  // namespace

// Neither replacement contains "<" or ">", so the second pass cannot damage the first. Item text
// that passes through here can open neither a tag nor an HTML comment in the page.
std::string escape_text(std::string_view text) {
  return replace_all(replace_all(std::string(text), "<", "&lt;"), ">", "&gt;");
}

std::string fill_unknown(std::string_view text) { return blank(text) ? "unknown" : std::string(text); }

std::string option_letter(std::uint32_t n) {
  // The range check keeps the sum inside the alphabet: 1 gives "a" and 26 gives "z", while 0 and
  // 27 fall through to "0" and "27".
  if (n >= 1 && n <= 26) return std::string(1, static_cast<char>('a' + n - 1));
  return std::to_string(n);
}

std::string page_title(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r' && text.find('\n') != std::string_view::npos) first.remove_suffix(1);
  std::string kept;
  // These characters would end or split a "[[stem|title]]" link in the index.
  for (char c : text::trim(first, text::Blanks::Unicode))
    if (c != '[' && c != ']' && c != '|' && c != '\r' && c != '\n') kept += c;
  // Counted after the removals and in code points, so a character of several bytes is not cut in
  // half.
  return std::string(text::first_code_points(kept, 120));
}

std::string page_slug(std::string_view text) {
  const std::string title = page_title(text);
  std::string slug;
  std::size_t i = 0;
  // Each turn adds at most one character, so the slug cannot pass 24. For "Hello, World!" the
  // comma adds "-" and the space after it adds nothing, as the slug already ends in a dash.
  while (i < title.size() && slug.size() < 24) {
    const auto cp = text::decode_lenient(title, i);
    i += cp.len;
    if (cp.cp < 0x80 && std::isalpha(static_cast<unsigned char>(cp.cp)))
      slug += static_cast<char>(std::tolower(static_cast<unsigned char>(cp.cp)));
    else if (cp.cp < 0x80 && std::isdigit(static_cast<unsigned char>(cp.cp)))
      slug += static_cast<char>(cp.cp);
    else if (!slug.empty() && slug.back() != '-')
      slug += '-';
  }
  // A title with no ASCII letter or digit leaves the slug empty. Otherwise a last dash is cut off,
  // as when 23 letters and a space fill the 24 places.
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// Builds the front matter first, then the body for the item's kind. Texts from the item are
// escaped where they enter the body, while the fixed headings and tick boxes stay plain for
// read_page_answer to find.
std::string render_page(const attention::AttentionItem& item, const attention_route::Routing& routing) {
  const std::string title = page_title(item.title);
  const std::string t = escape_text(title);
  PageFront front;
  front.question_id = item.id;
  front.kind = item.kind;
  front.status = "open";
  front.title = t;
  front.ask = t;
  // A letter, matching the keys the options get in the front matter below; the option list in the
  // body uses the plain number.
  front.recommend = item.recommendation ? option_letter(item.recommendation->option) : std::string();
  front.aliases = {t};
  front.asked_at = item.created_at;
  front.created = item.created_at;
  front.updated = item.created_at;
  front.project = item.project;
  front.harness_session_id = fill_unknown(item.asker && item.asker->session_id ? *item.asker->session_id : "");
  // A routing value, blank or not, wins over the asker's.
  front.session_name = fill_unknown(routing.session_name ? *routing.session_name
                                                         : item.asker ? item.asker->handle : std::string());
  front.harness = fill_unknown(routing.harness                       ? *routing.harness
                               : item.asker && item.asker->harness ? *item.asker->harness
                                                                   : std::string());
  front.model = fill_unknown(routing.model ? *routing.model : std::string());
  front.node = item.node && *item.node != "none" && !blank(*item.node) ? *item.node : std::string("none");
  front.blocks = item.blocks;
  front.epic = or_none(routing.epic);
  front.team = or_none(routing.team);
  front.lead = or_none(routing.lead);
  // Empty but set, so the new page shows an answer key for the operator to fill in.
  front.answer = std::string();
  // Two options with the same number share one key, and the later text stays.
  for (const auto& o : item.options) (*front.extra)[option_letter(o.n)] = escape_text(o.text);

  std::string page = "---\n" + trim_end(write_front(front)) + "\n---\n\n# " + t + "\n";
  // The match is exact, so "Pin" is laid out as a question. A pin returns here and shows neither
  // options nor context.
  if (item.kind == "pin") {
    page += "\n## Action\n\n";
    // Falls back to the full item title, not the cleaned one, so brackets and later lines survive
    // in the action.
    page += escape_text(present(item.body) ? *item.body : item.title) + "\n\n";
    page += "## Answer\n\n- [ ] Done\n<!-- Tick Done, or write your answer below. -->\n";
    return page;
  }
  if (present(item.body)) page += "\n" + escape_text(*item.body) + "\n";
  if (!item.options.empty()) {
    page += "\n## Options\n\n";
    for (const auto& o : item.options) {
      // The reader needs this shape: a box of six characters with its space, then the number up to
      // the first full stop.
      page += "- [ ] " + std::to_string(o.n) + ". " + escape_text(o.text);
      if (present(o.next)) page += ". Next: " + escape_text(*o.next);
      if (!o.pros.empty()) page += ". Pro: " + escape_text(join(o.pros, "; "));
      if (!o.cons.empty()) page += ". Con: " + escape_text(join(o.cons, "; "));
      page += "\n";
    }
  }
  // Collected before anything is written, so that the heading is left out when there is no line to
  // put under it.
  std::vector<std::string> context;
  if (present(item.blocked_because)) context.push_back("Blocked because: " + escape_text(*item.blocked_because));
  if (present(item.options_rationale))
    context.push_back("Why these options: " + escape_text(*item.options_rationale));
  // Without a reason there is no line here, though the front matter still carries the recommended
  // letter.
  if (item.recommendation && !item.recommendation->why.empty()) {
    std::string line = "Recommended: " + std::to_string(item.recommendation->option) + ", because " +
                       escape_text(item.recommendation->why);
    if (present(item.recommendation->downside)) line += ". Downside: " + escape_text(*item.recommendation->downside);
    context.push_back(line + ".");
  }
  if (present(item.unknowns)) context.push_back("Not thought through: " + escape_text(*item.unknowns));
  // The cost is shown just as part of this line, so a cost without a reversible text does not
  // appear.
  if (present(item.reversible)) {
    std::string line = "Reversible: " + escape_text(*item.reversible);
    if (present(item.cost_if_wrong)) line += ". Cost if wrong: " + escape_text(*item.cost_if_wrong);
    context.push_back(line);
  }
  if (present(item.meanwhile)) context.push_back("Meanwhile: " + escape_text(*item.meanwhile));
  if (!context.empty()) {
    page += "\n## Context\n\n";
    for (const auto& line : context) page += line + "\n";
  }
  page += "\n## Answer\n\n<!-- Tick one option above, or write your answer below. -->\n";
  return page;
}

std::optional<std::vector<std::string>> section(std::string_view body, std::string_view name) {
  const auto lines = lines_of(body);
  const std::string heading = "## " + std::string(name);
  auto it = std::find_if(lines.begin(), lines.end(),
                         [&](std::string_view l) { return text::trim(l, text::Blanks::Unicode) == heading; });
  if (it == lines.end()) return std::nullopt;
  std::vector<std::string> out;
  for (++it; it != lines.end(); ++it) {
    // A blank line gives npos, which min turns into the line's length; substr would throw on npos
    // itself.
    const std::string_view lead_trimmed = it->substr(std::min(it->find_first_not_of(" \t"), it->size()));
    // The space is part of the test, so a "### " heading stays inside the section.
    if (starts(lead_trimmed, "## ")) break;
    out.emplace_back(*it);
  }
  return out;
}

// A front matter answer comes first, then two or more ticks, then Done, then a single tick, then
// words. A page that does not parse counts as unanswered, which covers a front matter not yet
// closed.
AttentionAnswer read_page_answer(std::string_view page) {
  const auto parsed = parse_page(page);
  if (!parsed) return Unanswered{};
  if (parsed->front.answer) {
    const std::string a(text::trim(*parsed->front.answer, text::Blanks::Unicode));
    if (!a.empty()) {
      // Just a single character is taken as an option: "b" and "B" give 2 and "3" gives 3, but
      // "12" is kept as words. The number is not checked against the page's options.
      if (a.size() == 1) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(a[0])));
        if (c >= 'a' && c <= 'z') return OptionAnswer{static_cast<std::uint32_t>(c - 'a' + 1)};
        if (c >= '0' && c <= '9') return OptionAnswer{static_cast<std::uint32_t>(c - '0')};
      }
      return WordsAnswer{unescape_text(a)};
    }
  }
  std::vector<std::uint32_t> ticked;
  for (const auto& raw : section(parsed->body, "Options").value_or(std::vector<std::string>{})) {
    const std::string_view line = std::string_view(raw).substr(std::min(raw.find_first_not_of(" \t"), raw.size()));
    if (line.size() < 6 || !(starts(line, "- [x] ") || starts(line, "- [X] "))) continue;
    std::string_view rest = line.substr(6);
    // "2. Use SQLite" gives "2". Without a full stop the whole rest must be the number, and a tick
    // on "two" or "-1" is passed over.
    rest = rest.substr(0, rest.find('.'));
    if (auto n = option_number(text::trim(rest, text::Blanks::Unicode))) ticked.push_back(*n);
  }
  // The ticks are counted, not the distinct numbers, so two ticked lines with the same number
  // conflict too.
  if (ticked.size() >= 2) return ConflictAnswer{};
  bool done = false;
  std::vector<std::string> words;
  for (const auto& raw : section(parsed->body, "Answer").value_or(std::vector<std::string>{})) {
    const std::string_view line = text::trim(raw, text::Blanks::Unicode);
    // The renderer's hint and the line added on closing sit in this section, and would otherwise
    // be read as the operator's words.
    if (line.empty() || starts(line, "<!--") || starts(line, "Recorded:")) continue;
    if (starts(line, "- [x] Done") || starts(line, "- [X] Done")) {
      done = true;
      continue;
    }
    // Must come before the general "- " case, or the untouched box of a new pin would read as the
    // words "[ ] Done".
    if (starts(line, "- [ ] Done")) continue;
    if (starts(line, "- ")) {
      const std::string w = unescape_text(text::trim(line.substr(2), text::Blanks::Unicode));
      if (!w.empty()) words.push_back(w);
      continue;
    }
    words.push_back(unescape_text(line));
  }
  if (done) return DoneAnswer{};
  if (ticked.size() == 1) return OptionAnswer{ticked.front()};
  if (!words.empty()) return WordsAnswer{join(words, " ")};
  return Unanswered{};
}

std::string close_page(std::string_view page, std::string_view status, std::string_view answer,
                       std::string_view answered_at, std::string_view recorded_by, std::string_view record_line) {
  auto parsed = parse_page(page);
  if (!parsed) return std::string(page);
  // Changed in place, so the keys not set here, the options among them, are written back with the
  // page.
  PageFront& f = parsed->front;
  f.status = std::string(status);
  auto set = [](std::optional<std::string>& key, std::string_view v) {
    // An empty text becomes no value at all, which differs from the empty answer of a new page.
    key = v.empty() ? std::nullopt : std::optional<std::string>(std::string(v));
  };
  set(f.answer, answer);
  set(f.answered_at, answered_at);
  set(f.recorded_by, recorded_by);
  // The old end is trimmed so that exactly one blank line comes before the record line. On a
  // rendered page that line lands in the Answer section, where the reader skips it.
  return trim_end(page_text(f, parsed->body)) + "\n\n" + std::string(record_line) + "\n";
}

// On a page that parses, edits to the front matter do not change the result.
std::uint64_t body_hash(std::string_view page) {
  const auto parsed = parse_page(page);
  return digest::fnv1a64(parsed ? std::string_view(parsed->body) : page);
}

std::uint64_t settle_key(std::string_view page) {
  std::uint64_t h = body_hash(page);
  const auto parsed = parse_page(page);
  if (parsed && parsed->front.answer)
    for (unsigned char b : *parsed->front.answer) {
      // Each byte is mixed in and the hash then rotated left by 7 bits, so the order of the bytes
      // counts too. A missing and an empty answer both leave the body hash as it is.
      h ^= static_cast<std::uint64_t>(b) * 0x9E3779B97F4A7C15ull;
      h = (h << 7) | (h >> 57);
    }
  return h;
}

std::string render_index(const std::vector<IndexEntry>& open, const std::vector<DoneEntry>& done) {
  std::vector<const IndexEntry*> order;
  // The pointers refer to the caller's entries, which are sorted without being copied or
  // reordered.
  for (const auto& e : open) order.push_back(&e);
  // Times are compared as text, which follows time order while they share one ISO form. Entries
  // with equal times keep the order they came in.
  std::stable_sort(order.begin(), order.end(),
                   [](const IndexEntry* a, const IndexEntry* b) { return a->asked_at > b->asked_at; });
  std::string page = "---\njiv_generated: questions-index\n---\n";
  page += "<!-- GENERATED by the jiv attention arm - edits are overwritten. -->\n\n";
  page += "## Open (" + std::to_string(open.size()) + ")\n\n";
  for (const auto* e : order) {
    // Stem and title go in as they are, so the caller must pass texts that cannot break the link,
    // such as those from page_title.
    page += "- [[" + e->stem + "|" + e->title + "]] \u00b7 " + e->kind;
    if (!e->blocks.empty()) page += " \u00b7 blocks " + join(e->blocks, ", ");
    page += " \u00b7 " + e->lead + "\n";
  }
  page += "\n## Done\n\n";
  for (std::size_t i = 0; i < done.size() && i < 20; ++i) {
    const auto& d = done[i];
    // Ten characters of "2026-12-31T10:00:00Z" leave the date alone.
    page += "- [[" + d.stem + "|" + d.title + "]] \u00b7 " + d.status + " " +
            std::string(text::first_code_points(d.answered_at, 10)) + " \u00b7 " +
            std::string(text::first_code_points(d.answer, 60)) + "\n";
  }
  return page;
}

}  // namespace jiv::attention_file
