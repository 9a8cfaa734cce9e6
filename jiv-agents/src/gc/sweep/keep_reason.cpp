/*
 * Renders a KeepReason in two forms: a diagnostic with the field values, and a fixed label for the
 * summary. The diagnostic visits the variant with one overload per alternative and assembles its
 * fields through with_fields and field. The label is a table lookup by the variant's index, so
 * kLabels has to keep the order of the alternatives in KeepReason.
 */
#include "gc/sweep/keep_reason.h"

#include <fmt/format.h>

#include "base/json_text/json_text.h"

namespace jiv::gc {

namespace {

// A text field shows as a quoted string, a number as itself.
std::string value(const std::string& s) { return json_text::compact_dumps(json_text::Json(s), false); }
std::string value(std::int64_t n) { return std::to_string(n); }

// Takes fields already rendered as "name: value" and joins them in argument order. For OpenPr with
// N1 and 4 the pieces are node: "N1" and pr: 4, giving OpenPr { node: "N1", pr: 4 }.
template <class... F>
std::string with_fields(std::string_view name, const F&... fields) {
  std::string out(name);
  // Without fields the bare name comes back, with no empty braces.
  if constexpr (sizeof...(F) > 0) {
    out += " { ";
    // The comma fold below runs left to right and clears this after the first field, so separators
    // fall only between fields.
    bool first = true;
    ((out += (first ? "" : ", ") + fields, first = false), ...);
    out += " }";
  }
  return out;
}

// The argument type picks the overload, and with it whether the value is quoted.
std::string field(std::string_view name, const std::string& s) { return fmt::format("{}: {}", name, value(s)); }
std::string field(std::string_view name, std::int64_t n) { return fmt::format("{}: {}", name, value(n)); }

// There is no catch-all overload, so a new alternative in KeepReason does not compile until it is
// given one here.
struct Diagnose {
  std::string operator()(const keep::Operator&) const { return "Operator"; }
  std::string operator()(const keep::Teamed&) const { return "Teamed"; }
  std::string operator()(const keep::NotSpawn& r) const { return with_fields("NotSpawn", field("origin", r.origin)); }
  std::string operator()(const keep::NoProvenance&) const { return "NoProvenance"; }
  std::string operator()(const keep::NodeConflict& r) const {
    return with_fields("NodeConflict", field("a", r.a), field("b", r.b));
  }
  std::string operator()(const keep::PrStateContradicts& r) const {
    return with_fields("PrStateContradicts", field("node", r.node), field("detail", r.detail));
  }
  std::string operator()(const keep::PlanningUnclosed& r) const {
    return with_fields("PlanningUnclosed", field("node", r.node), field("status", r.status));
  }
  std::string operator()(const keep::OpenWork& r) const {
    return with_fields("OpenWork", field("node", r.node), field("status", r.status));
  }
  std::string operator()(const keep::OpenWorkStale& r) const {
    return with_fields("OpenWorkStale", field("node", r.node), field("status", r.status));
  }
  std::string operator()(const keep::Active& r) const { return with_fields("Active", field("age_s", r.age_s)); }
  std::string operator()(const keep::TranscriptUnresolved&) const { return "TranscriptUnresolved"; }
  std::string operator()(const keep::GraphUnreadable&) const { return "GraphUnreadable"; }
  std::string operator()(const keep::OpenDoRow& r) const { return with_fields("OpenDoRow", field("node", r.node)); }
  std::string operator()(const keep::OpenPr& r) const {
    return with_fields("OpenPr", field("node", r.node), field("pr", r.pr));
  }
  std::string operator()(const keep::DeadOpenWork& r) const { return with_fields("DeadOpenWork", field("node", r.node)); }
  std::string operator()(const keep::LiveClaim& r) const { return with_fields("LiveClaim", field("detail", r.detail)); }
};

// Entry i belongs to alternative i of KeepReason. The labels of reasons that file a hold use the
// same words as hold_reason, but nothing ties the two lists together, so a rewording has to be
// made in both.
constexpr std::string_view kLabels[] = {
    "operator",
    "teamed",
    "not a spawn row",
    "no provenance: no source resolved a node (sessions, registry, name, transcript)",
    "sources disagree",
    "pr state contradicts",
    "planning assignment not finished by this session",
    "open work",
    "open work inside the retire window: the stale node pins the row",
    "active",
    "transcript unresolved",
    "graph unreadable",
    "open do row on done node",
    "open pr",
    "dead open work",
    "live claim held",
};
// Checks the count only; two swapped entries still compile and would mislabel both reasons.
static_assert(std::size(kLabels) == std::variant_size_v<KeepReason>);

}  // namespace

std::string diagnostic(const KeepReason& reason) { return std::visit(Diagnose{}, reason); }

// The view points at a string literal, so it stays valid after the reason is gone.
std::string_view label(const KeepReason& reason) { return kLabels[reason.index()]; }

}  // namespace jiv::gc
