/*
 * Parses the words after the verb into `BoardOpts`, calls the reader once, prints its document and
 * derives the exit status from it. The shorter overloads supply the standard streams and
 * `read_board`, then end in the one that takes a reader. A bad flag returns before the reader
 * runs, so nothing reaches `out`.
 */
#include "board/org/run_board.h"

#include <charconv>
#include <limits>

#include "base/std_streams/std_streams.h"

namespace jiv::org_board {

namespace {

// An unsigned decimal: an optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  // `from_chars` does not accept a plus sign, so one is dropped here; in "++5" the second one
  // fails the digit check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 18446744073709551616 is one past the 64-bit range and is
  // refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

int run_board(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  return run_board(words, out, err, read_board);
}

int run_board(const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
              const std::function<json_text::Json(const BoardOpts&)>& read) {
  BoardOpts opts;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    if (w == "-J" || w == "--json") continue;
    if (w == "--state") {
      if (!has_value) {
        err << "jiv-agents board: --state needs a path\n";
        return 2;
      }
      // The next word is taken as the path whatever it looks like, even when it starts with
      // dashes.
      opts.state = words[++i];
    } else if (w == "--budget-ms" || w == "--max-pr-reads") {
      auto v = has_value ? unsigned_decimal(words[i + 1]) : std::nullopt;
      if (!v) {
        err << (w == "--budget-ms" ? "jiv-agents board: --budget-ms needs a millisecond integer\n"
                                   : "jiv-agents board: --max-pr-reads needs an integer\n");
        return 2;
      }
      (w == "--budget-ms" ? opts.budget_ms : opts.max_pr_reads) = *v;
      ++i;
    } else {
      err << "jiv-agents board: unknown flag " << w << '\n';
      return 2;
    }
  }
  const auto doc = read(opts);
  std::string line;
  try {
    // `replace` substitutes invalid UTF-8, where the default handler would throw.
    line = doc.dump(-1, ' ', false, json_text::Json::error_handler_t::replace);
  } catch (const std::exception&) {
    line = "{}";
  }
  out << line << '\n';
  out.flush();
  if (doc.is_object())
    if (auto code = doc.find("exit_code"); code != doc.end() && code->is_number_integer()) {
      // Values above INT64_MAX are caught before the signed read, which would turn
      // 18446744073709551615 into -1.
      if (code->is_number_unsigned() && code->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
        return 1;
      return static_cast<int>(static_cast<std::int32_t>(code->get<std::int64_t>()));
    }
  return 1;
}

int run_board(const std::vector<std::string>& words) {
  return run_board(words, std_streams::out(), std_streams::err());
}

}  // namespace jiv::org_board
