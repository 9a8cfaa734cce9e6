#include <functional>
#include <mutex>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "drivers/claude/messaging.h"
#include "intel/html/report.h"

namespace jiv::intel_html {

namespace {

using claude_ask::html_escape_quote;

constexpr std::string_view kOmitted = "<p class=\"omitted\">[omitted: quoted block]</p>";

struct Patterns {
  regex::Regex secret, path, quote, anchor, code, bold, link;
};

regex::Regex compiled(std::string_view text) {
  auto rx = regex::Regex::compile(text, regex::flag::jit);
  // The patterns are fixed texts: one that does not compile is a build fault.
  if (!rx) std::abort();
  return std::move(*rx);
}

const Patterns& patterns() {
  static std::once_flag once;
  static const Patterns* p = nullptr;
  std::call_once(once, [] {
    p = new Patterns{
        compiled("(?i)(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----"
                 "|eyJ[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+"
                 "|sk-[A-Za-z0-9_-]{20,}"
                 "|gh[pousr]_[A-Za-z0-9]{20,}"
                 "|github_pat_[A-Za-z0-9_]{20,}"
                 "|AKIA[A-Z0-9]{16}"
                 "|xox[abprs]-[A-Za-z0-9-]{10,}"
                 "|bearer\\s+\\S{16,}"
                 "|((?:password|passwd|secret|token|api[_-]?key)\\s*[=:]\\s*)(\\S+)"
                 "|[A-Za-z0-9+/_=-]{40,})"),
        compiled("(?:/Users|/home)/[A-Za-z0-9._-]+"),
        compiled("(^|[^=])(\u201c[^\u201c\u201d\\n]*\u201d|\"[^\"\\n]*\")"),
        compiled("^<a id=\"(s-[0-9a-f]{8})\"></a>"),
        compiled("`([^`]+)`"),
        compiled("\\*\\*([^*]+)\\*\\*"),
        compiled("\\[([^\\]]+)\\]\\(([^)\\s]*)\\)"),
    };
  });
  return *p;
}

// Replaces every match left to right; counts them. The text is copied only
// when something matched. A match the engine cannot decide ends the scan,
// with the rest of the text handed to `undecided`.
std::uint64_t replace_all(const regex::Regex& rx, std::string& text,
                          const std::function<std::string(const regex::Match&)>& with,
                          std::string_view undecided) {
  std::uint64_t count = 0;
  std::string out;
  std::size_t at = 0;
  std::size_t copied = 0;
  while (at <= text.size()) {
    auto m = rx.find(text, at);
    if (!m) {
      if (undecided.empty()) break;
      out.append(text, copied, at - copied);
      out += undecided;
      copied = text.size();
      ++count;
      break;
    }
    if (!*m) break;
    const regex::Match& match = **m;
    out.append(text, copied, match.start() - copied);
    out += with(match);
    copied = match.end();
    ++count;
    at = match.end() > match.start() ? match.end() : match.end() + 1;
  }
  if (count == 0) return 0;
  out.append(text, std::min(copied, text.size()));
  text = std::move(out);
  return count;
}

std::string group_or_empty(const regex::Match& m, std::size_t i) { return std::string(m.group(i).value_or("")); }

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos; }

std::string_view trim_end(std::string_view s) {
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

}  // namespace

std::string Renderer::text_node(std::string_view line) {
  const Patterns& p = patterns();
  std::string text(line);
  const bool corrections = section && *section == "Operator corrections";
  secrets_scrubbed += replace_all(
      p.secret, text,
      [](const regex::Match& m) { return m.group(2) ? group_or_empty(m, 2) + "[redacted]" : std::string("[redacted]"); },
      "[redacted]");
  paths_scrubbed += replace_all(p.path, text, [](const regex::Match&) { return std::string("~"); }, {});
  if (!corrections)
    quotes_omitted += replace_all(
        p.quote, text, [](const regex::Match& m) { return group_or_empty(m, 1) + "[quote omitted]"; }, {});
  text = html_escape_quote(text);
  replace_all(p.code, text, [](const regex::Match& m) { return "<code>" + group_or_empty(m, 1) + "</code>"; }, {});
  replace_all(p.bold, text, [](const regex::Match& m) { return "<strong>" + group_or_empty(m, 1) + "</strong>"; }, {});
  replace_all(
      p.link, text,
      [](const regex::Match& m) {
        const std::string label = group_or_empty(m, 1);
        const std::string target = group_or_empty(m, 2);
        if (!target.empty() && (target.starts_with("#") || target.starts_with("https://")))
          return "<a href=\"" + target + "\">" + label + "</a>";
        return label;
      },
      {});
  return text;
}

void flush_para(std::vector<std::string>& para, std::vector<std::string>& out, Renderer& renderer) {
  if (para.empty()) return;
  std::string joined;
  for (const auto& line : para) {
    if (!joined.empty()) joined += ' ';
    joined += renderer.text_node(line);
  }
  para.clear();
  out.push_back("<p>" + joined + "</p>");
}

std::string Renderer::render_body(std::string_view markdown) {
  if (fold != nullptr) figures = usage_block(*fold, warnings);
  std::vector<std::string> out;
  std::vector<std::string> para;
  bool in_fence = false, in_quote = false, list_open = false, section_open = false, details_open = false,
       figures_placed = false;
  const auto close_list = [&] {
    if (list_open) out.emplace_back("</ul>");
    list_open = false;
  };
  const auto close_details = [&] {
    if (details_open) out.emplace_back("</details>");
    details_open = false;
  };
  for (const std::string_view line : split_lines(markdown)) {
    if (in_fence) {
      const auto rest = trim_end(line);
      if (rest.size() >= 3 && rest.starts_with("```")) {
        in_fence = false;
        out.emplace_back(kOmitted);
      }
      continue;
    }
    if (line.size() >= 3 && line.starts_with("```")) {
      ++blocks_omitted;
      flush_para(para, out, *this);
      close_list();
      in_fence = true;
      continue;
    }
    if (line == ">" || line.starts_with("> ")) {
      flush_para(para, out, *this);
      close_list();
      if (!in_quote) {
        ++blocks_omitted;
        out.emplace_back(kOmitted);
      }
      in_quote = true;
      continue;
    }
    if (is_blank(line)) {
      flush_para(para, out, *this);
      in_quote = false;
      close_list();
      continue;
    }
    if (line.starts_with("# ")) {
      flush_para(para, out, *this);
      close_list();
      in_quote = false;
      if (!title) title = text_node(line.substr(2));
      continue;
    }
    if (line.starts_with("## ")) {
      flush_para(para, out, *this);
      close_list();
      close_details();
      const std::string_view rest = line.substr(3);
      const std::string html = text_node(rest);
      const std::string name(text::trim(rest));
      section = name;
      if (name == "Categories" && !figures_placed) {
        figures_placed = true;
        if (figures) {
          out.push_back(std::move(*figures));
          figures.reset();
        }
      }
      if (section_open) out.emplace_back("</section>");
      out.emplace_back("<section>");
      section_open = true;
      in_categories = name == "Categories";
      out.push_back("<h2>" + html + "</h2>");
      if (in_categories && fold != nullptr)
        if (auto fig = category_figure(*fold, warnings)) out.push_back(std::move(*fig));
      list_open = false;
      in_quote = false;
      continue;
    }
    if (line.starts_with("### ")) {
      flush_para(para, out, *this);
      close_list();
      close_details();
      const std::string_view rest = line.substr(4);
      const std::string html = text_node(rest);
      if (in_categories) {
        out.push_back("<details open id=\"c-" + slug(rest) + "\"><summary>" + html + "</summary>");
        details_open = true;
      } else {
        out.push_back("<h3>" + html + "</h3>");
      }
      in_quote = false;
      continue;
    }
    if (line.starts_with("- ")) {
      flush_para(para, out, *this);
      if (!list_open) out.emplace_back("<ul>");
      const std::string_view item = line.substr(2);
      if (item.size() >= 5 && item.starts_with("#### ")) {
        out.push_back("<li><strong>" + text_node(item.substr(5)) + "</strong></li>");
      } else if (auto m = patterns().anchor.find(item); m && *m) {
        const std::string id = group_or_empty(**m, 1);
        out.push_back("<li id=\"" + id + "\">" + text_node(item.substr((*m)->end())) + "</li>");
      } else {
        out.push_back("<li>" + text_node(item) + "</li>");
      }
      list_open = true;
      in_quote = false;
      continue;
    }
    para.emplace_back(line);
    in_quote = false;
  }
  flush_para(para, out, *this);
  close_list();
  if (in_fence) out.emplace_back(kOmitted);
  if (details_open) out.emplace_back("</details>");
  if (section_open) out.emplace_back("</section>");
  if (!figures_placed && figures) {
    out.push_back(std::move(*figures));
    figures.reset();
  }
  std::string body;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) body += '\n';
    body += out[i];
  }
  return body;
}

}  // namespace jiv::intel_html
