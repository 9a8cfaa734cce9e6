// The baseline set against one variant of the eval bank, and the release
// qualification report over the baseline history.
#include <filesystem>
#include <ostream>

#include "base/text/text.h"
#include "evals/evals_qualification/evals_qualification.h"
#include "evals/trend/internal/pairs.h"
#include "evals/trend/internal/text.h"
#include "evals/trend/trend.h"
#include "os/safe_read/safe_read.h"

namespace jiv::evals_trend {

namespace {

// A row without a variant counts as baseline, the same rule baseline_rows applies, so the modal
// revision and the per-task selection draw on the same rows.
bool is_baseline(const Row& r) { return !r.variant || *r.variant == "baseline"; }

// A missing revision becomes JSON null, which compare_text later prints as None.
Json rev_json(const std::optional<std::string>& rev) { return rev ? Json(*rev) : Json(); }

}  // namespace

// Accepts "baseline" or a lower-case v followed by ASCII digits alone. The size check makes at
// least one digit necessary, so "v0" passes and "v" does not.
bool valid_compare_variant(std::string_view variant) {
  if (variant == "baseline") return true;
  if (variant.size() < 2 || variant[0] != 'v') return false;
  for (char c : variant.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Each side's revision is chosen once over all its tasks together, not task by task. A task whose
// rows on one side all sit at another revision is therefore listed as missing on that side, even
// though the history holds rows for it.
Json compare_variants(const std::vector<Row>& rows, const std::string& variant) {
  const auto baseline_rev = modal_revision(baseline_rows(rows));
  const auto variant_rev = modal_revision(variant_rows(rows, variant));
  Json tasks = Json::object();
  Json missing_in_variant = Json::array();
  Json missing_in_baseline = Json::array();
  for (const auto& [task, group] : group_by_task(refs_of(rows))) {
    RowRefs base, var;
    for (const Row* r : group) {
      // The revisions are compared as optionals: when a side has no modal revision, its rows
      // without a revision still match.
      if (is_baseline(*r) && r->bank_rev == baseline_rev) base.push_back(r);
      // A separate test rather than an else, because with the variant "baseline" a row that names
      // it belongs to both sides.
      if (r->variant && *r->variant == variant && r->bank_rev == variant_rev) var.push_back(r);
    }
    if (base.empty()) missing_in_baseline.push_back(task);
    if (var.empty()) missing_in_variant.push_back(task);
    // Only tasks with rows on both sides get an entry, so a task known from a third variant alone
    // appears in both missing lists and not here.
    if (!base.empty() && !var.empty()) tasks[task] = internal::pair_entry("baseline", base, "variant", var);
  }
  Json out = Json::object();
  out["variant"] = variant;
  out["tasks"] = std::move(tasks);
  out["missing_in_variant"] = std::move(missing_in_variant);
  out["missing_in_baseline"] = std::move(missing_in_baseline);
  out["baseline_rev"] = rev_json(baseline_rev);
  out["variant_rev"] = rev_json(variant_rev);
  return out;
}

// Expects the whole document compare_variants builds, since at() throws on an absent key. Lines
// follow the order of the tasks object.
std::string compare_text(const Json& comparison) {
  const std::string variant = comparison.at("variant").get<std::string>();
  std::string out;
  for (const auto& [task, entry] : comparison.at("tasks").items())
    out += internal::pair_line(task, entry, "baseline", "baseline", "variant", variant);
  if (const auto& m = comparison.at("missing_in_baseline"); !m.empty())
    out += "  missing in baseline: " + internal::joined(m) + "\n";
  if (const auto& m = comparison.at("missing_in_variant"); !m.empty())
    out += "  missing in " + variant + ": " + internal::joined(m) + "\n";
  auto rev = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string("None"); };
  out += "  diff: git diff " + rev(comparison.at("baseline_rev")) + " " + rev(comparison.at("variant_rev")) + "\n";
  return out;
}

int qualification_report(std::ostream& out, std::ostream& err, std::string_view history_path,
                         std::string_view manifest_path, bool json, std::optional<std::uint64_t> last_k) {
  const std::string manifest_name(manifest_path);
  // The manifest is read, checked and parsed before the history is touched. Each failure returns 2
  // with a message on err and nothing on out.
  auto text = safe_read::read_regular(manifest_name, safe_read::kConfigCap);
  if (!text) {
    err << "evals-trend: cannot read qualification manifest " << manifest_name << ": " << text.error().reason << "\n";
    return 2;
  }
  if (!text::valid_utf8(*text)) {
    err << "evals-trend: cannot read qualification manifest " << manifest_name << ": is not valid UTF-8\n";
    return 2;
  }
  std::string parse_error;
  auto manifest = json_text::parse(*text, &parse_error);
  if (!manifest) {
    err << "evals-trend: qualification manifest " << manifest_name << " is not valid JSON: " << parse_error << "\n";
    return 2;
  }
  std::vector<Row> rows;
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing. With no history the rows stay
  // empty and the report is still produced from the manifest.
  if (std::filesystem::exists(std::filesystem::path(std::string(history_path)), ec))
    rows = read_rows(history_path, std::string("baseline"), last_k);
  const Json projection = evals_qualification::projection(qualification_rows(rows), *manifest);
  if (json)
    out << json_text::indented_dumps(projection, 2) << "\n";
  else
    out << evals_qualification::render_text(projection);
  // The code comes from the projection, so text and JSON output of the same data end with the same
  // one.
  return evals_qualification::exit_code(projection);
}

}  // namespace jiv::evals_trend
