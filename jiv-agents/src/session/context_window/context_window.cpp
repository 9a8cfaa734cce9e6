/*
 * Works out how many tokens a model's context window holds, how full it is, and whether a
 * compaction really took place. Window sizes come from measured routing rows in the config, with a
 * guess from the model id behind them; gpt-6-astra sessions instead use the settings stored in
 * their registry row. Usage is read from the tail of a transcript, and a session id from the head
 * of a rollout. Nothing is cached between calls, and failures come back as values: a
 * ContextWindowError, an empty optional or the id-based default with a note on stderr.
 */
#include "session/context_window/context_window.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/text.h"
#include "drivers/codex/codex_thread_args.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/read_only.h"

namespace jiv::context_window {

using agents_config::ConfigArray;
using agents_config::ConfigValue;
using json_text::Json;

// Substring search, case-sensitive, so a prefix or suffix around a listed name still matches. Any
// other id, the empty one included, gets 200000.
std::uint64_t window_for_model(std::string_view model) {
  // Matched on the id exactly as given: "[1m]" marks a long-context variant of any family.
  static constexpr std::array<std::string_view, 10> kLong = {
      "[1m]", "glm-5.2", "glm-5.3", "opus-5", "sonnet-5", "fable-5", "opus-4-8", "opus-4-7", "opus-4-6", "sonnet-4-6"};
  for (std::string_view s : kLong)
    if (model.find(s) != std::string_view::npos) return 1000000;
  return 200000;
}

namespace {

// Only A to Z change, whatever the locale; the bytes of multi-byte characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The id a row match compares: a trailing "[…]" variant marker cut, trimmed, lower-cased.
// Blanks around the id do not hide its marker.
std::string normalised(std::string_view id) {
  // For " Opus-5 [1m] " the steps give "Opus-5 [1m]", then "Opus-5 ", then "opus-5". The second
  // trim is needed because the cut can leave a blank before the bracket.
  id = text::trim(id);
  if (id.find('[') != std::string_view::npos && !id.empty() && id.back() == ']') id = id.substr(0, id.find('['));
  return ascii_lower(text::trim(id));
}

// A missing value and one of another type both read as empty, so a row without a model compares as
// an empty id.
std::string str_of(const ConfigValue* v) {
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

void warn(const std::string& model, const std::string& name, std::string_view reason) {
  std::fprintf(stderr, "context-window: routing row '%s' (name '%s') skipped: %.*s\n", model.c_str(), name.c_str(),
               static_cast<int>(reason.size()), reason.data());
}

// 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A date written %Y-%m-%d, the whole text, written back as YYYY-MM-DD.
std::optional<std::string> calendar_date(std::string_view s) {
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // The last part takes all the remaining text, so anything after the day is judged with it and
    // not ignored.
    const std::size_t end = i < 2 ? s.find('-', at) : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = s.substr(at, end - at);
    // The length limits keep each number small enough for an int. Shorter parts are allowed:
    // 2025-1-5 comes back as 2025-01-05.
    if (digits.empty() || digits.size() > (i == 0 ? 4u : 2u)) return std::nullopt;
    auto n = text::parse_decimal<std::uint32_t>(digits);
    if (!n) return std::nullopt;
    parts[i] = static_cast<int>(*n);
    at = end + 1;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = parts[0], m = parts[1], d = parts[2];
  // The month must be checked before it indexes kDays on the next line.
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  if (d > kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  // Three ints of at most 11 characters, two dashes and the terminator need 36 bytes, so the text
  // always fits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return std::string(buf);
}

}  // namespace

bool is_astra_model(std::string_view model) { return ascii_lower(model).find("gpt-6-astra") != std::string::npos; }

// Picks the smallest window among the usable rows for this model. A row counts only with a
// positive integer context and a valid measuring date; an unusable row is passed over and never
// ends the search.
WindowReading window_from_rows(std::string_view model, const ConfigArray& rows) {
  const std::string asked = normalised(model);
  std::optional<WindowReading> kept;
  for (const auto& row : rows) {
    if (!row.is_table()) continue;
    const std::string row_model = str_of(row.get("model"));
    // Both sides lose their variant marker, so a row for "opus-5" also answers for "opus-5[1m]".
    if (normalised(row_model) != asked) continue;
    const std::string name = str_of(row.get("name"));
    const ConfigValue* context = row.get("context");
    auto tokens = context ? context->as_integer() : std::nullopt;
    // A context that is absent or not an integer is passed over without a warning, as is a row
    // with no measuring date below.
    if (!tokens) continue;
    if (*tokens <= 0) {
      warn(row_model, name, "context is not a positive integer");
      continue;
    }
    const ConfigValue* at = row.get("context_measured_at");
    if (!at) continue;
    std::optional<std::string> date;
    if (const std::string* s = at->as_string()) {
      date = calendar_date(*s);
      if (!date) {
        warn(row_model, name, "context_measured_at is not YYYY-MM-DD");
        continue;
      }
    } else if (const agents_config::ConfigDateTime* dt = at->as_datetime()) {
      // A TOML date's text begins with its YYYY-MM-DD; a local time has none.
      date = dt->text.size() >= 10 ? calendar_date(std::string_view(dt->text).substr(0, 10)) : std::nullopt;
      if (!date) {
        warn(row_model, name, "context_measured_at carries a time but no date");
        continue;
      }
    } else {
      warn(row_model, name, "context_measured_at is not a date");
      continue;
    }
    const auto window = static_cast<std::uint64_t>(*tokens);
    // On a tie the earlier row stays, with its date and source: of 400000, 200000 and 200000 the
    // second is kept.
    if (kept && window >= kept->window) continue;
    WindowReading r;
    r.window = window;
    r.measured_at = date;
    if (const std::string* src = row.get("context_source") ? row.get("context_source")->as_string() : nullptr)
      r.source = *src;
    kept = std::move(r);
  }
  if (kept) return *kept;
  // The id goes in as given, not normalised, because the default depends on the "[1m]" marker that
  // normalising removes.
  return WindowReading{window_for_model(model), std::nullopt, std::nullopt};
}

// Rows are used only when the key is found and holds a list. In the other cases the id-based
// default is returned, and the scan of the candidate files below affects only what is printed.
WindowReading window_reading(std::string_view model, const std::filesystem::path& dir) {
  const WindowReading fallback{window_for_model(model), std::nullopt, std::nullopt};
  auto rows = agents_config::config_lookup(dir, {"routing", "models"});
  if (rows) {
    if (const ConfigArray* a = rows->as_array()) return window_from_rows(model, *a);
    std::fputs("context-window: routing.models is not a list of rows; using the id-based default\n", stderr);
    return fallback;
  }
  // No file holds the key: say when a file that does not parse may be why.
  for (const auto& c : agents_config::config_candidates(dir)) {
    // A candidate that cannot be read is passed over silently; only the first one that reads but
    // does not parse is reported.
    auto text = safe_read::read_regular(c, safe_read::kConfigCap);
    if (!text) continue;
    if (!agents_config::parse_document(*text)) {
      std::fprintf(stderr, "context-window: config %s does not parse as TOML; its routing.models rows are ignored\n",
                   c.string().c_str());
      break;
    }
  }
  return fallback;
}

// Gives the kind followed by the quoted text in brackets, as in Missing("threadId").
std::string ContextWindowError::message() const {
  const char* name = kind == Kind::Missing ? "Missing" : kind == Kind::Invalid ? "Invalid" : "Unreadable";
  return std::string(name) + "(" + json_text::quote(text) + ")";
}

namespace {

ContextWindowError missing(std::string t) { return {ContextWindowError::Kind::Missing, std::move(t)}; }
ContextWindowError invalid(std::string t) { return {ContextWindowError::Kind::Invalid, std::move(t)}; }
ContextWindowError unreadable(std::string t) { return {ContextWindowError::Kind::Unreadable, std::move(t)}; }

// A Codex window setting: its default when absent, else a non-negative integer.
Result<std::uint64_t, ContextWindowError> setting(const Json& config, const char* key, std::uint64_t fallback) {
  auto it = config.find(key);
  // Only an absent key takes the default; a key present with null or a string is an error.
  if (it == config.end()) return fallback;
  // The unsigned test comes first so that a value beyond the signed range is never read as a
  // negative number.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    return Err(invalid("Codex context setting is not an unsigned integer"));
  return it->get<std::uint64_t>();
}

}  // namespace

// Other models are answered from their id without touching the registry. For gpt-6-astra the exact
// session must be registered, since the window and percentage come from the harness arguments in
// its row. With both defaults the result is 272000 * 95 / 100 = 258400.
Result<std::uint64_t, ContextWindowError> effective_window_for_model(std::string_view model,
                                                                     std::string_view session_id) {
  if (!is_astra_model(model)) return window_for_model(model);
  const std::string_view id = text::trim(session_id, text::Blanks::Unicode);
  if (id.empty()) return Err(missing("exact Codex session id"));
  auto registry = registry_read::load(paths::AgentsHome::from_env().path() / "registry.json");
  if (!registry) return Err(unreadable(registry.error().message()));
  const state::RegistryEntry* row = registry->find_by_session("codex", id);
  if (!row) return Err(missing("Codex session registry row"));
  auto carry = codex_thread::parse_harness_args(row->harness_args);
  if (!carry) return Err(unreadable(carry.error()));
  auto window = setting(carry->config, "model_context_window", 272000);
  if (!window) return Err(window.error());
  auto percent = setting(carry->config, "effective_context_window_percent", 95);
  if (!percent) return Err(percent.error());
  if (*window == 0) return Err(invalid("context window must be positive"));
  if (*percent < 1 || *percent > 100) return Err(invalid("effective context window percent must be between 1 and 100"));
  // Capping the window before multiplying keeps the product at 87200000 or less, so a huge
  // configured window cannot overflow it.
  const std::uint64_t product = std::min<std::uint64_t>(*window, 872000) * *percent;
  // A product under 100 would divide down to zero: a window of 1 at 95 percent gives 95.
  if (product < 100) return Err(invalid("effective context window must be positive"));
  return product / 100;
}

std::string_view band_name(CompactionBand band) {
  switch (band) {
    case CompactionBand::Prepare:
      return "Prepare";
    case CompactionBand::Action:
      return "Action";
    case CompactionBand::None:
      break;
  }
  return "None";
}

// Tells how urgent compaction is; models other than gpt-6-astra get None. The thresholds are
// tested from the most urgent down, so the first that holds decides.
CompactionBand compaction_band(std::string_view model, std::uint64_t used, std::uint64_t window) {
  if (!is_astra_model(model)) return CompactionBand::None;
  // This absolute limit applies whatever the window, even one so large that the percentage would
  // still be low.
  if (used >= 250000) return CompactionBand::Action;
  if (window == 0) return CompactionBand::Action;  // nothing fits a window of no tokens
  // Adding half the window rounds to the nearest percent, so a band starts half a percent early.
  // With a window of 258400, 50388 tokens (19.5 percent) round to 20 and give Prepare, while 50000
  // give 19 and None.
  const unsigned __int128 pct = (static_cast<unsigned __int128>(used) * 100 + window / 2) / window;
  if (pct >= 25) return CompactionBand::Action;
  if (pct >= 20) return CompactionBand::Prepare;
  return CompactionBand::None;
}

namespace {

// The first of the places that is present, whatever its type.
const Json* first_present(const Json& receipt, std::initializer_list<const char*> places) {
  // The order of the places is their priority. A value of the wrong type still ends the search, so
  // the caller rejects it and does not fall through to a deeper place.
  for (const char* p : places) {
    const Json::json_pointer ptr(p);
    try {
      if (receipt.contains(ptr)) return &receipt.at(ptr);
    } catch (const Json::exception&) {
      // a step through a value that is not an object: not present
    }
  }
  return nullptr;
}

}  // namespace

// Accepts a receipt only if it names this thread, has the type contextCompaction and is completed,
// checked in that order. Each field may sit at the top level or in a nested place. An absent or
// non-string field is Missing, a string with the wrong value is Invalid. On success the receipt is
// returned unchanged.
Result<Json, ContextWindowError> verify_compaction_receipt(const Json& receipt, std::string_view thread_id) {
  if (!receipt.is_object()) return Err(missing("threadId"));
  const Json* thread = first_present(receipt, {"/threadId", "/params/threadId"});
  if (!thread || !thread->is_string()) return Err(missing("threadId"));
  if (thread->get_ref<const std::string&>() != thread_id) return Err(invalid("compaction receipt thread mismatch"));
  const Json* type = first_present(receipt, {"/type", "/item/type", "/params/item/type"});
  if (!type || !type->is_string()) return Err(missing("contextCompaction type"));
  if (*type != "contextCompaction") return Err(invalid("provider did not confirm context compaction"));
  const Json* status = first_present(receipt, {"/status", "/item/status", "/params/item/status"});
  if (!status || !status->is_string()) return Err(missing("contextCompaction status"));
  if (*status != "completed") return Err(invalid("provider compaction receipt is not completed"));
  return receipt;
}

namespace {

// A non-negative number held as a signed integer is accepted too; negatives, fractions and other
// types give nothing.
std::optional<std::uint64_t> unsigned_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The cache counts are optional, so an absent or unusable one counts as zero and does not discard
// the record.
std::uint64_t count_or_zero(const Json& usage, const char* key) {
  auto it = usage.find(key);
  return it == usage.end() ? 0 : unsigned_integer(*it).value_or(0);
}

// The last record of `chunk` that carries a usage; `partial_head` when the chunk
// starts inside a line, whose head is then not a whole record.
std::optional<UsageRecord> last_usage_in(std::string_view chunk, bool partial_head) {
  if (partial_head) {
    const auto nl = chunk.find('\n');
    // With no line break at all the chunk is one fragment, so nothing is left to search.
    chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
  }
  std::size_t end = chunk.size();
  while (end > 0) {
    // Walks backwards a line at a time. The search starts at end - 1 and end then moves to the
    // break it found, so end shrinks on every turn. For "a\nb\n" the lines seen are an empty one,
    // "b", then "a".
    const std::size_t start = chunk.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    const std::string_view line = chunk.substr(from, end - from);
    end = start == std::string_view::npos ? 0 : start;
    if (line.empty()) continue;
    auto value = json_text::parse(line);
    // A line that is not valid JSON, such as a last line still being written, is skipped and the
    // search goes on to older ones.
    if (!value) continue;
    if (auto record = parse_usage_record(*value)) return record;
  }
  return std::nullopt;
}

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

}  // namespace

// Only a line of type assistant whose message holds a usage with a non-negative integer
// input_tokens counts as a record. The model and the cache counts may be absent.
std::optional<UsageRecord> parse_usage_record(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto type = line.find("type");
  if (type == line.end() || !type->is_string() || *type != "assistant") return std::nullopt;
  auto message = line.find("message");
  if (message == line.end() || !message->is_object()) return std::nullopt;
  auto usage = message->find("usage");
  if (usage == message->end() || !usage->is_object()) return std::nullopt;
  auto input = usage->find("input_tokens");
  if (input == usage->end()) return std::nullopt;
  auto tokens = unsigned_integer(*input);
  if (!tokens) return std::nullopt;
  UsageRecord r;
  auto model = message->find("model");
  if (model != message->end() && model->is_string()) r.model = model->get<std::string>();
  r.input_tokens = *tokens;
  r.cache_creation_input_tokens = count_or_zero(*usage, "cache_creation_input_tokens");
  r.cache_read_input_tokens = count_or_zero(*usage, "cache_read_input_tokens");
  return r;
}

// Looks for the newest usage record in the last 256 KiB, then in the last 2 MiB. An empty optional
// is a success that means no record was found there; errors are kept for a file that cannot be
// opened or read.
Result<std::optional<UsageRecord>, ContextWindowError> read_last_usage(const std::filesystem::path& transcript) {
  // Only a regular file is read: a FIFO or a device named as a transcript would
  // block the read or never end it.
  auto opened = safe_read::open_regular(transcript, O_RDONLY, 0);
  if (!opened) return Err(unreadable(opened.error().reason));
  const int fd = *opened;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Err(unreadable(os_text(e)));
  }
  // The size is taken once, so lines appended after this point are not seen.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A near tail first: the last usage record is almost always in it, and a long
  // transcript is never read whole.
  constexpr std::uint64_t kNear = 262144, kFar = 2097152;
  std::optional<UsageRecord> found;
  for (std::uint64_t window : {kNear, kFar}) {
    // A file this small was read whole in the first pass, so a second would only repeat it.
    if (window == kFar && size <= kNear) break;
    // A 300000-byte file is read from offset 37856 in the first pass and from 0 in the second.
    const std::uint64_t from = size > window ? size - window : 0;
    std::string chunk(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      // pread may return fewer bytes than asked, so the loop moves both the buffer and the file
      // offset on by what has arrived.
      const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        return Err(unreadable(os_text(e)));
      }
      if (n == 0) break;  // cut shorter meanwhile: what is there is searched
      got += static_cast<std::size_t>(n);
    }
    // Drops the zero bytes left over from the initial fill when the file turned out shorter.
    chunk.resize(got);
    // An offset above zero may fall inside a line, so the text before the first line break is
    // discarded.
    found = last_usage_in(chunk, from > 0);
    if (found) break;
  }
  ::close(fd);
  return found;
}

// Takes the id from /payload/id in the first line of the rollout. Every failure, from an
// unreadable file to a blank id, gives the same empty result.
std::optional<std::string> rollout_session_id(const std::filesystem::path& rollout) {
  auto head = safe_read::read_regular_prefix(rollout, 65536);
  if (!head) return std::nullopt;
  // Without a line break the whole prefix is taken. A first line longer than 65536 bytes is cut
  // there, and yields no id if the cut text does not parse.
  const std::string_view first = std::string_view(*head).substr(0, head->find('\n'));
  auto value = json_text::parse(first);
  if (!value) return std::nullopt;
  const Json::json_pointer ptr("/payload/id");
  try {
    if (!value->contains(ptr)) return std::nullopt;
    const Json& id = value->at(ptr);
    if (!id.is_string() || text::trim(id.get_ref<const std::string&>(), text::Blanks::Unicode).empty())
      return std::nullopt;
    // Trimming served only the blank test; the id is returned with any blanks around it.
    return id.get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;  // a step through a value that is not an object
  }
}

}  // namespace jiv::context_window
