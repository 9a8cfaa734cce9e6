#pragma once
// Why the sweep keeps a registry row, in the forms the sweep reports it.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace jiv::gc {

namespace keep {
struct Operator {};
struct Teamed {};
struct NotSpawn { std::string origin; };
struct NoProvenance {};
struct NodeConflict { std::string a, b; };
struct PrStateContradicts { std::string node, detail; };
struct PlanningUnclosed { std::string node, status; };
struct OpenWork { std::string node, status; };
struct OpenWorkStale { std::string node, status; };
struct Active { std::int64_t age_s = 0; };
struct TranscriptUnresolved {};
struct GraphUnreadable {};
struct OpenDoRow { std::string node; };
struct OpenPr { std::string node; std::int64_t pr = 0; };
struct DeadOpenWork { std::string node; };
struct LiveClaim { std::string detail; };
}  // namespace keep

using KeepReason =
    std::variant<keep::Operator, keep::Teamed, keep::NotSpawn, keep::NoProvenance, keep::NodeConflict,
                 keep::PrStateContradicts, keep::PlanningUnclosed, keep::OpenWork, keep::OpenWorkStale, keep::Active,
                 keep::TranscriptUnresolved, keep::GraphUnreadable, keep::OpenDoRow, keep::OpenPr, keep::DeadOpenWork,
                 keep::LiveClaim>;

/// The reason's name, then its fields: `OpenPr { node: "N1", pr: 4 }`.
std::string diagnostic(const KeepReason& reason);

/// The reason as the sweep's summary words it ("open pr", "sources disagree", ...).
std::string_view label(const KeepReason& reason);

}  // namespace jiv::gc
