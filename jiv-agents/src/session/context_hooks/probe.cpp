/*
 * Answers three command-line modes by returning an exit code and the texts for stdout and stderr
 * instead of printing them. `run_probe` parses its flags and formats what `transcript_reading`
 * finds, while the window and price modes work on their own arguments. In all three, 2 means the
 * arguments are wrong, 3 means that no answer can be given for them, and 0 comes with output.
 */
#include "session/context_hooks/probe.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text/text.h"
#include "session/context_window/context_window.h"
#include "session/model_price/model_price.h"

namespace jiv::context_hooks {

using json_text::Json;

namespace {

// Gives none for text that is not a number. A leading plus is accepted, a leading space is not.
std::optional<std::uint64_t> unsigned_arg(std::string_view s) { return text::parse_decimal<std::uint64_t>(s); }

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lowered_band(context_window::CompactionBand band) {
  std::string name(context_window::band_name(band));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

}  // namespace

Result<Json, std::string> transcript_reading(const std::filesystem::path& transcript, const std::string& session_id,
                                             const std::filesystem::path& cwd) {
  // A Codex rollout says whose it is; a caller's id is only the fall-back.
  const std::string session = context_window::rollout_session_id(transcript).value_or(session_id);
  // There are two layers to test: the outer result fails when the transcript cannot be read, and
  // the inner optional is empty when it holds no usage record.
  auto usage = context_window::read_last_usage(transcript);
  if (!usage) return Err("usage unreadable: " + usage.error().message());
  if (!*usage) return Err(std::string("no usage record"));
  const context_window::UsageRecord& u = **usage;
  std::uint64_t used = 0;
  // Cached tokens fill the window too, so all three counts are added, with each addition checked
  // for overflow.
  if (__builtin_add_overflow(u.input_tokens, u.cache_creation_input_tokens, &used) ||
      __builtin_add_overflow(used, u.cache_read_input_tokens, &used))
    return Err(std::string("usage token count overflow"));
  std::uint64_t window = 0;
  std::string source;
  Json measured_at, evidence;
  const bool astra = context_window::is_astra_model(u.model);
  if (astra) {
    // Only this branch uses the session, because the window is looked up for that session. The
    // other branch depends on the model and `cwd`.
    auto w = context_window::effective_window_for_model(u.model, session);
    if (!w) return Err("effective context window unreadable: " + w.error().message());
    window = *w;
    source = "harness";
  } else {
    const context_window::WindowReading r = context_window::window_reading(u.model, cwd);
    window = r.window;
    source = r.measured_at ? "measured" : "unmeasured";
    // Left unset, these two stay null, so the reading has the same eight keys in each case.
    if (r.measured_at) measured_at = *r.measured_at;
    if (r.source) evidence = *r.source;
  }
  // Must come before the division below.
  if (window == 0) return Err(std::string("context window is zero or percentage overflowed"));
  // Adding half the window rounds half up, and 128 bits keep the multiplication by 100 from
  // overflowing. For 213639 of 872000 this is 21799900 / 872000, which gives 24; one token more
  // gives 25.
  const auto pct = static_cast<std::uint64_t>((static_cast<unsigned __int128>(used) * 100 + window / 2) / window);
  const std::string band = lowered_band(context_window::compaction_band(u.model, used, window));
  Json reading = Json::object();
  reading["used_tokens"] = used;
  reading["window_tokens"] = window;
  reading["used_pct"] = pct;
  reading["model"] = u.model;
  reading["compaction_band"] = band;
  reading["window_source"] = source;
  reading["window_measured_at"] = measured_at;
  reading["window_evidence"] = evidence;
  return reading;
}

ModeAnswer run_probe(Words args, const std::string& default_session, const std::filesystem::path& cwd) {
  std::string session = default_session;
  std::optional<std::string> transcript;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--session") {
      // A trailing `--session` without a value sets an empty id and does not keep the default.
      session = i + 1 < args.size() ? args[++i] : std::string();
    } else if (a == "--transcript") {
      // Without a value the transcript stays unset, so the check after the loop reports it as
      // missing.
      if (i + 1 < args.size()) transcript = args[++i];
    } else if (a == "--json" || a == "-J") {
      json = true;
    } else {
      return {2, "", "context-run --probe: unknown argument `" + a + "`\n"};
    }
  }
  if (!transcript) return {2, "", "context-run --probe: --transcript is required\n"};
  auto reading = transcript_reading(*transcript, session, cwd);
  if (!reading) {
    // Only a window that cannot be worked out is worth a line: every other
    // failure is a transcript with nothing to show yet.
    const bool loud = reading.error().rfind("effective context window unreadable:", 0) == 0;
    return {3, "", loud ? "context-run --probe: " + reading.error() + "\n" : std::string()};
  }
  if (json) return {0, json_text::compact_dumps(*reading, false) + "\n", ""};
  const Json& r = *reading;
  std::string suffix = " [unmeasured default]";
  if (r["window_source"] == "harness") suffix = " [harness window]";
  // The date is a string whenever the source is "measured", which makes this conversion valid; in
  // the other cases it is null.
  if (r["window_source"] == "measured") suffix = " [measured " + r["window_measured_at"].get<std::string>() + "]";
  return {0,
          json_text::compact_dumps(r["used_pct"]) + "% used (" + json_text::compact_dumps(r["used_tokens"]) + " of " +
              json_text::compact_dumps(r["window_tokens"]) + " tokens), model " +
              json_text::compact_dumps(r["model"], false) + suffix + "\n",
          ""};
}

ModeAnswer run_effective_window(Words args) {
  std::optional<std::string> model;
  std::optional<std::uint64_t> cap, configured;
  std::uint64_t percent = 100;
  // Arguments are read as flag and value pairs. An unknown flag or a missing value ends with code
  // 2 and no message.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag != "--model" && flag != "--cap" && flag != "--configured" && flag != "--percent") return {2, "", ""};
    if (i + 1 >= args.size()) return {2, "", ""};
    const std::string& value = args[i + 1];
    if (flag == "--model") model = value;
    // An unreadable cap or configured value becomes none and leads to code 3 below, whereas an
    // unreadable percent falls back to 100.
    if (flag == "--cap") cap = unsigned_arg(value);
    if (flag == "--configured") configured = unsigned_arg(value);
    if (flag == "--percent") percent = unsigned_arg(value).value_or(100);
  }
  if (!model) return {2, "", ""};
  if (!cap || !configured || *cap == 0 || *configured == 0 || percent < 1 || percent > 100) return {3, "", ""};
  std::uint64_t product = 0;
  // Multiplying before dividing keeps precision: 200000 at 90 percent is 18000000 / 100 = 180000.
  // A product under 100 would give a window of zero, so it is refused like an overflow.
  if (__builtin_mul_overflow(std::min(*cap, *configured), percent, &product) || product < 100) return {3, "", ""};
  Json answer = Json::object();
  answer["model"] = *model;
  answer["configured"] = *configured;
  answer["max_context_window"] = *cap;
  answer["percent"] = percent;
  answer["effective"] = product / 100;
  return {0, json_text::compact_dumps(answer, false) + "\n", ""};
}

ModeAnswer run_model_price(Words args) {
  static const std::string kUsage =
      "usage: jiv-agents context-run --model-price <model> <input> <output> [cache_read] [cache_write] [--route "
      "<provider>]\n";
  std::vector<std::string> positional;
  std::optional<std::string> route;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The route may stand anywhere among the arguments. At the very end, without a value, it is
    // ignored.
    if (args[i] == "--route") {
      if (i + 1 < args.size()) route = args[++i];
      continue;
    }
    positional.push_back(args[i]);
  }
  // The model and two to four counts. The upper limit also keeps the index into `counts` within
  // its four slots.
  if (args.empty() || positional.size() < 3 || positional.size() > 5) return {2, "", kUsage};
  std::uint64_t counts[4] = {0, 0, 0, 0};
  for (std::size_t i = 1; i < positional.size(); ++i) {
    auto n = unsigned_arg(positional[i]);
    if (!n) return {2, "", "context-run --model-price: token counts are integers\n"};
    counts[i - 1] = *n;
  }
  const ModeAnswer unpriced{3, "unpriced\n", ""};
  auto book = model_price::price_book(model_price::state_dir());
  if (!book) return unpriced;
  auto rates = book->rates(positional[0], route);
  if (!rates) return unpriced;
  // The order must match `counts`: input, output, cache read, cache write.
  const std::optional<double> prices[4] = {rates->input, rates->output, rates->cache_read, rates->cache_write};
  double sum = 0;
  for (int i = 0; i < 4; ++i) {
    // Skipping zero counts before looking at the price means that a missing price matters only
    // when tokens were used at it.
    if (counts[i] == 0) continue;
    if (!prices[i]) return unpriced;
    sum += static_cast<double>(counts[i]) * *prices[i];
  }
  // Prices are per million tokens, so 1000 tokens at 3 print as 0.0030.
  return {0, fmt::format("{:.4f}\n", sum / 1000000.0), ""};
}

}  // namespace jiv::context_hooks
