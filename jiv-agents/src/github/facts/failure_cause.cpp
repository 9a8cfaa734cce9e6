/*
 * Turns a CI job log into a short cause record. failure_cause reads the request, split_lines parts
 * each line from its time stamp, block_range picks the index range that belongs to the failed
 * step, and clean drops noise and ends the block at the exit line. The lines left go, both as a
 * vector and joined by newlines, through recognisers that run from the most specific to the plain
 * last line; the first one to answer has its text wrapped by finished. The only state that changes
 * between calls is the pattern cache in compiled, which a mutex guards.
 */
#include "github/facts/failure_cause.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "loops/tick_ledger/tick_ledger.h"
#include "pr/heal_extract/heal_extract.h"

namespace jiv::pr_status_facts {

using json_text::Json;

namespace {

// Declared ahead because the helpers below use it before its definition. The reference stays valid
// after the call, so a caller may hold it through a loop.
const regex::Regex& compiled(const char* pattern);

// The text is trimmed and has its stamp removed; the stamp is empty when the line had none or when
// it did not parse.
struct Line {
  std::optional<std::uint64_t> stamp;
  std::string text;
};

// Both ends are inclusive: block_range drops a stamp only when it lies below start or above end.
struct Window {
  std::uint64_t start, end;
};

// Outside text: an engine that gives up is no match.
std::optional<regex::Match> first_match(const regex::Regex& re, std::string_view text) {
  auto m = re.find(text);
  if (!m || !*m) return std::nullopt;
  return std::move(**m);
}

bool hits(const regex::Regex& re, std::string_view text) {
  auto m = re.search(text);
  return m && *m;
}

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// Saturates instead of wrapping, because a wrapped end would be 0 and shut out every line stamped
// later.
std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// A missing key, a value that is no string and a time that does not parse all give nothing, so
// callers test only the result.
std::optional<std::uint64_t> stamp_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return tick_ledger::parse_rfc3339_unix(it->get_ref<const std::string&>());
}

// Takes two shapes, told apart by the first element: a pair of time strings or a list of job step
// objects. Anything else gives no window, and block_range then falls back to the step's header.
std::optional<Window> window_pair(const Json& window) {
  if (!window.is_array() || window.empty()) return std::nullopt;
  if (window[0].is_string()) {
    auto start = tick_ledger::parse_rfc3339_unix(window[0].get_ref<const std::string&>());
    if (!start || window.size() < 2 || !window[1].is_string()) return std::nullopt;
    auto end = tick_ledger::parse_rfc3339_unix(window[1].get_ref<const std::string&>());
    if (!end) return std::nullopt;
    // The end is widened by one second: a pair ending at 00:00:06 still takes in a line stamped
    // 00:00:07.
    return Window{*start, plus_one(*end)};
  }
  if (!window[0].is_object()) return std::nullopt;
  for (std::size_t i = 0; i < window.size(); ++i) {
    const Json& step = window[i];
    if (!step.is_object()) continue;
    auto c = step.find("conclusion");
    if (c == step.end() || !c->is_string() || c->get_ref<const std::string&>() != "failure") continue;
    auto start = stamp_of(step, "started_at"), done = stamp_of(step, "completed_at");
    // Only the first failed step is tried.
    if (!start || !done) return std::nullopt;
    std::uint64_t end = plus_one(*done);
    // A step that starts after the failed one bounds its log; its own first
    // second still belongs to the window (the end is inclusive).
    for (std::size_t k = i + 1; k < window.size(); ++k) {
      if (!window[k].is_object()) continue;
      auto next = stamp_of(window[k], "started_at");
      // A step without a readable start, or one that starts before the failed step, cannot bound
      // it, so the search moves to the next entry.
      if (!next || *next < *start) continue;
      // The earlier bound wins: completion at 00:00:09 gives an end of 10, and a next step started
      // at 05 lowers it to 05.
      end = std::min(*next, end);
      break;
    }
    return Window{*start, end};
  }
  return std::nullopt;
}

// Yields at least one line: an empty log gives one empty line, and a log that ends in a newline
// gives an empty last one, which clean later drops.
std::vector<Line> split_lines(std::string_view log) {
  std::vector<Line> out;
  const regex::Regex& ts = compiled(R"(^(\d{4}-\d{2}-\d{2}T[\d:.]+Z?)\s)");
  std::size_t at = 0;
  while (at <= log.size()) {
    std::size_t nl = log.find('\n', at);
    std::string_view raw = log.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!raw.empty() && raw.back() == '\r' && nl != std::string_view::npos) raw.remove_suffix(1);
    Line line;
    // A cheap screen first: most lines of a long log either all carry a stamp
    // or none do, and the pattern needs a digit at the start.
    if (!raw.empty() && raw[0] >= '0' && raw[0] <= '9') {
      if (auto m = first_match(ts, raw)) {
        // The pattern is looser than a real date, so the stamp can stay empty here while its
        // characters are still cut from the text.
        line.stamp = tick_ledger::parse_rfc3339_unix(*m->group(1));
        std::string rest(raw.substr(0, m->start()));
        rest.append(raw.substr(m->end()));
        line.text = std::string(trim(rest));
      } else {
        line.text = std::string(trim(raw));
      }
    } else {
      line.text = std::string(trim(raw));
    }
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// Looks at prefixes only. Lines with ##[error] are not in the list, so one that is not an end
// marker in clean can still become the cause.
bool noise(std::string_view t) {
  if (t.empty()) return true;
  for (std::string_view p : {"::", "smoke: ", "##[group]", "##[endgroup]", "##[warning]", "##[notice]", "##[debug]"})
    if (t.substr(0, p.size()) == p) return true;
  return false;
}

// Reads the half-open range [first, last). An end marker stops the loop instead of being skipped,
// so an "error:" line printed after the exit line cannot become the cause.
std::vector<std::string> clean(const std::vector<Line>& lines, std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < last; ++i) {
    const std::string& t = lines[i].text;
    if (t.rfind("##[error]Process completed with exit code", 0) == 0 ||
        t.rfind("##[error]The operation was canceled.", 0) == 0)
      break;
    if (!noise(t)) out.push_back(t);
  }
  return out;
}

// Returns a half-open index range into lines. A window decides alone; the step name and the
// fail-fast cut count only without one.
std::pair<std::size_t, std::size_t> block_range(const std::vector<Line>& lines, const std::optional<Window>& window,
                                                const std::optional<std::string>& step) {
  if (window) {
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& s = lines[i].stamp;
      // A line without a stamp never moves the edges, but it stays in the block when it lies
      // between two stamped lines that are inside.
      if (!s || *s < window->start || *s > window->end) continue;
      if (!first) first = i;
      last = i + 1;
    }
    // A window that holds no stamped line gives an empty block, not the whole log, so the answer
    // is a null cause instead of some other step's error.
    if (!first) return {0, 0};
    return {*first, *last};
  }
  const regex::Regex& fail_fast = compiled(R"(step failed, stopping \(?fail-fast\)?:)");
  std::size_t cut = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (hits(fail_fast, lines[i].text)) {
      cut = i;
      break;
    }
  std::size_t first = 0;
  if (step) {
    const regex::Regex& group = compiled(R"(^(?:##\[group\]|::group::)\s*(.+)$)");
    const regex::Regex& banner = compiled(R"(^===\s*(.+?)\s*===$)");
    // Walks back from the cut so that the last header of the step wins. The test comes before the
    // decrement, so index 0 is still read and the unsigned counter ends the loop without wrapping
    // in the body. With no header found, first stays 0.
    for (std::size_t i = cut; i-- > 0;) {
      auto m = first_match(group, lines[i].text);
      if (!m) m = first_match(banner, lines[i].text);
      if (m && trim(*m->group(1)) == *step) {
        first = i + 1;
        break;
      }
    }
  }
  return {first, cut};
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Reads the first unbroken run of E lines and moves notes behind the rest: "E   note: first note"
// followed by "E     assert 1 == 2" gives "assert 1 == 2 | note: first note".
std::optional<std::string> pytest_cause(const std::vector<std::string>& texts, const std::string& node) {
  const regex::Regex& e_line = compiled(R"(^E\s{2,}(.*)$)");
  std::vector<std::string> detail, notes;
  bool started = false;
  for (const auto& t : texts) {
    auto m = first_match(e_line, t);
    if (!m) {
      if (started) break;
      continue;
    }
    started = true;
    std::string d(trim(m->group(1).value_or("")));
    (d.rfind("note:", 0) == 0 ? notes : detail).push_back(std::move(d));
  }
  detail.insert(detail.end(), notes.begin(), notes.end());
  if (detail.empty()) return "FAILED " + node;
  return fmt::format("FAILED {}: {}", node, join(detail, " | "));
}

// Each fixed pattern is compiled once and kept for the process.
const regex::Regex& compiled(const char* pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<regex::Regex>> cache;
  // The lock covers compiling too, so two threads cannot fill the same slot. The reference
  // outlives the lock because entries are never erased and each Regex sits behind its own pointer.
  std::lock_guard<std::mutex> hold(mu);
  auto& slot = cache[pattern];
  // The result is dereferenced without a test, so only patterns known to compile may be passed in;
  // failure_cause compiles the one built from a test name itself.
  if (!slot) slot = std::make_unique<regex::Regex>(*regex::Regex::compile(pattern));
  return *slot;
}

}  // namespace

std::optional<PanicRecord> panic_cause(std::string_view block, const regex::Regex& pattern) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (true) {
    std::size_t nl = block.find('\n', at);
    lines.push_back(block.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto m = first_match(pattern, lines[i]);
    if (!m) continue;
    PanicRecord rec{std::string(m->group(1).value_or("")), std::string(m->group(2).value_or("")), {}};
    std::vector<std::string> taken;
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      std::string_view t = trim(lines[k]);
      // substr clamps to the line's length, so a line shorter than the prefix simply compares
      // unequal.
      if (t.empty() || t.substr(0, 5) == "note:" || t.substr(0, 16) == "stack backtrace:") break;
      taken.emplace_back(t);
    }
    rec.message = join(taken, " ");
    return rec;
  }
  return std::nullopt;
}

Json finished(const std::optional<std::string>& cause, std::string_view source) {
  Json out = Json::object();
  bool truncated = false;
  if (cause) {
    std::size_t chars = 0;
    // Steps by the length of each decoded character: 480 two-byte characters take 960 bytes and
    // still count as 480.
    for (std::size_t i = 0; i < cause->size(); i += text::decode_lenient(*cause, i).len) ++chars;
    if (chars > kCauseChars) {
      truncated = true;
      // The note comes on top of the kept characters, so a cut cause is longer than kCauseChars.
      out["cause"] = fmt::format("{} [+{} chars cut]", text::first_code_points(*cause, kCauseChars), chars - kCauseChars);
    } else {
      out["cause"] = *cause;
    }
  } else {
    out["cause"] = nullptr;
  }
  out["source"] = std::string(source);
  out["truncated"] = truncated;
  return out;
}

Json failure_cause(const Json& request) {
  static const Json kNone = Json::object();
  const Json& req = request.is_object() ? request : kNone;
  // A view into the request's own string, which outlives this call, so a long log is not copied
  // here.
  std::string_view log;
  if (auto it = req.find("log"); it != req.end() && it->is_string()) log = it->get_ref<const std::string&>();
  std::optional<std::string> step;
  if (auto it = req.find("step"); it != req.end() && it->is_string()) step = it->get<std::string>();
  std::optional<Window> window;
  if (auto it = req.find("window"); it != req.end()) window = window_pair(*it);

  const std::vector<Line> lines = split_lines(log);
  const auto [first, last] = block_range(lines, window, step);
  const std::vector<std::string> texts = clean(lines, first, last);
  const std::string block = join(texts, "\n");

  // Only the first failed test is reported, even when the block names several.
  if (auto tests = heal::extract::cargo_test_names(block); !tests.empty()) {
    const std::string& name = tests.front();
    // The name is quoted so that a.b does not match a thread called axb. The pattern depends on
    // the log, so it stays out of the cache, which would otherwise grow with each new name.
    auto pattern = regex::Regex::compile(
        fmt::format(R"(^thread '{}'(?:\s*\(\d+\))?\s*panicked at (.+?):(\d+):\d+:)", regex::quote(name)));
    // A name too long for the engine's limits cannot be looked for: its panic
    // line reads as absent.
    std::optional<PanicRecord> panic = pattern ? panic_cause(block, *pattern) : std::nullopt;
    if (panic)
      return finished(fmt::format("test {} panicked at {}:{}: {}", name, panic->file, panic->line, panic->message),
                      "cargo");
    // Answers here instead of falling through, so another thread's panic is not reported as this
    // test's.
    return finished(fmt::format("test {} FAILED (its panic line was not in the block)", name), "cargo");
  }
  if (auto panic = panic_cause(block, compiled(R"(^thread '[^']*'(?:\s*\(\d+\))?\s*panicked at (.+?):(\d+):\d+:)")))
    return finished(fmt::format("panicked at {}:{}: {}", panic->file, panic->line, panic->message), "cargo");
  if (auto nodes = heal::extract::pytest_nodeids(block); !nodes.empty())
    return finished(pytest_cause(texts, nodes.front()), "pytest");
  static const char* const kErrorLines[] = {
      R"(\bFAILED\b)",      R"(^E\s{2,})", R"(\b[EFNW]\d{3}\b)",      R"(\bTraceback \(most recent call last\))",
      R"((?i)\berror:)",    R"(\bERROR\b)", R"(\bAssertionError\b)",
  };
  // Lines form the outer loop, so the earliest line that any pattern hits wins and the order of
  // the patterns does not change the answer.
  for (const auto& t : texts)
    for (const char* p : kErrorLines)
      if (hits(compiled(p), t)) return finished(t, "error_line");
  if (texts.empty()) return finished(std::nullopt, "tail");
  return finished(texts.back(), "tail");
}

}  // namespace jiv::pr_status_facts
