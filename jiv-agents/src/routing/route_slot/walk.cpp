/*
 * Decides which declared lane a spawn should take, or why it takes none. A request with an
 * inventory, states or tier mode goes to its own leg; otherwise one Walk object settles the slot,
 * its lanes and its policy words, lets operator and node pins answer first, and then tries the
 * lanes in declared order. Each step adds a line to a shared chain, which goes into the decision
 * as its explanation and is later read back for the skipped lanes. Configuration mistakes end the
 * walk, while a lane that merely does not fit is skipped. What happens when no lane is left
 * depends on the counters and reset times gathered on the way.
 */
#include "routing/route_slot/walk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "routing/route_gather/lane_vocabulary.h"
#include "routing/route_gather/route_inventory.h"
#include "routing/route_slot/decision.h"
#include "routing/route_slot/internal/walk_read.h"
#include "routing/route_slot/grid.h"
#include "routing/route_slot/route_capacity.h"
#include "routing/route_slot/route_node_pin.h"
#include "routing/route_slot/route_slot.h"

namespace jiv::route_slot {

namespace fs = std::filesystem;
namespace rg = route_gather;
namespace wr = walk_read;

namespace {

// Ends in a dot, so the bare agents.profiles does not match and is kept whole wherever the prefix
// is stripped.
constexpr std::string_view kProfilePrefix = "agents.profiles.";





std::string trim_copy(std::string_view s) { return std::string(text::trim(s)); }
std::string lowered(std::string_view s) { return text::unicode_lower(text::trim(s)); }

/// One lane policy setting: its name, allowed words in message order, default.
/// Constant tables: nothing of them is built before main.
struct Setting {
  const char* key;
  std::span<const std::string_view> allowed;
  // Taken when the setting is absent, not a string or blank; a word that is present but not
  // allowed is an error instead.
  const char* fallback;
};

constexpr std::string_view kExhaustedWords[] = {"queue", "degrade", "refuse"};
constexpr std::string_view kLowWords[] = {"allow", "prefer_healthy", "skip"};
constexpr std::string_view kUnknownWords[] = {"allow", "skip"};
constexpr Setting kOnExhausted{"on_exhausted", kExhaustedWords, "refuse"};
constexpr Setting kOnLow{"on_low", kLowWords, "prefer_healthy"};
constexpr Setting kOnUnknown{"on_unknown", kUnknownWords, "allow"};

template <class Words>
std::string joined(const Words& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

/// The vendor a lane's route bills: the text before its first "," and then before its first "/".
std::string vendor_of(std::string_view route) {
  // For the route "acme/fast,other/slow" the first cut leaves "acme/fast" and the second "acme".
  // With no separator, find gives npos and substr keeps the whole text.
  route = route.substr(0, route.find(','));
  route = route.substr(0, route.find('/'));
  return trim_copy(route);
}

/// The smallest reset of a blocked or exhausted lane's account (every account when the row names none).
std::optional<double> earliest_reset(const Json* entry, const std::string& account) {
  const Json* resets = entry ? wr::member(*entry, "resets") : nullptr;
  if (!resets || !resets->is_object()) return std::nullopt;
  std::optional<double> best;
  for (auto it = resets->begin(); it != resets->end(); ++it) {
    // With an account named, only that account's reset counts; entries that are not numbers are
    // passed over, and nothing is returned when none is left.
    if (!account.empty() && it.key() != account) continue;
    if (!it->is_number()) continue;
    const double v = it->get<double>();
    if (!best || v < *best) best = v;
  }
  return best;
}

/// A JSON number for a time, whole when it is whole.
Json time_number(double t) {
  // Below 9.0e15 a double still holds each whole number exactly, so the cast loses nothing:
  // 4102444800.0 is written as 4102444800. Fractions, larger values and infinities stay doubles.
  if (std::isfinite(t) && t == std::floor(t) && std::fabs(t) < 9.0e15) return Json(static_cast<int64_t>(t));
  return Json(t);
}

int64_t saturated(double t) {
  // Casting a double outside the int64 range is undefined, so both ends are clamped first. The
  // negated comparison also catches NaN, which gives the maximum.
  if (!(t < 9.2233720368547758e18)) return std::numeric_limits<int64_t>::max();
  if (t < -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

/// One pass of the lane mode over one request.
class Walk {
 public:
  // Keeps a reference, so the request has to outlive the walk. One object serves one run, because
  // run appends to the chain and the policy list without clearing them.
  explicit Walk(const Json& request) : req_(request) {}

  // Settles the slot in a fixed order: strict policy, difficulty overrides, pins, then lanes or
  // grid. The capacity slot is filled only when the lanes are reached and their rows fold; on
  // earlier endings it stays as the caller passed it.
  Json run(std::optional<Json>& slot) {
    rung_ = wr::text(req_, "rung_base").value_or("agents.profiles");
    static const Json kNull = nullptr;
    const Json* profile = wr::member(req_, "profile");
    profile_ = profile ? *profile : kNull;
    // Only the lanes are judged by the reading; a walk that ends before them (and the
    // grid, which reads its own) never pays for one.
    capacity_given_ = wr::member(req_, "capacity") != nullptr;
    gate_bypassed_ = wr::flag(req_, "gate_bypassed");
    explicit_lane_ = wr::flag(req_, "explicit_lane");
    substrate_ = wr::text(req_, "substrate");
    permission_ = wr::text(req_, "permission_mode");
    // A blank harness constrains nothing, so it is left unset here and the later comparison is
    // skipped.
    if (auto c = wr::text(req_, "constrain_harness"); c && !text::trim(*c).empty()) constrain_ = c;
    const Json* seatable = wr::member(req_, "thread_seatable");
    seatable_ = seatable ? *seatable : Json::object();
    const Json& policy = wr::object(wr::member(req_, "policy"));
    const bool enforce = wr::flag(policy, "enforce_inventory");
    const Json* lanes = wr::member(req_, "lanes_raw");
    lanes_ = lanes ? *lanes : Json::array();

    // Under enforcement the slot is chosen by work verb, and the rung, profile and lanes taken
    // from the request above are replaced as a set.
    if (enforce) {
      const std::string access = access_word(policy);
      // A missing or blank word has already become unknown, so only a wrong word, such as full,
      // ends here.
      if (access != "local" && access != "remote" && access != "unknown") {
        chain_.push_back("slot=config routing.operator_access " + text::debug_quoted(access) +
                         " is not local|remote|unknown");
        return refused_decision(chain_, "policy-config-invalid", "routing.operator_access is not local|remote|unknown");
      }
      std::string verb;
      if (auto v = wr::text(req_, "work_verb"); v && !text::trim(*v).empty()) {
        verb = trim_copy(*v);
      } else {
        // Strips repeated prefixes, so agents.profiles.agents.profiles.review gives review. The
        // view points into rung_, so the verb must be copied out before rung_ is assigned below.
        std::string_view r = rung_;
        while (r.substr(0, kProfilePrefix.size()) == kProfilePrefix) r.remove_prefix(kProfilePrefix.size());
        verb = std::string(r);
      }
      verb = lowered(verb);
      const Json* entry = nullptr;
      if (const Json* slots = wr::member(req_, "slot_by_verb"); slots && slots->is_object()) entry = wr::member(*slots, verb);
      if (entry) {
        auto base = wr::text(*entry, "rung_base");
        rung_ = base && !base->empty() ? *base : std::string(kProfilePrefix) + verb;
        const Json* p = wr::member(*entry, "profile");
        profile_ = p ? *p : Json::object();
        const Json* l = wr::member(*entry, "lanes_raw");
        lanes_ = l ? *l : Json::array();
      } else {
        // A verb without a declared slot gets empty lanes, not the caller's, which leads to the
        // strict refusal below unless a pin answers first.
        rung_ = std::string(kProfilePrefix) + verb;
        profile_ = Json::object();
        lanes_ = Json::array();
      }
      // From here on a set strict_ also turns on the operator view checks and closes the way to
      // the grid.
      strict_ = StrictPolicy{access, verb};
    }

    // Has to run before the list check, because a difficulty level may replace the lanes. A
    // returned decision is a configuration error; nothing returned means go on.
    if (auto d = difficulty_overrides()) return std::move(*d);
    if (!lanes_.is_null() && !lanes_.is_array()) {
      chain_.push_back("slot=config " + rung_ + ".lanes must be a list; got " + json_text::compact_dumps(lanes_));
      return none(chain_);
    }
    if (lanes_.is_null()) lanes_ = Json::array();
    // Notes wait until the lanes have passed the list check, so a configuration error is not
    // preceded by them in the chain.
    for (auto& n : slot_notes_) chain_.push_back(std::move(n));

    if (wr::member(req_, "explicit_model_value") || wr::member(req_, "explicit_route_value") ||
        wr::member(req_, "explicit_vendor_value")) {
      if (auto d = operator_pin_leg(req_, chain_)) return std::move(*d);
    }
    // What the operator typed is asked before the node's own pin, and either leg can decline by
    // returning nothing.
    if (auto d = node_pin_leg(req_, chain_)) return std::move(*d);

    // An empty lane list means the slot leaves the choice open. Strict routing refuses that;
    // otherwise the grid picks from the inventory, unless the model is already occupied.
    if (lanes_.empty()) {
      if (strict_) {
        chain_.push_back("slot=strict-refusal slot " + rung_ +
                         " declares no lanes; strict routing refuses the harness default; declare " + rung_ +
                         ".lanes or type --model, -P or --route to pin");
        return refused_decision(chain_, "policy-no-declared-slot", "the effective work-kind slot declares no lanes");
      }
      chain_.push_back("slot " + rung_ + " has no lanes; grid over inventory");
      if (wr::flag(req_, "model_occupied")) {
        chain_.push_back("grid=model-axis-occupied");
        return none(chain_);
      }
      return grid_leg(req_, chain_);
    }
    chain_.push_back("slot " + rung_ + " lanes walked in declared order");
    // The order here is the index order used by the three accessors below. A bad word stops the
    // walk before any capacity is read.
    for (const Setting* s : {&kOnExhausted, &kOnLow, &kOnUnknown}) {
      auto word = lane_policy(*s);
      if (!word) return none(chain_);
      policies_.push_back(std::move(*word));
    }
    return walk_lanes(slot);
  }

 private:
  // These three are valid only once run has pushed all policy words; walk_lanes is entered after
  // that.
  const std::string& on_exhausted() const { return policies_[0]; }
  const std::string& on_low() const { return policies_[1]; }
  const std::string& on_unknown() const { return policies_[2]; }

  std::string access_word(const Json& policy) const {
    auto a = wr::text(policy, "operator_access");
    const std::string w = a ? lowered(*a) : std::string();
    return w.empty() ? std::string("unknown") : w;
  }

  // The level entry of `by_difficulty` may replace the lanes and hold settings of its own.
  std::optional<Json> difficulty_overrides() {
    // Returns a decision only for a malformed table. Otherwise it changes lanes_ and overrides_ in
    // place and queues any note for the chain.
    const Json* by = wr::member(profile_, "by_difficulty");
    if (!by || by->is_null()) return std::nullopt;
    if (!by->is_object()) {
      chain_.push_back("slot=config " + rung_ + ".by_difficulty must be a table");
      return none(chain_);
    }
    // Checks all keys, not just the level in use, so a misspelt level is reported even when this
    // node would not have read it.
    for (auto it = by->begin(); it != by->end(); ++it)
      if (it.key() != "low" && it.key() != "medium" && it.key() != "high") {
        chain_.push_back("slot=config " + rung_ + ".by_difficulty key " + text::debug_quoted(it.key()) +
                         " is not low|medium|high");
        return none(chain_);
      }
    if (by->empty()) return std::nullopt;
    const auto [level, note] = rg::effective_difficulty(wr::text(wr::object(wr::member(req_, "node")), "difficulty"));
    if (const Json* entry = wr::member(*by, level); entry && entry->is_object()) {
      for (auto it = entry->begin(); it != entry->end(); ++it)
        if (it.key() != "lanes" && it.key() != "on_low" && it.key() != "on_unknown" && it.key() != "on_exhausted") {
          chain_.push_back("slot=config " + rung_ + ".by_difficulty." + level + " has unknown field " +
                           text::debug_quoted(it.key()));
          return none(chain_);
        }
      if (const Json* l = wr::member(*entry, "lanes")) {
        // An empty list is refused because the walk would take it for a slot without lanes and
        // turn to the grid or the strict refusal.
        if (!l->is_array() || l->empty()) {
          chain_.push_back("slot=config " + rung_ + ".by_difficulty." + level +
                           ".lanes must be a non-empty list when declared");
          return none(chain_);
        }
        lanes_ = *l;
      }
      // Copies the whole entry, lanes included; only the policy keys are looked up in it later.
      overrides_ = *entry;
    }
    if (note) slot_notes_.push_back("slot note " + rung_ + " " + *note);
    return std::nullopt;
  }

  std::optional<std::string> lane_policy(const Setting& s) {
    // The difficulty level's value hides the profile's one by being present: a blank there gives
    // the built-in default, not the profile's word.
    const Json* v = overrides_.contains(s.key) ? &overrides_[s.key] : wr::member(profile_, s.key);
    std::string word = s.fallback;
    if (v && v->is_string() && !text::trim(v->get_ref<const std::string&>()).empty())
      word = lowered(v->get_ref<const std::string&>());
    // For example " Skip " becomes skip and passes for on_low, while a word outside the list adds
    // a line naming the allowed words and ends the walk.
    if (std::find(s.allowed.begin(), s.allowed.end(), word) != s.allowed.end()) return word;
    chain_.push_back("slot=config " + rung_ + "." + s.key + " " + text::debug_quoted(word) + " is not one of " +
                     joined(s.allowed, "|"));
    return std::nullopt;
  }

  uint64_t current_hour() const {
    // A given hour is wrapped, so 25 counts as 1. Otherwise epoch seconds give the UTC hour:
    // 4102444800 / 3600 is 1139568, and 1139568 % 24 is 0.
    if (auto h = wr::count(req_, "utc_now_hour")) return *h % 24;
    return static_cast<uint64_t>(slot_now()) / 3600 % 24;
  }

  /// Steps the lanes through their gates and capacity verdicts to one decision.
  Json walk_lanes(std::optional<Json>& slot) {
    std::vector<std::pair<std::string, Json>> declared;
    if (const Json* d = wr::member(req_, "declared_rows"); d && d->is_object())
      for (auto it = d->begin(); it != d->end(); ++it) declared.emplace_back(it.key(), *it);
    auto folded = rg::fold(rung_, lanes_, declared);
    if (!folded) {
      chain_.push_back(folded.error());
      return none(chain_);
    }
    const rg::LaneFold& f = *folded;
    // The const subscript needs the key to exist, which capacity_given_ has established. Only a
    // request without a reading causes one to be taken.
    reading_ = capacity_given_ ? req_["capacity"]
                               : capacity(wr::object(wr::member(req_, "inventory")), slot_cwd(), std::nullopt, slot_now());
    // Must come before the copy into slot, so the caller reports the same reading the lanes are
    // judged by.
    refresh(f);
    slot = reading_;
    // Sorted only for the message about a missing row; the lanes themselves keep their declared
    // order.
    std::vector<std::string> names;
    for (auto it = f.rows.begin(); it != f.rows.end(); ++it) names.push_back(it.key());
    std::stable_sort(names.begin(), names.end());
    const auto [counts, count_errors, caps] = vendor_maps(req_, slot_cwd());
    const std::string substrate = substrate_.value_or("-"), permission = permission_.value_or("-");

    // A low lane set aside under prefer_healthy, with what pick needs to take it after the loop.
    struct Demoted {
      size_t index;
      std::string label, row_name, window, age;
    };
    std::vector<Demoted> demoted;
    std::vector<double> resets;
    // Each is compared with the lane count after the loop, so its special verdict applies only
    // when that one reason removed all lanes.
    size_t view_skips = 0, identity_skips = 0, unknown_skips = 0;

    // Gates run in this order: hours, harness support, operator view, vendor cap, account
    // identity, pinned harness, capacity. The first lane through them all is returned at once, so
    // later lanes are not examined.
    for (size_t i = 0; i < f.pairs.size(); ++i) {
      const auto& [label, row_name] = f.pairs[i];
      const std::string name = lane_label(label, row_name);
      const Json* row = wr::member(f.rows, row_name);
      // A lane naming an undeclared row is a configuration mistake, so it ends the walk instead of
      // being skipped.
      if (!row) {
        chain_.push_back("slot=config " + label + " names no [[routing.models]] row '" + row_name +
                         "'; declared rows: " + (names.empty() ? std::string("(none)") : joined(names, ", ")) +
                         "; see jiv config route inventory");
        return none(chain_);
      }
      const std::string harness = row_value(*row, "harness"), hours = row_value(*row, "utc_hours"),
                        route = row_value(*row, "route"), account = row_value(*row, "account");
      if (!hours.empty()) {
        const auto window = rg::parse_utc_hours(hours);
        if (!window) {
          chain_.push_back("slot=config " + label + " utc_hours " + text::debug_quoted(hours) +
                           " is not H-H with 0 <= H <= 23 and start != end");
          return none(chain_);
        }
        const uint64_t h = current_hour();
        const auto [s, e] = *window;
        // The end hour is outside the window. With 9-17, hour 17 fails; with 22-6 the window wraps
        // past midnight, so 23 and 5 pass and 6 fails.
        const bool inside = s < e ? (h >= s && h < e) : (h >= s || h < e);
        if (!inside) {
          chain_.push_back("slot skip " + name + " outside utc_hours(" + hours + ") now=" + std::to_string(h) + "z");
          continue;
        }
      }
      if (!rg::candidate_supported(harness, substrate_, permission_, seatable_)) {
        chain_.push_back("slot skip " + name + " harness " + text::debug_quoted(harness) + " cannot carry substrate(" +
                         substrate + ") permission(" + permission + ")");
        continue;
      }
      if (strict_) {
        const std::string view = row_value(*row, "operator_view");
        const auto native = native_view_for(harness);
        // A label has to match the harness's own native view and the row must have no route. A
        // claude row labelled claude-native passes, but the same row with a route is a
        // contradiction. This is checked under local access too.
        if (!view.empty() && (!native || view != *native || !route.empty())) {
          chain_.push_back("slot=config " + label + " row '" + row_name + "' labels operator_view=" +
                           text::debug_quoted(view) + " but its coordinate (harness " + text::debug_quoted(harness) +
                           ", route " + text::debug_quoted(route) + ") is not that native view");
          return refused_decision(chain_, "policy-view-contradiction",
                                  "an operator_view label contradicts the row's own harness/route coordinate");
        }
        // Local access takes unlabelled rows. Under remote or unknown a row needs its native
        // label, and as wrong labels were refused above, the rows skipped here are unlabelled
        // ones.
        if (strict_->operator_access != "local" && !(native && view == *native)) {
          if (!native)
            chain_.push_back("slot skip " + name + " no native view kind for harness " + text::debug_quoted(harness) +
                             " (operator_access=" + strict_->operator_access + ")");
          else
            chain_.push_back("slot skip " + name + " no verified native view (operator_access=" +
                             strict_->operator_access + ")");
          ++view_skips;
          continue;
        }
      }
      const std::string vendor = vendor_of(route);
      if (vendor.empty()) {
        chain_.push_back("slot note " + name + " uncapped (no vendor declared)");
      } else {
        // An account on record with another vendor than the route bills makes the row contradict
        // itself, so the walk stops before any cap is applied to the wrong vendor.
        if (const Json* recorded = wr::member(req_, "account_record_vendors"); !account.empty() && recorded &&
                                                                         recorded->is_object())
          if (auto rv = wr::text(*recorded, account); rv && !rv->empty() && *rv != vendor) {
            chain_.push_back("slot=config " + label + " account '" + account + "' resolves vendor '" + *rv +
                             "', contradicting the lane route '" + route + "'");
            return none(chain_);
          }
        if (auto cap = wr::count(caps, vendor)) {
          // A capped vendor whose live count failed cannot be judged, so the walk stops. The gate
          // bypass waives only this missing count; a known full count still skips the lane.
          if (auto why = wr::text(count_errors, vendor)) {
            if (!gate_bypassed_) {
              chain_.push_back("slot=provider-count-unavailable " + label + " " + vendor + ": " + *why);
              return none(chain_);
            }
            chain_.push_back("slot note " + name + " " + vendor + " count unavailable (" + *why +
                             "); JIV_SPAWN_GATE=0 keeps the lane");
          } else {
            // No count for the vendor is read as zero live. At 3 live with a cap of 3 the lane is
            // skipped, and a cap of 0 shuts it out altogether.
            const uint64_t live = wr::count(counts, vendor).value_or(0);
            if (live >= *cap) {
              chain_.push_back("slot skip " + name + " provider " + vendor + " at " + std::to_string(live) + " of " +
                               std::to_string(*cap) + evidence_suffix("gate-probe", "") +
                               "; holders: jiv agents provider-cap status; free one: jiv agents stop <name>; queue: "
                               "jiv agents provider-cap decide <lane> --answer wait");
              continue;
            }
          }
        } else {
          chain_.push_back("slot note " + name + " uncapped (" + vendor + ")");
        }
      }
      const Json* entry = wr::member(reading_, harness);
      // Identity matters only for a lane that names an account and has no route. Missing evidence
      // reads as unknown, which skips only under on_unknown=skip, while a mismatch skips under
      // either word.
      if (!account.empty() && route.empty()) {
        const Json& evidence = wr::object(entry ? wr::member(*entry, "evidence") : nullptr);
        const std::string identity = wr::text(evidence, account).value_or("unknown");
        if (identity == "mismatch") {
          ++identity_skips;
          chain_.push_back("slot skip " + name + " account_identity_mismatch");
          continue;
        }
        if (identity == "unknown" && on_unknown() == "skip") {
          ++identity_skips;
          chain_.push_back("slot skip " + name + " account_identity_unknown (on_unknown=skip)");
          continue;
        }
      }
      // This skip raises no counter, so one such lane is enough to rule out the verdicts that need
      // all lanes to share a reason.
      if (constrain_ && *constrain_ != harness) {
        chain_.push_back("slot skip " + name + " harness " + text::debug_quoted(harness) + " is not the pinned " +
                         text::debug_quoted(*constrain_));
        continue;
      }

      const RowCapacity rc = row_capacity(*row, entry);
      const std::string suffix = evidence_suffix(rc.window, rc.age);
      // Captures the loop's locals by reference, which holds because it is called only within this
      // pass and its result is returned directly.
      auto take = [&](const std::string& state) {
        return pick(chain_, f.rows, f.lanes, reading_,
                    PickArgs{i, label, row_name, state, rc.window, rc.age, "", strict_});
      };
      if (rc.state == "ok" || rc.state == "available") return take(rc.state);
      if (rc.state == "low") {
        if (on_low() == "allow") return take("low");
        if (on_low() == "skip") {
          chain_.push_back("slot skip " + name + " capacity=low (on_low=skip)" + suffix);
        } else {
          // Set aside, not rejected: a healthy lane further down wins, and otherwise the first one
          // set aside is used after the loop.
          demoted.push_back({i, label, row_name, rc.window, rc.age});
          chain_.push_back("slot demote " + name + " capacity=low (on_low=prefer_healthy)");
        }
        continue;
      }
      if (rc.state == "blocked" || rc.state == "exhausted") {
        // Remembers when this lane may open again; the queue answer below derives its retry time
        // from these.
        if (auto r = earliest_reset(entry, account)) resets.push_back(*r);
        chain_.push_back("slot skip " + name + " capacity=" + rc.state + suffix);
        continue;
      }
      // A row with utc_hours is exempt: having passed its window it is taken with unknown capacity
      // even under on_unknown=skip.
      if (on_unknown() == "skip" && hours.empty()) {
        chain_.push_back("slot skip " + name + " capacity=" + rc.state + " (on_unknown=skip)" + suffix);
        ++unknown_skips;
        continue;
      }
      return take("unknown-permitted");
    }

    const size_t lanes = f.pairs.size();
    // Comes before all the empty-handed verdicts, so a low lane is used sooner than the spawn is
    // queued or refused. The front entry is the earliest in declared order.
    if (!demoted.empty()) {
      const Demoted& d = demoted.front();
      return pick(chain_, f.rows, f.lanes, reading_,
                  PickArgs{d.index, d.label, d.row_name, "low", d.window, d.age,
                           "no healthy lane; on_low=prefer_healthy", strict_});
    }
    if (strict_ && view_skips > 0 && view_skips == lanes) {
      chain_.push_back("slot=strict-refusal every lane in " + rung_ +
                       " lacked the required operator view (operator_access=" + strict_->operator_access + ")");
      return refused_decision(chain_, "policy-no-qualified-lane",
                              "the operator_access filter left no lane in the effective slot");
    }
    // Answers before the identity, queue and refuse verdicts, so with a lane typed by the operator
    // or the gate bypassed, on_exhausted is not consulted.
    if (explicit_lane_ || gate_bypassed_) {
      chain_.push_back(std::string("slot=exhausted degrade (") +
                       (explicit_lane_ ? "the command line already names the lane" : "JIV_SPAWN_GATE=0") + ")");
      return none(chain_);
    }
    // Switching accounts is asked for only when identity removed all lanes; one lane lost to
    // capacity leads on to the exhaustion policy.
    if (identity_skips > 0 && identity_skips == lanes) {
      chain_.push_back("slot=manual_account_switch_required");
      return none(chain_);
    }
    if (on_exhausted() == "queue") {
      const double now = slot_now();
      std::optional<double> retry;
      // Resets already past are ignored. With now at 100 and resets of 90, 250 and 180, the retry
      // time is 180; with none ahead, the answer carries no retry_at.
      for (double r : resets)
        if (r > now && (!retry || r < *retry)) retry = r;
      // The chain shows whole seconds while the payload keeps a fraction: 180.5 appears as 180
      // here and as 180.5 in retry_at.
      chain_.push_back("slot=exhausted queue" + (retry ? " retry_at=" + std::to_string(saturated(*retry)) : ""));
      Json payload = Json{{"status", "refused"}, {"reason", "slot_exhausted"}, {"verb", exhausted_verb()},
                          {"lanes", lanes_from_chain(chain_)}};
      if (retry) payload["retry_at"] = time_number(*retry);
      Json d = queue_decision(chain_);
      if (d.is_object()) d["exhausted_payload"] = std::move(payload);
      return d;
    }
    // Marked apart from true exhaustion because no lane was found full, only unread. Under degrade
    // the same lanes fall through to the general ending.
    if (unknown_skips > 0 && unknown_skips == lanes && on_exhausted() == "refuse") {
      chain_.push_back("slot=unknown refuse");
      Json d = none(chain_);
      if (d.is_object()) d["reason_kind"] = "capacity-unknown";
      return d;
    }
    chain_.push_back("slot=exhausted " + on_exhausted());
    return exhausted_decision(chain_);
  }

  // Stale or absent usage readings are measured again once, within the request's bound.
  void refresh(const rg::LaneFold& f) {
    // A reading the caller supplied is not measured again. Without on_unknown=skip an unread lane
    // could still be taken, so the wait for new readings is not spent.
    if (capacity_given_ || !wr::flag(req_, "capacity_refresh") || on_unknown() != "skip") return;
    const size_t outdated = outdated_lane_count(f.pairs, f.rows, reading_);
    if (outdated == 0) return;
    const uint64_t timeout = wr::count(req_, "capacity_refresh_timeout_secs").value_or(60);
    const fs::path cwd = slot_cwd();
    auto readings = refresh_usage_readings(cwd, timeout, 0);
    // A failed refresh is only noted; the walk goes on with the earlier reading.
    if (!readings) {
      chain_.push_back("slot refresh unavailable");
      return;
    }
    // Replaces the whole reading, not just the outdated lanes, so all lanes are judged by one
    // measurement.
    reading_ = capacity(wr::object(wr::member(req_, "inventory")), cwd, readings, slot_now());
    chain_.push_back("slot refresh accounts usage (" + std::to_string(outdated) + " lanes outdated)");
  }

  std::string exhausted_verb() const {
    // Reads the request's own rung, because strict routing may have replaced rung_. One prefix is
    // removed, and a rung without it gives an empty verb.
    auto r = wr::text(req_, "rung_base");
    if (r && r->substr(0, kProfilePrefix.size()) == kProfilePrefix) return r->substr(kProfilePrefix.size());
    return "";
  }

  const Json& req_;
  std::string rung_;
  Json profile_;
  Json reading_;
  bool capacity_given_ = false;
  bool gate_bypassed_ = false;
  bool explicit_lane_ = false;
  std::optional<std::string> substrate_, permission_, constrain_;
  Json seatable_;
  Json lanes_;
  // Starts as an empty object so that lane_policy can look up keys when no difficulty level
  // applied.
  Json overrides_ = Json::object();
  std::optional<StrictPolicy> strict_;
  Json chain_ = Json::array();
  std::vector<std::string> slot_notes_;
  std::vector<std::string> policies_;
};

}  // namespace

// Only the lane walk can fill capacity_slot. A mode other than these three falls through to that
// walk.
void resolve_slot_walk(Json& answer, const Json& request, std::optional<Json>& capacity_slot) {
  if (auto mode = wr::text(request, "mode")) {
    if (*mode == "inventory") {
      answer = route_inventory::inventory_leg(request);
      return;
    }
    if (*mode == "states") {
      answer = states_leg(request);
      return;
    }
    if (*mode == "tier") {
      answer = tier_leg(request);
      return;
    }
  }
  answer = Walk(request).run(capacity_slot);
}

fs::path slot_cwd() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// A clock set before the epoch reads as 0, which keeps the conversion to an unsigned hour in
// range.
double slot_now() {
  const double s = std::chrono::duration<double>(time_text::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// An absent value and a blank one both come back empty, so callers test only for emptiness.
std::string row_value(const Json& row, std::string_view key) {
  auto v = wr::text(row, key);
  return v ? trim_copy(*v) : std::string();
}

// Harnesses without an entry have no native view, so strict routing skips their unlabelled rows
// unless access is local, and refuses labelled ones.
std::optional<std::string> native_view_for(std::string_view harness) {
  if (harness == "codex") return "codex-native";
  if (harness == "claude") return "claude-native";
  return std::nullopt;
}

}  // namespace jiv::route_slot
