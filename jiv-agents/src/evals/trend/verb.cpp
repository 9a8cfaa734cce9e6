// The `evals-trend` verb: its options or its request, and which reading answers.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <limits>
#include <variant>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evals/trend/trend.h"
#include "os/safe_read/safe_read.h"

namespace jiv::evals_trend {

namespace {

// Turns the words after `evals-trend`, or a JSON request when there are none, into one reading of
// the history and an exit code. `read_options` looks each word up in `kSpecs`, and `take` checks
// and stores the values in `Options`; `run_evals_trend` then tries the readings in a fixed order:
// qualification, trend, summary, cohorts, comparison, report. Refused options and requests exit 2,
// a bad `--compare` value 1, and a regression or alarm 4. `window_fits` has to run before the
// folds, which need window bounds that an instant can hold.
constexpr const char* kUsage =
    "usage: jiv-agents evals-trend --history <jsonl> (--mode report [--since K] [--graduate N] [--json] "
    "[--compare V] [--planned <json>] [--qualification <manifest.json>] [--by-cohort [--prices <json>]] | "
    "--mode trend | --mode summary) [--stale-days N] [--now <rfc3339>]";

// Shared by `invalid_message` and `window_fits`, so 1.5 and an integer too large for the clock,
// such as 106751991168, are refused in the same words.
constexpr const char* kBadStaleDays = "evals-trend: --stale-days needs an integer";

struct Options {
  std::string history;
  // Stored unchecked: a value other than `trend` or `summary` ends up at the report, though
  // `--qualification` insists on exactly `report`.
  std::string mode = "report";
  // Unset keeps every row, while 0 is a real cut that keeps none.
  std::optional<std::uint64_t> since;
  std::int64_t stale_days = 7;
  std::optional<Instant> now;
  std::optional<std::string> compare;
  std::optional<Planned> planned;
  std::optional<Json> prices;
  std::optional<std::string> qualification;
  bool graduate = false;
  // Written by both `--graduate N` and `--consecutive N`, the later one winning; either without a
  // number leaves the value as it stands.
  std::uint64_t streak = 3;
  bool by_cohort = false;
  bool json = false;
};

// A leading plus is taken, a minus is not: `+3` is 3, `-3` is refused.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) { return text::parse_decimal<std::uint64_t>(s); }

// Negative day counts are let through on purpose of the sign options; such a window ends before it
// starts and holds no rows.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  return text::parse_decimal<std::int64_t>(s, {.plus = true, .minus = true});
}

// One bad entry refuses the whole object, while `{}` is accepted as an empty map.
std::optional<Planned> parse_planned(std::string_view s) {
  auto v = json_text::parse(s);
  if (!v || !v->is_object()) return std::nullopt;
  Planned out;
  for (const auto& [task, n] : v->items()) {
    if (!n.is_number_integer()) return std::nullopt;
    // A negative count of expected attempts means nothing; it is refused.
    if (n.is_number_unsigned()) {
      // Counts stop at the signed 64-bit maximum, so 9223372036854775808 is refused although it
      // would fit the unsigned type. The unsigned case is split off first because reading such a
      // value as signed would not preserve it.
      if (n.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    } else if (n.get<std::int64_t>() < 0) {
      return std::nullopt;
    }
    out[task] = n.get<std::uint64_t>();
  }
  return out;
}

// `text` must have a value and takes the next word whatever it looks like; `switch_` takes none;
// `optional_count` takes the next word unless it starts with a dash.
enum class Kind { text, switch_, optional_count };

struct Spec {
  const char* name;
  Kind kind;
};

// Names match exactly, case included. A new `text` option also needs a branch in `take`, which
// returns true for a name it does not know and would drop the value silently; a new switch needs
// its own case in `read_options`, where anything but `--by-cohort` sets `json`.
constexpr Spec kSpecs[] = {
    {"--history", Kind::text},
    {"--mode", Kind::text},
    {"--since", Kind::text},
    {"--stale-days", Kind::text},
    {"--now", Kind::text},
    {"--compare", Kind::text},
    {"--planned", Kind::text},
    {"--prices", Kind::text},
    {"--qualification", Kind::text},
    {"--graduate", Kind::optional_count},
    {"--consecutive", Kind::optional_count},
    {"--by-cohort", Kind::switch_},
    {"--json", Kind::switch_},
    {"-J", Kind::switch_},
};

// The value's own refusal, for the options whose value is checked.
const char* invalid_message(std::string_view name) {
  // Every option that `take` can refuse needs a message here, because `read_options` prints the
  // result for a refused value without testing it for null.
  if (name == "--now") return "evals-trend: --now must be RFC3339";
  if (name == "--since") return "evals-trend: --since needs an integer";
  if (name == "--stale-days") return kBadStaleDays;
  if (name == "--prices") return "evals-trend: --prices must be a JSON object of model -> per-million rates";
  if (name == "--planned") return "evals-trend: --planned must be a JSON object of task_id -> expected attempts";
  return nullptr;
}

// Stores one option's value; false when the value is refused.
bool take(Options& o, std::string_view name, const std::string& value) {
  // A repeated option overwrites the earlier value. The checked options return before storing, so
  // a refused value leaves `o` as it was.
  if (name == "--history") {
    o.history = value;
  } else if (name == "--mode") {
    o.mode = value;
  } else if (name == "--compare") {
    o.compare = value;
  } else if (name == "--qualification") {
    o.qualification = value;
  } else if (name == "--since") {
    auto v = parse_unsigned(value);
    if (!v) return false;
    o.since = v;
  } else if (name == "--stale-days") {
    auto v = parse_signed(value);
    if (!v) return false;
    o.stale_days = *v;
  } else if (name == "--now") {
    auto v = instant_of(value);
    if (!v) return false;
    o.now = v;
  } else if (name == "--planned") {
    auto v = parse_planned(value);
    if (!v) return false;
    o.planned = std::move(v);
  } else if (name == "--prices") {
    // Just the outer shape is checked here; the rates inside the object are not looked at.
    auto v = json_text::parse(value);
    if (!v || !v->is_object()) return false;
    o.prices = std::move(v);
  }
  return true;
}

// The options of `args`, or the exit code of the first refusal (already printed).
std::variant<Options, int> read_options(const std::vector<std::string>& args, std::ostream& err) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Splitting at the first `=` lets the value contain more of them. Without one, `eq` is npos
    // and the name is the whole word; `--history=` does carry a value, an empty one.
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
    const Spec* spec = nullptr;
    for (const auto& s : kSpecs)
      if (name == s.name) spec = &s;
    // Words that are not options at all end here too, since there are no positional arguments.
    if (spec == nullptr) {
      err << "evals-trend: unknown flag " << name << "\n" << kUsage << "\n";
      return 2;
    }
    // The inline value is ignored, so `--json=no` still turns JSON on.
    if (spec->kind == Kind::switch_) {
      (name == "--by-cohort" ? o.by_cohort : o.json) = true;
      continue;
    }
    if (spec->kind == Kind::optional_count) {
      std::optional<std::string> value = inline_value;
      // In `--graduate --json` the second word stays an option of its own. An empty word is taken
      // as the count and then refused, and a negative count can reach the parser only inline, as
      // in `--graduate=-1`.
      if (!value && i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) value = args[++i];
      if (value) {
        auto n = parse_unsigned(*value);
        if (!n) {
          err << "evals-trend: --graduate needs an integer\n";
          return 2;
        }
        o.streak = *n;
      }
      // `--consecutive` sets the streak without asking for graduation.
      if (name == "--graduate") o.graduate = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // Taken without a look at its content: `--mode --json` sets the mode to `--json` and leaves
      // JSON off.
      value = args[++i];
    } else {
      err << "evals-trend: " << name << " needs a value\n";
      // Options with a checked value print a second line, so a bare `--now` also says that it must
      // be RFC3339, while a bare `--mode` prints one line.
      if (const char* own = invalid_message(name)) err << own << "\n";
      return 2;
    }
    if (!take(o, name, value)) {
      err << invalid_message(name) << "\n";
      return 2;
    }
  }
  return o;
}

bool history_missing(const std::string& path) {
  // With an error code `exists` does not throw but returns false on failure, so a path that cannot
  // be examined counts as missing.
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::path(path), ec);
}

void print_json(std::ostream& out, const Json& doc) { out << json_text::indented_dumps(doc, 2) << "\n"; }

// The stale window's bounds, `times` windows back, within what an instant holds.
bool window_fits(std::ostream& err, Instant ref, std::int64_t days, int times) {
  // Each window start is tried in turn, because a near one can fit where a farther one does not:
  // 70000 days pass with `times` 1 and fail with 2.
  for (int t = 1; t <= times; ++t)
    if (!days_before(ref, days, t)) {
      err << kBadStaleDays << "\n";
      return false;
    }
  return true;
}

int run_request(const Io& io) {
  auto text = io.request();
  // An unreadable request and one that is not JSON end alike in the usage text; the reason for the
  // read failure is not printed.
  std::optional<Json> request = text ? json_text::parse(*text) : std::nullopt;
  if (!request) {
    io.err << kUsage << "\n";
    return 2;
  }
  const std::string op = json_text::str_member(*request, "op").value_or("");
  const std::string history = json_text::str_member(*request, "history").value_or("");
  if (op == "summary") {
    // A value that is no 64-bit integer, such as 1.5, reads as absent and gives 7, whereas an
    // integer whose windows do not fit is refused below.
    const std::int64_t days = json_text::i64_member(*request, "stale_days").value_or(7);
    const Instant ref = io.now();
    if (!window_fits(io.err, ref, days, 2)) return 2;
    print_summary(io.out, history, days, ref);
    return 0;
  }
  if (op == "qualification") {
    const std::string manifest = json_text::str_member(*request, "qualification").value_or("");
    if (manifest.empty()) {
      io.err << "evals-trend: qualification op needs a manifest path\n";
      return 2;
    }
    // The request has no field for a cut or a text form, so this is JSON over the whole history.
    return qualification_report(io.out, io.err, history, manifest, true, std::nullopt);
  }
  io.err << kUsage << "\n";
  return 2;
}

}  // namespace

int run_evals_trend(const std::vector<std::string>& args, const Io& io) {
  if (args.empty()) return run_request(io);
  auto read = read_options(args, io.err);
  if (auto* code = std::get_if<int>(&read)) return *code;
  const Options& o = std::get<Options>(read);
  // Catches both a missing option and an empty value.
  if (o.history.empty()) {
    io.err << "evals-trend: --history is required\n" << kUsage << "\n";
    return 2;
  }
  // Read once, so every window of a call is measured from the same instant.
  const Instant ref = o.now ? *o.now : io.now();
  // Tested first, so it wins over `--by-cohort` and `--compare`.
  if (o.qualification) {
    if (o.mode != "report") {
      io.err << "evals-trend: --qualification requires --mode report (got '" << o.mode << "')\n";
      return 2;
    }
    return qualification_report(io.out, io.err, o.history, *o.qualification, o.json, o.since);
  }
  if (o.mode == "trend") {
    // The prior window starts two windows back, hence 2. The check precedes the look at the
    // history, so a bad window exits 2 even when the file is absent.
    if (!window_fits(io.err, ref, o.stale_days, 2)) return 2;
    if (history_missing(o.history)) {
      io.out << "evals trend: no_data (no history yet)\n";
      return 0;
    }
    // No cut is passed: `--since` has no effect on the trend.
    const Trend trend = trend_fold(read_rows(o.history, std::string("baseline"), std::nullopt), o.stale_days, ref);
    if (o.json)
      print_json(io.out, trend.document);
    else
      io.out << trend_text(trend.document);
    return trend.regressed.empty() ? 0 : 4;
  }
  if (o.mode == "summary") {
    if (!window_fits(io.err, ref, o.stale_days, 2)) return 2;
    // `--json` changes nothing here, an absent history gives a summary of no rows, and an alarm
    // shows in the line but not in the exit code.
    print_summary(io.out, o.history, o.stale_days, ref);
    return 0;
  }
  if (o.by_cohort) {
    // No variant is named, so the rows of all variants are scored.
    const Json cohorts = cohort_fold(read_rows(o.history, std::nullopt, o.since), o.prices ? &*o.prices : nullptr);
    if (o.json)
      print_json(io.out, cohorts);
    else
      io.out << cohort_text(cohorts);
    return 0;
  }
  if (o.compare) {
    if (!valid_compare_variant(*o.compare)) {
      io.err << "Error: --compare must be 'baseline' or 'v<N>', got '" << *o.compare << "'\n";
      return 1;
    }
    // The cut is made over all variants before the sides are split, so with `--since 1` just the
    // last line is left, whichever side it belongs to.
    const Json comparison = compare_variants(read_rows(o.history, std::nullopt, o.since), *o.compare);
    if (o.json)
      print_json(io.out, comparison);
    else
      io.out << compare_text(comparison);
    return 0;
  }
  // The report looks at one window, so it accepts spans that the trend and the summary refuse.
  if (!window_fits(io.err, ref, o.stale_days, 1)) return 2;
  if (history_missing(o.history)) {
    io.out << "evals report: no_data (no history yet)\n";
    return 0;
  }
  // Here the cut counts baseline rows alone: K rows of other variants at the end do not use it up.
  const Json report = report_fold(read_rows(o.history, std::string("baseline"), o.since), o.stale_days, ref, o.graduate,
                                  o.streak, o.planned ? &*o.planned : nullptr);
  if (o.json)
    print_json(io.out, report);
  else
    io.out << report_text(report);
  return report_exit_code(report);
}

// The request function runs only when there are no words, so a call with options does not touch
// standard input.
int run_evals_trend(const std::vector<std::string>& args) {
  const Io io{std::cout, std::cerr,
              []() -> Result<std::string, std::string> {
                // Nobody types a request at a terminal: waiting there would never end.
                if (::isatty(STDIN_FILENO) == 1) return Err(std::string("standard input is a terminal"));
                return safe_read::read_request("standard input could not be read");
              },
              [] { return time_text::now(); }};
  const int code = run_evals_trend(args, io);
  // Pushes the output out of the stream's buffer before the caller acts on the code.
  std::cout.flush();
  return code;
}

}  // namespace jiv::evals_trend
