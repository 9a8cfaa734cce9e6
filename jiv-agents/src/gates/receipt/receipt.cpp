/*
 * Decides whether a candidate commit is covered by a passing verification receipt found in event
 * journals. Each journal's text goes through take_lines, which parses, validates and deduplicates
 * receipts into one pool; pool_decision then picks the receipt of the highest generation for the
 * candidate and builds a decision object with a coverage report. receipt_decision_all treats its
 * journals as equals. receipt_decision lets the first journal decide and uses the later ones, the
 * mirrors, only to withdraw that decision or extend its coverage. Malformed lines and conflicts
 * are never dropped quietly: they mark coverage incomplete, and incomplete coverage cannot
 * satisfy.
 */
#include "gates/receipt/receipt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"
#include "journal/event_store/schema.h"
#include "journal/event_store/validate.h"
#include "journal/events/events_limits.h"

namespace jiv::verification_receipt {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kType = "verification_receipt";
// Up to this bound each whole number has its own double, so comparing generations as doubles
// cannot make two neighbours equal.
constexpr double kMaxGeneration = 9007199254740991.0;  // 2^53 - 1

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and a plain char may be negative.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Accepts digits of either case, which is why candidates are later compared without regard to
// case.
bool is_hex40(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool one_of(const Json& v, std::initializer_list<std::string_view> words) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), s) != words.end();
}

// A count of steps or a generation: finite, not negative, integral; an
// integral float such as 3.0 counts.
std::optional<double> whole_number(const Json& v) {
  // Integers and floats both come back as a double, so 3 and 3.0 compare equal later, while 3.5
  // fails the floor test.
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
  if (!std::isfinite(d) || d < 0 || std::floor(d) != d) return std::nullopt;
  return d;
}

// A missing key, a value that is not a string and a string of blanks all fail alike.
bool not_blank(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty();
}

// Both item bounds are inclusive, lengths are counted in bytes, and an empty string in the list
// fails the whole array.
bool string_array(const Json& v, size_t min_items, size_t max_items, size_t max_bytes) {
  if (!v.is_array() || v.size() < min_items || v.size() > max_items) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    size_t n = e.get_ref<const std::string&>().size();
    if (n < 1 || n > max_bytes) return false;
  }
  return true;
}

// The pointer refers into `obj`, so it must not outlive that object or be kept across a change to
// it. Null means the key is absent; a key holding JSON null gives a pointer to that value.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool data_fits(const Json& data) {
  const auto& limits = events_limits::limits();
  // A measure this reader does not know cannot prove any receipt small enough.
  if (limits.data_size_encoding != "compact-json-ascii-v1") return false;
  return event_store::validate::data_size(data) <= limits.max_data_bytes;
}

// Checks the receipt's payload field by field and then the rules between fields. One failed check
// rejects the whole receipt, which take_lines then counts as malformed.
bool valid_data(const Json& d) {
  if (!d.is_object()) return false;
  const Json* sha = member(d, "candidate_sha");
  const Json* mode = member(d, "mode");
  const Json* result = member(d, "result");
  if (!sha || !is_hex40(*sha)) return false;
  if (!mode || !one_of(*mode, {"full", "void", "advisory", "subset"})) return false;
  if (!result || !one_of(*result, {"passed", "failed", "stale", "pending", "unavailable", "not_configured"}))
    return false;
  const Json* expected_v = member(d, "steps_expected");
  const Json* executed_v = member(d, "steps_executed");
  const Json* generation_v = member(d, "generation");
  if (!expected_v || !executed_v || !generation_v) return false;
  auto expected = whole_number(*expected_v), executed = whole_number(*executed_v),
       generation = whole_number(*generation_v);
  if (!expected || !executed || !generation) return false;
  if (*executed > *expected) return false;
  if (*generation < 1 || *generation > kMaxGeneration) return false;
  const Json* scope = member(d, "scope");
  // The scope names one label per expected step, so seven labels need steps_expected 7. This also
  // keeps the expected count between 1 and 128.
  if (!scope || !string_array(*scope, 1, 128, 512) || static_cast<double>(scope->size()) != *expected) return false;
  const Json* command = member(d, "command");
  if (!command || !string_array(*command, 1, 4096, 4096)) return false;
  const Json* env = member(d, "environment");
  if (!env || !env->is_object() || !not_blank(*env, "host") || !not_blank(*env, "platform") ||
      !not_blank(*env, "runner"))
    return false;
  const Json* producer = member(d, "producer");
  if (!producer || !producer->is_object() || !not_blank(*producer, "kind") || !not_blank(*producer, "id")) return false;
  const Json* started_v = member(d, "started_at");
  const Json* finished_v = member(d, "finished_at");
  if (!started_v || !finished_v) return false;
  auto started = receipt_timestamp(*started_v), finished = receipt_timestamp(*finished_v);
  // Equal start and finish times are accepted; only a finish before the start is refused.
  if (!started || !finished || *finished < *started) return false;
  const auto& m = mode->get_ref<const std::string&>();
  const auto& r = result->get_ref<const std::string&>();
  // A full run cannot claim to have passed with steps left out: 6 executed of 7 expected is
  // invalid here, though the same counts may stand with another result.
  if (m == "full" && r == "passed" && (*expected < 1 || *executed != *expected)) return false;
  if (m == "void" && r == "passed") return false;
  return true;
}

// The envelope rules; `event` is already known to be a receipt by its type.
bool valid_receipt(const Json& event) {
  const Json* source = member(event, "source");
  if (!source || !one_of(*source, {"hook", "test", "target"})) return false;
  const Json* ts = member(event, "ts");
  if (!ts) return false;
  auto at = receipt_timestamp(*ts);
  // The clock is brought to microseconds, the precision of the receipt's stamp, before comparing.
  // A receipt dated in the future is rejected and so ends up among the malformed lines.
  if (!at || *at > std::chrono::time_point_cast<std::chrono::microseconds>(time_text::now())) return false;
  const Json* data = member(event, "data");
  return data && data_fits(*data) && valid_data(*data);
}

// The canonical text is the event dumped again without layout; it identifies duplicates and breaks
// ties between equal times.
struct Accepted {
  Stamp ts;
  std::string canonical;
  Json event;
};

// Malformed counts single lines, while unreadable counts whole journals.
struct Pool {
  std::vector<Accepted> receipts;
  std::uint64_t malformed = 0;
  std::uint64_t unreadable = 0;
};

// The `seen` set is shared by all journals of one decision, so a receipt copied into a mirror is
// pooled once.
void take_lines(std::string_view text, Pool& pool, std::set<std::string>& seen) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still processed; the remaining text then becomes empty and
    // ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    // With exceptions turned off, a parse error gives a discarded value, which is counted instead
    // of ending the read.
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded()) {
      ++pool.malformed;
      continue;
    }
    // Well-formed JSON that is no receipt is passed over without counting, since a journal may
    // hold other event types.
    if (!event.is_object()) continue;
    const Json* type = member(event, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != kType) continue;
    if (!valid_receipt(event)) {
      ++pool.malformed;
      continue;
    }
    // Dumping levels the spacing between tokens, but the ordered JSON type keeps key order, so the
    // same members in another order make a distinct receipt.
    std::string canonical = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (!seen.insert(canonical).second) continue;
    // Braced initialisers are evaluated from left to right, so the stamp is read before the event
    // is moved away. Reordering the fields of Accepted could break that. The stamp has a value
    // because valid_receipt already parsed it.
    pool.receipts.push_back(Accepted{*receipt_timestamp(event["ts"]), std::move(canonical), std::move(event)});
  }
}

// One journal's receipt lines, or none when it cannot be read. A journal with
// no store holds every type; the other types are passed over on reading.
std::optional<std::string> read_journal(const fs::path& journal) {
  auto text = event_store::journal_text_checked(journal, event_store::EventQuery::of_types({std::string(kType)}));
  if (!text) return std::nullopt;
  return std::move(*text);
}

Json decision(bool satisfied, Json mode, Json result, Json receipt, Json coverage) {
  Json d = Json::object();
  d["satisfied"] = satisfied;
  d["mode"] = std::move(mode);
  d["result"] = std::move(result);
  d["receipt"] = std::move(receipt);
  d["coverage"] = std::move(coverage);
  return d;
}

// An entry without text stands for a journal that could not be read. It raises the unreadable
// count and the remaining journals are still used.
Json pool_decision(std::string_view candidate, const std::vector<std::optional<std::string>>& texts) {
  Pool pool;
  std::set<std::string> seen;
  for (const auto& text : texts) {
    if (!text) {
      ++pool.unreadable;
      continue;
    }
    take_lines(*text, pool, seen);
  }
  // Sorting by time and then by text makes the outcome independent of the order of the journals;
  // the last element is the newest receipt.
  std::stable_sort(pool.receipts.begin(), pool.receipts.end(), [](const Accepted& a, const Accepted& b) {
    if (a.ts != b.ts) return a.ts < b.ts;
    return a.canonical < b.canonical;
  });
  Json coverage = Json::object();
  coverage["complete"] = pool.malformed == 0 && pool.unreadable == 0;
  coverage["malformed_lines"] = pool.malformed;
  coverage["unreadable_paths"] = pool.unreadable;
  // This is the number of distinct receipts kept, not the number of copies dropped.
  coverage["deduped_events"] = pool.receipts.size();

  std::vector<const Accepted*> matching;
  for (const auto& r : pool.receipts) {
    const auto& sha = r.event["data"]["candidate_sha"].get_ref<const std::string&>();
    // The pointers stay valid because the pool's vector is not changed after the sort.
    if (ascii_iequal(sha, candidate)) matching.push_back(&r);
  }
  if (matching.empty()) {
    // With no receipts at all the result is "unavailable". With receipts for other commits only it
    // is "stale", and the newest of them is shown.
    if (pool.receipts.empty()) return decision(false, nullptr, "unavailable", nullptr, std::move(coverage));
    const Json& newest = pool.receipts.back().event;
    const Json& mode = newest["data"]["mode"];
    return decision(false, mode.is_string() ? mode : Json(nullptr), "stale", newest, std::move(coverage));
  }
  double top = 0;
  // Generation outranks time: generation 3 written at 10:00 is chosen over generation 2 written at
  // 11:00. Valid generations start at 1, so the initial 0 is always replaced.
  for (const auto* r : matching) top = std::max(top, r->event["data"]["generation"].get<double>());
  std::vector<const Accepted*> latest;
  for (const auto* r : matching)
    if (r->event["data"]["generation"].get<double>() == top) latest.push_back(r);
  // Exact copies are already merged, so two entries here are different receipts claiming the same
  // generation. Neither is preferred, and the decision is "unavailable".
  if (latest.size() > 1) {
    coverage["complete"] = false;
    coverage["conflicting_latest"] = latest.size();
    return decision(false, nullptr, "unavailable", nullptr, std::move(coverage));
  }
  const Json& chosen = latest.front()->event;
  const Json& data = chosen["data"];
  // One malformed line or unreadable journal is enough to withhold satisfaction, even when the
  // chosen receipt itself passes. Its mode, result and content are still reported.
  bool satisfied = coverage["complete"].get<bool>() && data["mode"] == "full" && data["result"] == "passed" &&
                   gate_eligible_receipt(chosen);
  return decision(satisfied, data["mode"], data["result"], chosen, std::move(coverage));
}

// Returns null when the decision carries no receipt, so callers need not test for that first.
const Json* receipt_data_member(const Json& d, const char* key) {
  const Json& receipt = d["receipt"];
  if (!receipt.is_object()) return nullptr;
  const Json* data = member(receipt, "data");
  if (!data || !data->is_object()) return nullptr;
  return member(*data, key);
}

bool present(const fs::path& journal) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present. Failing
  // that, an event store belonging to the journal counts too.
  if (fs::exists(fs::symlink_status(journal, ec))) return true;
  auto store = event_store::try_store_path(journal);
  return store && fs::exists(*store, ec);
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text already checked by digits(). Callers pass at most six digits, so the largest value
// is 999999 and the int cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::optional<Stamp> receipt_timestamp(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  // YYYY-MM-DDTHH:MM:SS[.f{1,6}](Z|+00:00)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  std::string_view year = s.substr(0, 4), month = s.substr(5, 2), day = s.substr(8, 2), hour = s.substr(11, 2),
                   minute = s.substr(14, 2), second = s.substr(17, 2);
  for (auto part : {year, month, day, hour, minute, second})
    if (!digits(part)) return std::nullopt;
  std::string_view rest = s.substr(19);
  std::int64_t micros = 0;
  if (!rest.empty() && rest.front() == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    std::string_view fraction = rest.substr(1, n - 1);
    if (fraction.empty() || fraction.size() > 6) return std::nullopt;
    micros = number(fraction);
    // Pads the fraction to microseconds: ".5" is read as 5 and multiplied by ten five times,
    // giving 500000.
    for (size_t i = fraction.size(); i < 6; ++i) micros *= 10;
    rest = rest.substr(n);
  }
  // Only the two spellings of UTC are accepted, so stamps compare directly without any offset
  // arithmetic.
  if (rest != "Z" && rest != "+00:00") return std::nullopt;
  if (year == "0000") return std::nullopt;
  int y = number(year), mo = number(month), d = number(day), h = number(hour), mi = number(minute), se = number(second);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  // The year 2000 is a leap year and 1900 is not, so February 29 passes in the first and fails in
  // the second.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  // A leap second written as 60 is refused.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  // For 1970-01-02T00:00:01.5Z this is one day plus one second, 86401 seconds, and the stamp
  // becomes 86401500000 microseconds.
  std::int64_t secs = time_text::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                      h * 3600 + mi * 60 + se;
  return Stamp(std::chrono::microseconds(secs * 1000000 + micros));
}

// Asks more than validity: the receipt must come from the preflight script, on the host its
// producer id names, with a scope from a fixed list of labels. Types are checked again because
// this can be called with an event that valid_receipt has not seen.
bool gate_eligible_receipt(const Json& event) {
  if (!event.is_object()) return false;
  const Json* source = member(event, "source");
  if (!source || *source != "target") return false;
  const Json* data = member(event, "data");
  if (!data || !data->is_object()) return false;
  const Json* producer = member(*data, "producer");
  const Json* env = member(*data, "environment");
  if (!producer || !producer->is_object() || !env || !env->is_object()) return false;
  const Json* kind = member(*producer, "kind");
  if (!kind || *kind != "preflight") return false;
  const Json* id = member(*producer, "id");
  const Json* host = member(*env, "host");
  if (!id || !host || !id->is_string() || !host->is_string()) return false;
  // The colon belongs to the prefix, so host "box1" matches the id "box1:42" but not "box10:42".
  if (!id->get_ref<const std::string&>().starts_with(host->get_ref<const std::string&>() + ":")) return false;
  constexpr std::string_view kRunner = "scripts/ci/preflight.sh";
  const Json* runner = member(*env, "runner");
  if (!runner || *runner != kRunner) return false;
  const Json* command = member(*data, "command");
  if (!command || !command->is_array() || command->empty() || !command->front().is_string()) return false;
  const auto& program = command->front().get_ref<const std::string&>();
  // The script may be called by its bare relative path or by a longer path ending in it. The added
  // slash keeps "myscripts/ci/preflight.sh" from matching.
  if (program != kRunner && !program.ends_with(std::string("/") + std::string(kRunner))) return false;

  const std::string fmt(kFormatStep), test(kTestStep);
  // All seven of these labels must be in the scope; the four in the next list may be there as
  // well, and any other label disqualifies the receipt.
  const std::vector<std::string> required = {"smoke",
                                             fmt + ":jiv-agents",
                                             fmt + ":jiv",
                                             test + ":jiv-agents-unit",
                                             test + ":jiv-agents-e2e",
                                             test + ":jiv-unit",
                                             test + ":jiv-e2e"};
  const std::vector<std::string> extra = {"lead-arms:jiv", "file-budget:jiv", "tracker-gates:jiv",
                                          "squads-leak-guard:jiv"};
  const Json* scope = member(*data, "scope");
  if (!scope || !scope->is_array()) return false;
  std::set<std::string> labels;
  for (const auto& e : *scope) {
    if (!e.is_string()) return false;
    const auto& label = e.get_ref<const std::string&>();
    // A repeated label is refused, so it cannot pad the step count, which valid_data ties to the
    // scope's size.
    if (!labels.insert(label).second) return false;
    bool allowed = std::find(required.begin(), required.end(), label) != required.end() ||
                   std::find(extra.begin(), extra.end(), label) != extra.end();
    if (!allowed) return false;
  }
  return std::all_of(required.begin(), required.end(), [&](const std::string& l) { return labels.count(l) > 0; });
}

// Every journal has equal weight, so one unreadable path leaves the whole decision unsatisfied.
Json receipt_decision_all(std::string_view candidate, const std::vector<fs::path>& journals) {
  std::vector<std::optional<std::string>> texts;
  for (const auto& j : journals) texts.push_back(read_journal(j));
  return pool_decision(candidate, texts);
}

// The first journal must hold the candidate's receipt itself. Mirrors cannot supply a missing one;
// they can only show that the first journal is behind or that coverage is incomplete.
Json receipt_decision(std::string_view candidate, const std::vector<fs::path>& journals) {
  // Without journals the decision is "unavailable" and unsatisfied, although its coverage reads
  // complete with nothing counted.
  if (journals.empty()) return pool_decision(candidate, {});
  std::vector<std::optional<std::string>> texts{read_journal(journals.front())};
  Json d0 = pool_decision(candidate, texts);
  // A conflict inside the first journal is final, so the mirrors are not read.
  if (d0["coverage"].contains("conflicting_latest")) return d0;
  const Json* sha = receipt_data_member(d0, "candidate_sha");
  // The first journal has no receipt, or a stale one for another commit. The mirrors are left
  // unread and canonical_required marks the reason.
  if (!sha || !sha->is_string() || sha->get_ref<const std::string&>().size() != 40 ||
      !ascii_iequal(sha->get_ref<const std::string&>(), candidate)) {
    d0["coverage"]["canonical_required"] = true;
    d0["satisfied"] = false;
    return d0;
  }
  // Unreadable mirrors are counted apart from unreadable_paths, so a mirror that is out of reach
  // does not by itself withdraw a satisfied decision.
  std::uint64_t unavailable = 0;
  for (size_t i = 1; i < journals.size(); ++i) {
    auto text = read_journal(journals[i]);
    if (!text) {
      ++unavailable;
      continue;
    }
    // A mirror that was never written is no evidence either way.
    if (present(journals[i])) texts.push_back(std::move(text));
  }
  // Pools the first journal again together with the mirrors, so copies merge and differing
  // receipts come to light.
  Json da = pool_decision(candidate, texts);
  const Json* da_generation = receipt_data_member(da, "generation");
  const Json* d0_generation = receipt_data_member(d0, "generation");
  double g0 = d0_generation && d0_generation->is_number() ? d0_generation->get<double>() : 0;
  // If the first journal has generation 4 and a mirror has 5, the first one is behind. A mirror
  // holding a different receipt of generation 4 shows up as a conflict and is treated the same
  // way.
  bool ahead = (da_generation && da_generation->is_number() && g0 < da_generation->get<double>()) ||
               da["coverage"].contains("conflicting_latest");
  if (ahead) {
    da["satisfied"] = false;
    da["mode"] = nullptr;
    da["result"] = "unavailable";
    da["receipt"] = nullptr;
    da["coverage"]["mirror_ahead"] = true;
    if (unavailable > 0) da["coverage"]["unavailable_mirrors"] = unavailable;
    return da;
  }
  // The first journal's receipt stands, but coverage now spans the mirrors too, so a malformed
  // line in a readable mirror withdraws satisfaction.
  d0["coverage"] = da["coverage"];
  if (!d0["coverage"]["complete"].get<bool>()) d0["satisfied"] = false;
  if (unavailable > 0) d0["coverage"]["unavailable_mirrors"] = unavailable;
  return d0;
}

}  // namespace jiv::verification_receipt
