/*
 * Narrows the inventory rows step by step and takes the first one left whose capacity is neither
 * blocked nor exhausted. Priority, difficulty and role first settle a floor band; harness, support
 * and installation filters then shrink one candidate list, which is split into rows that clear the
 * floor and rows without a band. Each stage may add notes to the caller's chain, and the answer
 * carries a copy of it, so notes have to be appended before the answer is built.
 */
#include "routing/route_slot/grid.h"

#include <chrono>
#include <system_error>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "routing/route_gather/inv_row.h"
#include "routing/route_slot/decision.h"
#include "routing/route_slot/route_capacity.h"

namespace jiv::route_slot {

namespace fs = std::filesystem;
namespace rg = route_gather;

namespace {

std::string g_trim(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

// The pointer refers into obj and is valid only while obj lives unchanged. A value that is not an
// object reads as having no members.
const Json* g_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> g_text(const Json& obj, const char* key) {
  const Json* v = g_member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The static empty object lets this return a reference even when the member is missing or of
// another type; a local one would dangle.
const Json& g_object(const Json& obj, const char* key) {
  static const Json kEmpty = Json::object();
  const Json* v = g_member(obj, key);
  return v && v->is_object() ? *v : kEmpty;
}

bool g_band_word(std::string_view b) { return rg::band_rank(b).has_value(); }

// The error_code overload keeps a deleted or unreadable working directory from throwing; "."
// stands in for it.
fs::path g_cwd() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

double g_now() {
  const double s = std::chrono::duration<double>(time_text::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// The note goes in first because none takes its verdict from the last line.
Json g_refuse(Json& chain, const char* note) {
  chain.push_back(note);
  return none(chain);
}

}  // namespace

Json grid_leg(const Json& request, Json& chain) {
  // Anything but an array is dropped here, since push_back on a string or object would throw.
  if (!chain.is_array()) chain = Json::array();
  const Json& inventory = g_object(request, "inventory");
  // The key alone counts: even a null capacity stops the computation, and rows then simply have no
  // entry.
  Json reading = request.is_object() && request.contains("capacity")
                     ? request["capacity"]
                     : capacity(inventory, g_cwd(), std::nullopt, g_now());

  const Json& node = g_object(request, "node");
  // An unknown difficulty quietly stays "high", whereas an unknown priority is kept, noted and
  // then refused.
  std::string difficulty = "high";
  if (auto d = g_text(node, "difficulty")) {
    const std::string low = text::unicode_lower(g_trim(*d));
    if (g_band_word(low)) difficulty = low;
  }
  std::string priority = "p2";
  if (auto p = g_text(node, "priority"); p && !g_trim(*p).empty()) priority = text::unicode_lower(g_trim(*p));
  chain.push_back("grid difficulty(" + difficulty + ") priority(" + priority + ")");
  if (priority != "p0" && priority != "p1" && priority != "p2" && priority != "p3")
    return g_refuse(chain, "grid=invalid-input");

  const Json* declared = g_member(inventory, "declared");
  const Json* rows = g_member(inventory, "rows");
  if (!(declared && *declared == true) || !rows || !rows->is_array() || rows->empty())
    return g_refuse(chain, "grid=no-inventory-declared");

  // p0 and p3 override the difficulty in both directions: max with p3 gives low, low with p0 gives
  // high. p1 and p2 use the difficulty itself.
  std::string floor = priority == "p0" ? "high" : priority == "p3" ? "low" : difficulty;
  std::string objective = g_text(inventory, "objective").value_or("cheapest-that-clears");
  // Planning sets the floor instead of raising it, so max comes down to high.
  if (auto role = g_text(request, "role"); role && text::unicode_lower(g_trim(*role)) == "planning") {
    floor = "high";
    chain.push_back("grid role(planning) floors band(high)");
  }
  // Runs after planning and can only raise the floor. The objective changes even when the floor
  // does not, and the note shows the requested word: with floor medium and "MAX", which is no band
  // word, the floor stays medium.
  if (auto prot = g_text(request, "protected_role"); prot && !g_trim(*prot).empty()) {
    const std::string pfloor = g_text(request, "protected_role_floor").value_or("high");
    if (g_band_word(pfloor) && *rg::band_rank(pfloor) > rg::band_rank(floor).value_or(-1)) floor = pfloor;
    objective = "best-available";
    chain.push_back("grid protected-role(" + g_trim(*prot) + ") floor=" + pfloor);
  }

  std::vector<rg::InvRow> cands;
  for (const auto& r : *rows) cands.push_back(rg::inv_row(r));
  if (auto c = g_text(request, "constrain_harness"); c && !g_trim(*c).empty()) {
    const std::string want = g_trim(*c);
    std::erase_if(cands, [&](const rg::InvRow& r) { return r.harness != want; });
    chain.push_back("grid constrained to harness(" + want + ")");
  }
  // Counted after the harness constraint, so constrained-empty is reported only when the support
  // filter removed the last rows.
  const size_t n = cands.size();
  const auto substrate = g_text(request, "substrate");
  const auto permission = g_text(request, "permission_mode");
  const Json& seatable = g_object(request, "thread_seatable");
  std::erase_if(cands, [&](const rg::InvRow& r) { return !rg::candidate_supported(r.harness, substrate, permission, seatable); });
  if ((substrate && !g_trim(*substrate).empty()) || (permission && !g_trim(*permission).empty())) {
    if (n > 0 && cands.empty()) return g_refuse(chain, "grid=constrained-empty");
    chain.push_back("grid filtered by substrate(" + substrate.value_or("-") + ") permission(" +
                    permission.value_or("-") + ")");
  }
  const Json& installed = g_object(request, "harness_installed");
  // Only an explicit false refuses a row; a harness missing from the map passes.
  std::erase_if(cands, [&](const rg::InvRow& r) {
    if (r.harness.empty() || r.model.empty()) return false;
    auto it = installed.find(r.harness);
    if (it == installed.end() || *it != false) return false;
    chain.push_back("grid refuses " + r.name + ": harness '" + r.harness + "' not installed");
    return true;
  });

  const auto clearing = rg::order_candidates(rg::cleared_rows(cands, rg::band_rank(floor)), objective,
                                             g_text(inventory, "prefer_harness").value_or(""));
  const auto unbanded = rg::unbanded_rows(cands);
  if (clearing.empty() && unbanded.empty()) return g_refuse(chain, "grid=no-band-candidate");

  // The pointers refer into clearing and unbanded, which must outlive this list. Rows without a
  // band come last.
  std::vector<const rg::InvRow*> order;
  for (const auto& r : clearing) order.push_back(&r);
  for (const auto& r : unbanded) order.push_back(&r);
  for (const rg::InvRow* r : order) {
    const Json* entry = reading.is_object() ? g_member(reading, r->harness.c_str()) : nullptr;
    const RowCapacity rc = row_capacity(r->raw, entry);
    if (rc.state == "blocked" || rc.state == "exhausted") {
      chain.push_back("grid skip " + r->harness + "/" + r->name + " capacity=" + rc.state);
      continue;
    }
    // A state that is not recognised does not hold the row back; it is only renamed in the note.
    const std::string verdict = rc.state == "ok" || rc.state == "low" || rc.state == "available" ? rc.state
                                                                                                 : "unknown-permitted";
    std::string note = "grid candidate " + r->harness + "/" + r->name + " capacity=" + verdict;
    if (!rc.window.empty()) note += " window=" + rc.window;
    if (r->band.empty()) note += " band=unbanded";
    chain.push_back(std::move(note));
    Json lane = Json{{"harness", r->harness}, {"model", r->model}};
    for (const char* key : {"route", "account"})
      if (auto v = g_text(r->raw, key); v && !g_trim(*v).empty()) lane[key] = g_trim(*v);
    // May add an effort to the lane and a note to the chain, so it has to precede the return that
    // copies both.
    rg::validated_effort(lane, r->harness, r->effort, g_object(request, "effort_ok"), chain, "grid");
    return Json{{"status", "pick"}, {"candidate", std::move(lane)}, {"chain", chain}};
  }
  return g_refuse(chain, "grid=no-available-candidate");
}

}  // namespace jiv::route_slot
