/*
 * Turns the words after the verb into one Settings value, then hands the run to a single mode
 * function: door receipt, one body, a list of files, or added lines since a ref. The modes share
 * the pattern of reading text, looking for a style-exception, running check or fix, and turning
 * the violations into an exit status through report. Helpers that fail have written their own
 * message to err, so callers just pass the status up. Which stream gets the "inspected" line
 * depends on whether out is already carrying the text itself.
 */
#include "backlog/style_check/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "backlog/style_check/diff_scope.h"
#include "backlog/style_check/fix.h"
#include "backlog/style_check/style_check.h"
#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::style_check {
namespace {

constexpr std::string_view kHelp =
    "Check text against the eight style rules in docs/style-rules.md.\n"
    "\n"
    "Usage: jiv doctor lint style [OPTIONS]\n"
    "\n"
    "A list-item sentence is 20 words or fewer, and every other sentence is 25 or\n"
    "fewer. No semicolon. No \"should\", \"would\", \"may\", \"might\", or \"could\". No\n"
    "contractions. If a sentence carries \"if\" or \"when\", that word starts the\n"
    "sentence. A paragraph is one physical line. No filler: \"please\", \"thanks\",\n"
    "\"basically\", and the phrases \"thank you\", \"of course\", \"happy to\", \"feel\n"
    "free\". Code, paths, flags, and quoted output do not count. Mail and encounter\n"
    "prose also carry an 80 masked-word cap.\n"
    "\n"
    "Options:\n"
    "  --surface <s>    Where the text is read: mail, encounter, pr-body, markdown,\n"
    "                   or comment. Mail and encounter carry the word cap.\n"
    "  --stdin          Read the body from standard input.\n"
    "  --text <body>    Check this body directly (internal door form).\n"
    "  --files <path>   Files to check whole; repeatable.\n"
    "  --diff-base <ref>  Check ADDED lines only since this ref (markdown only).\n"
    "  --fix            Rewrite the mechanical set (semicolons, wrapped lines);\n"
    "                   report the rest. Residue exits 1.\n"
    "  --json           Print the door receipt (exception, word_count, violations,\n"
    "                   report) and always exit 0.\n"
    "  --word-cap <n>   Override the message word cap for this run (internal).\n"
    "  -h, --help       Print this help.\n"
    "\n"
    "Exit 0 clean, 1 with violations, 2 on bad usage or a run that read zero lines\n"
    "because every input carried a style-exception.\n";

// Used by both single_body and file_list for exit 2, so a run that checked nothing is not mistaken
// for a pass.
constexpr std::string_view kReadNothing =
    "style: read 0 lines, because every input carried a style-exception, so nothing was checked.\n";

// The optionals separate "not given" from an empty value: `--text ""` still selects the single
// body mode, and an absent word_cap leaves the choice of cap to check. A run that names no surface
// is read as mail.
struct Settings {
  std::string surface = "mail";
  bool stdin_on = false;
  std::optional<std::string> text;
  std::vector<std::string> files;
  std::optional<std::string> diff_base;
  bool fix = false;
  bool json = false;
  std::optional<std::int64_t> word_cap;
};

// A line iterator's count: a trailing newline adds no empty line.
std::size_t line_count(std::string_view text) {
  // The early return protects back(), which is undefined on an empty view.
  if (text.empty()) return 0;
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  // An unterminated last line still counts: "a\nb" has one newline plus a tail, so 2, while
  // "a\nb\n" has two newlines and adds 0.
  return n + (text.back() != '\n');
}

// Accepts digits with one optional leading plus, so "+40" gives 40. The digit scan turns away
// "-1", "12x", "" and a bare "+" before the conversion, and a number too large for 64 bits also
// comes back as nullopt.
std::optional<std::uint64_t> parse_cap(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(v);
}

// The match is exact and case-sensitive, so "Mail" is refused, and so is the empty string that a
// trailing --surface leaves behind.
bool is_surface(std::string_view s) {
  for (std::string_view known : {"mail", "encounter", "pr-body", "markdown", "comment"})
    if (s == known) return true;
  return false;
}

// The return value is the exit status itself: 0 with nothing written when the list is empty,
// otherwise 1 after the formatted report.
int report(const std::vector<Violation>& violations, std::string_view surface, std::ostream& err) {
  if (violations.empty()) return 0;
  err << format_violations(violations, surface) << '\n';
  return 1;
}

// A --text body wins and leaves the stream untouched. Bytes from the stream must be valid UTF-8.
// On nullopt the message is already on err, so callers return 1 without adding another.
std::optional<std::string> read_body(const Settings& s, std::istream& in, std::ostream& err) {
  if (s.text) return *s.text;
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !text::valid_utf8(body)) {
    err << "style: could not read stdin\n";
    return std::nullopt;
  }
  return body;
}

// The rewrite lands through a temporary sibling and a rename, keeping the file's
// mode, so a crash mid-write never leaves half a document.
std::optional<std::string> write_back(const std::string& path, const std::string& bytes) {
  // The mode is taken from the existing file before the write, because the rename puts a new file
  // in its place. Mind the return sense: nullopt means success and a string is the reason for
  // failure.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  auto wrote = atomic_file::write_file_atomic(path, bytes, st.st_mode & 07777);
  if (!wrote) return wrote.error().message();
  return std::nullopt;
}

// An exception does not stop the check here, unlike in the other modes: the receipt can hold both
// the exception's reason and a list of violations, and the reader of the receipt decides.
// Violations do not change the exit status, but an unreadable body returns 1 with no receipt.
int door_receipt(const Settings& s, std::istream& in, std::ostream& out, std::ostream& err) {
  auto body = read_body(s, in, err);
  if (!body) return 1;
  json_text::Json receipt = json_text::Json::object();
  auto exception = has_exception(*body);
  receipt["exception"] = exception ? json_text::Json(*exception) : json_text::Json(nullptr);
  // Words are counted on the masked body, so what mask hides is not counted as written.
  receipt["word_count"] = text::unicode_words(mask(*body)).size();
  const auto violations = check(*body, s.surface, s.word_cap);
  receipt["violations"] = violations_json(violations);
  receipt["report"] = format_violations(violations, s.surface);
  out << json_text::compact_dumps(receipt, false) << '\n';
  return 0;
}

int single_body(const Settings& s, std::istream& in, std::ostream& out, std::ostream& err) {
  auto body = read_body(s, in, err);
  if (!body) return 1;
  if (has_exception(*body)) {
    style_skip_receipt({"<stdin>"}, err);
    // Under --fix, out is the rewritten document, so an excepted body is echoed unchanged. Without
    // this, a pipe through the command would lose its text.
    if (s.fix) out << *body;
    err << kReadNothing;
    return 2;
  }
  // This line goes to err, not out as in file_list, because out may carry the fixed body.
  err << "style: inspected " << line_count(*body) << " line(s) across 1 input(s).\n";
  if (s.fix) {
    auto fixed = fix(*body, s.surface);
    out << fixed.text;
    out.flush();
    // The exit status reflects what fix could not repair, so a body whose faults were all
    // mechanical exits 0.
    return report(fixed.residue, s.surface, err);
  }
  return report(check(*body, s.surface, s.word_cap), s.surface, err);
}

// Files are handled in order, and the first one that cannot be read or written ends the run with
// 1. Rewrites already made to earlier files stay, and the violations gathered so far are not
// printed.
int file_list(const Settings& s, std::ostream& out, std::ostream& err) {
  std::vector<std::string> skipped;
  std::vector<Violation> violations;
  std::size_t total = 0;
  for (const auto& path : s.files) {
    // The cast makes the shift happen in size_t, since shifting a 32-bit int by 32 is undefined.
    // The limit passed is 4294967296.
    auto contents = safe_read::read_regular(path, static_cast<std::size_t>(1) << 32);
    if (!contents || !text::valid_utf8(*contents)) {
      err << "style: could not read " << path << ": "
          << (contents ? std::string("stream did not contain valid UTF-8") : contents.error().message()) << '\n';
      return 1;
    }
    if (has_exception(*contents)) {
      skipped.push_back(path);
      continue;
    }
    // Counted on the text as read, before any rewrite joins lines.
    total += line_count(*contents);
    if (s.fix) {
      auto fixed = fix(*contents, s.surface);
      // A file that needs no change is not replaced, which keeps its inode and modification time.
      if (fixed.text != *contents) {
        if (auto failed = write_back(path, fixed.text)) {
          err << "style: could not write " << path << ": " << *failed << '\n';
          return 1;
        }
      }
      violations.insert(violations.end(), fixed.residue.begin(), fixed.residue.end());
    } else {
      auto found = check(*contents, s.surface, s.word_cap);
      violations.insert(violations.end(), found.begin(), found.end());
    }
  }
  style_skip_receipt(skipped, out);
  out << "style: inspected " << total << " line(s) across " << s.files.size() - skipped.size() << " input(s).\n";
  out.flush();
  // Both conditions matter. An empty file alone has a total of 0 but skipped nothing, so it
  // passes. One excepted file beside an empty one gives exit 2, and one beside a file with text
  // goes on to the normal report.
  if (!skipped.empty() && total == 0) {
    err << kReadNothing;
    return 2;
  }
  return report(violations, s.surface, err);
}

int diff_mode(const Settings& s, std::ostream& out, std::ostream& err) {
  auto result = style_added_lines(*s.diff_base, s.files, err);
  // An int means the scan stopped early. It is the exit status to return, and its message is
  // already written.
  if (std::holds_alternative<int>(result)) return std::get<int>(result);
  const auto& added = std::get<AddedLines>(result);
  out << "style: inspected " << added.added << " added line(s) across " << added.changed << " changed file(s).\n";
  out.flush();
  // Unread lines outrank violations: any violations found are still printed, but the status
  // becomes 2 because the result is incomplete.
  if (added.unread.empty()) return report(added.violations, "markdown", err);
  if (!added.violations.empty()) err << format_violations(added.violations, "markdown") << '\n';
  err << "style: git and this gate disagree about how many lines these file(s) added, so some added lines went "
         "unread. That is a parser failure in the gate rather than something to annotate in the file:\n  "
      << text::join(added.unread, "\n  ") << '\n';
  return 2;
}

}  // namespace

void style_skip_receipt(const std::vector<std::string>& paths, std::ostream& to) {
  if (paths.empty()) return;
  to << "style: skipped " << paths.size() << " input(s) by style-exception, so no line in them was read:\n  "
     << text::join(paths, "\n  ") << '\n';
}

// Words are taken left to right and the first decisive one ends the run: "-h --bogus" prints help
// and returns 0, while "--bogus -h" returns 2. Checks on combinations wait until the loop ends, so
// the order of options does not matter to them, and a repeated --surface keeps its last value.
int run_cli(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err) {
  Settings s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "-h" || a == "--help") {
      out << kHelp;
      return 0;
    } else if (a == "-J" || a == "--json") {
      s.json = true;
    } else if (a == "--fix") {
      s.fix = true;
    } else if (a == "--stdin") {
      s.stdin_on = true;
    } else if (a == "--text") {
      // The next word is the value whatever it looks like, even another flag. With no next word
      // the setting is cleared, so "--text a --text" ends with no body.
      s.text = has_value ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--diff-base") {
      s.diff_base = has_value ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--surface") {
      s.surface = has_value ? args[++i] : std::string();
    } else if (a == "--files") {
      if (has_value) s.files.push_back(args[++i]);
    } else if (a == "--word-cap") {
      if (!has_value) {
        err << "style: --word-cap requires a value\n";
        return 2;
      }
      auto cap = parse_cap(args[++i]);
      if (!cap) {
        err << "style: --word-cap expects an integer, got " << text::debug_quoted(args[i]) << '\n';
        return 2;
      }
      // Zero means no override. Values above INT64_MAX are clamped before the cast, so
      // 18446744073709551615 becomes 9223372036854775807 instead of turning negative.
      s.word_cap = *cap == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(*cap, INT64_MAX)));
    } else {
      err << "style: unknown argument " << text::debug_quoted(a) << '\n';
      return 2;
    }
  }
  if (!is_surface(s.surface)) {
    err << "style: unknown surface '" << s.surface << "' (mail, encounter, pr-body, markdown, comment)\n";
    return 2;
  }
  if (s.diff_base) {
    if (s.surface != "markdown") {
      err << "style: --diff-base applies to --surface markdown only.\n";
      return 2;
    }
    if (s.fix) {
      err << "style: --fix rewrites whole inputs; it does not combine with --diff-base.\n";
      return 2;
    }
    if (s.json) return door_receipt(s, in, out, err);
    return diff_mode(s, out, err);
  }
  // The order of these tests is the precedence: the receipt beats a body, and a body beats
  // --files.
  if (s.json) return door_receipt(s, in, out, err);
  if (s.text || s.stdin_on) return single_body(s, in, out, err);
  if (!s.files.empty()) return file_list(s, out, err);
  err << "style: pass --stdin, --files, or --diff-base.\n";
  return 2;
}

int run_style_check(std::span<const std::string> args) {
  const int code = run_cli(args, std::cin, std::cout, std::cerr);
  std::cout.flush();
  return code;
}

}  // namespace jiv::backlog::style_check
