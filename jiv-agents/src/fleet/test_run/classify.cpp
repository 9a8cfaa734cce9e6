/*
 * Decides from an argv whether a test run selects a whole suite, and supplies the lanes, claim
 * lease, slot counts and event lines that go with such runs. selects_whole_suite goes by the
 * program: a cargo argv is split at the harness "--" and scanned part by part, a pytest argv is
 * scanned for the first path that settles the matter, and anything else counts as whole. The scans
 * know which options take a separate value, so that the value is not mistaken for a test
 * selection. The one piece of changing state is RECEIVED_SIGNAL, written by the handler and polled
 * by the loops that wait.
 */
#include "fleet/test_run/classify.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <span>

#include "base/text/text.h"
#include "fleet/cargo_orphans/cargo_orphans.h"
#include "fleet/test_run/test_command.h"
#include "os/env/env.h"

namespace jiv::test_run {

namespace fs = std::filesystem;

// Atomic because the handler may write it at any point of a loop that polls it; a later signal
// replaces an earlier one.
std::atomic<std::int32_t> RECEIVED_SIGNAL{0};

extern "C" void record_signal(int sig) { RECEIVED_SIGNAL.exchange(sig); }

namespace {

std::string_view program_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool one_of(std::string_view w, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The character after the option must be "=", so "--test=t" matches "--test" and "--tests" does
// not.
bool joined_with_value(std::string_view w, std::span<const std::string_view> set) {
  for (auto o : set)
    if (w.size() > o.size() && w.substr(0, o.size()) == o && w[o.size()] == '=') return true;
  return false;
}

// Each of these narrows the run, so its presence alone settles the answer as not whole.
constexpr std::string_view kCargoTargeting[] = {
    "--test", "--bin", "--example", "--bench", "--doc", "-E", "--filterset", "--filter-expr"};
// These take the next word as their value; without the list the "pkg" of "-p pkg" would be read as
// a test name filter.
constexpr std::string_view kCargoValued[] = {
    "-p",         "--package",      "--exclude", "-F",     "--features",      "-j",           "--jobs",
    "--target",   "--target-dir",   "--profile", "--cargo-profile", "--color", "--config",     "-Z",
    "--test-threads", "--message-format", "--manifest-path", "--partition", "--retries"};
// "--skip" is here, so "-- --skip slow" passes over "slow" and the run stays whole.
constexpr std::string_view kHarnessValued[] = {
    "-Z", "--skip", "--color", "--format", "--logfile", "--test-threads", "--shuffle-seed"};
// With "-k" and "-m" listed, their expressions are passed over and "pytest -k expr" still counts
// as whole.
constexpr std::string_view kPytestValued[] = {
    "-c",        "-o",        "-p",         "-n",         "-k",           "-m",         "-W",
    "--tb",      "--cov",     "--dist",     "--html",     "--maxfail",    "--rootdir",  "--deselect",
    "--basetemp", "--junitxml", "--result-log", "--maxprocesses"};

// None while the part decides nothing; else whether it stays whole-suite.
std::optional<bool> scan_cargo_part(const std::vector<std::string>& a, std::size_t from, std::size_t to, bool harness) {
  bool skip = false;
  for (std::size_t i = from; i < to; ++i) {
    std::string_view w = a[i];
    if (skip) {
      skip = false;
      continue;
    }
    // Target selection is looked for only before the harness "--".
    if (!harness && (one_of(w, kCargoTargeting) || joined_with_value(w, kCargoTargeting))) return false;
    if (one_of(w, harness ? std::span<const std::string_view>(kHarnessValued) : std::span<const std::string_view>(kCargoValued))) {
      skip = true;
      continue;
    }
    // A bare word is a test name filter. An empty word counts as one too, and testing for it first
    // keeps front() off an empty string.
    if (w.empty() || w.front() != '-') return false;
  }
  return std::nullopt;
}

// The first test id, existing file or existing directory decides; other words, such as a missing
// path, are passed over. In "pytest missing.py tests" the directory decides, so the run is whole.
bool pytest_selects_whole_suite(const std::vector<std::string>& a, std::size_t from) {
  for (std::size_t i = from; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (one_of(w, kPytestValued)) {
      ++i;
      continue;
    }
    if (!w.empty() && w.front() == '-') continue;
    // The error_code overloads make a failed lookup false instead of an exception.
    std::error_code ec;
    // A "::" names a test inside a file, so it decides without the file having to exist.
    if (w.find("::") != std::string::npos || fs::is_regular_file(w, ec)) return false;
    if (fs::is_directory(w, ec)) return true;
  }
  return true;
}

}  // namespace

const std::vector<Lane>& lanes() {
  static const std::vector<Lane> table = {
      {0, "priority", "priority"}, {1, "repair", "repair"}, {2, "prepush", "prepush"},
      {3, "normal", "queue"},      {4, "full", "full"},
  };
  return table;
}

// The result runs from the most urgent lane down. Lane 0 yields to none, and an index past the
// table gives all lanes.
std::vector<int> yields_to(int lane) {
  std::vector<int> out;
  for (int i = 0; i < lane && i < static_cast<int>(lanes().size()); ++i) out.push_back(i);
  return out;
}

bool cargo_test_selects_whole_suite(const std::vector<std::string>& argv) {
  auto start = cargo_test_args_start(argv);
  if (!start) return false;
  const auto sep = std::find(argv.begin() + static_cast<std::ptrdiff_t>(*start), argv.end(), "--");
  // Without a "--" this equals argv.size(), and the harness part is left out below.
  const std::size_t split = static_cast<std::size_t>(sep - argv.begin());
  if (auto d = scan_cargo_part(argv, *start, split, false)) return *d;
  if (split < argv.size())
    if (auto d = scan_cargo_part(argv, split + 1, argv.size(), true)) return *d;
  return true;
}

bool selects_whole_suite(const std::vector<std::string>& argv) {
  if (argv.empty()) return true;
  if (cargo_test_args_start(argv)) return cargo_test_selects_whole_suite(argv);
  const std::string_view name = program_name(argv[0]);
  // A prefix match, so "pytest-3" counts as well.
  if (name.size() >= 6 && name.substr(0, 6) == "pytest") return pytest_selects_whole_suite(argv, 1);
  if (name.substr(0, std::min<std::size_t>(name.size(), 6)) == "python") {
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const std::string& w = argv[i];
      // A word without a dash ends the search, so an "-m" after a script name is not taken for the
      // interpreter's.
      if (w.empty() || w.front() != '-') return true;
      if (w == "-m") {
        if (i + 1 < argv.size() && argv[i + 1] == "pytest") return pytest_selects_whole_suite(argv, i + 2);
        return true;
      }
    }
    return true;
  }
  return true;
}

bool is_test_program(std::string_view program) {
  if (program.find("rustdoctest") != std::string_view::npos) return true;
  // Compares whole path components, so "/src/depsfoo/a" does not match.
  for (const auto& part : fs::path(program))
    if (part == "deps") return true;
  return false;
}

bool full_suite_lane() { return cargo_orphans::full_suite_env(); }

std::int64_t suite_claim_ttl_ms(std::uint64_t timeout_secs) {
  constexpr std::uint64_t kMin = 60'000, kMax = 86'400'000;
  // Capping before the multiplication keeps the product from overflowing. 10 s gives 10'000 and is
  // raised to 60'000; 61 s gives 61'000.
  if (timeout_secs >= kMax / 1000) return static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(std::max(timeout_secs * 1000, kMin));
}

std::string event_line(std::string_view run_id, std::string_view type, const Fields& fields, std::int64_t unix_secs) {
  std::string line = "test_run: ";
  line += type;
  line += " run=";
  line += run_id;
  line += " ts=" + std::to_string(std::max<std::int64_t>(unix_secs, 0));
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += k;
    line += '=';
    for (char c : v) line += c == '\n' || c == '\r' ? ' ' : c;
  }
  line += '\n';
  return line;
}

void emit(std::string_view run_id, std::string_view type, const Fields& fields) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string line = event_line(run_id, type, fields, secs);
  // One write, so lines of concurrent runs do not interleave; errors are ignored.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::vector<std::string> cargo_slot_keys(std::uint32_t n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) keys.push_back("test:cargo-run:" + std::to_string(i));
  return keys;
}

std::uint32_t build_slot_cap(std::optional<std::string_view> override_text, std::optional<double> load_1m) {
  // An override that does not parse falls through to the load rather than counting as zero. The
  // cap is applied in 64 bits, so a huge count cannot wrap to a small one when narrowed.
  if (override_text)
    if (const auto n = text::parse_decimal<std::uint64_t>(*override_text))
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 3));
  // A NaN would fail each comparison below and end at 0, so it is treated as an unknown load here.
  if (!load_1m || !std::isfinite(*load_1m)) return 1;
  const double l = *load_1m;
  if (l < 30) return 3;
  if (l <= 60) return 2;
  if (l <= 150) return 1;
  return 0;
}

std::uint32_t build_slot_cap(std::optional<double> load_1m) {
  const auto o = env::operator_switch("JIV_TEST_BUILD_SLOTS");
  return build_slot_cap(o ? std::optional<std::string_view>(*o) : std::nullopt, load_1m);
}

}  // namespace jiv::test_run
