/*
 * Supplies the template specialisations through which enumerations and records are converted. The
 * unit enumerations get a complete `Names` with their type name and spellings, while the other
 * types get a `Codec` whose `read` and `write` are declared here and defined elsewhere. The two
 * codec macros expand to the same declarations and differ in where the bodies come from. A
 * specialisation has to be declared before code that would instantiate the template for that type.
 */
#pragma once
// The codecs of every record and enumeration: the spellings of the unit
// enumerations, the enumerations that carry values (records.cpp), and the records
// walked from their key tables, which the build compiles in from data/records.tsv.

#include "mux/records/internal/codec.h"

namespace jiv::proto::records::codec {

// ---- Enumeration spellings ----------------------------------------------------

#define JIV_RECORD_NAMES(E, TYPE, ...)                                       \
  template <>                                                                \
  struct Names<E> {                                                          \
    static constexpr std::string_view type = TYPE;                           \
    static constexpr std::array<std::string_view, std::initializer_list<std::string_view>{__VA_ARGS__}.size()> names = {__VA_ARGS__}; \
  }

// The array holds strings alone, so a spelling's position is its one link to an enumerator.
// Putting a new word before "Up" would move "Up" from index 2 to 3. The array's size is computed
// from the arguments, 4 here, so there is no count to keep in step.
JIV_RECORD_NAMES(Dir, "Dir", "Left", "Right", "Up", "Down");
JIV_RECORD_NAMES(AgentBadge, "AgentBadge", "working", "blocked", "done");
JIV_RECORD_NAMES(AgentNoPaneReason, "AgentNoPaneReason", "live_paneless", "missing_harness", "missing_session_id",
                 "unsupported_harness", "liveness_unmeasured");
JIV_RECORD_NAMES(Reach, "Reach", "drive", "follow", "locate");
JIV_RECORD_NAMES(PaneActivity, "PaneActivity", "unmeasured", "running", "empty", "idle");
JIV_RECORD_NAMES(PlacementFallback, "PlacementFallback", "new_tab", "refuse");
// These spellings contain hyphens, which a C++ identifier cannot, so they have to be written out
// and cannot be made from the enumerators' names.
JIV_RECORD_NAMES(TemplateName, "TemplateName", "main-left", "main-top", "row-thirds", "col-thirds", "grid2x2");
JIV_RECORD_NAMES(Axis, "Axis", "Horizontal", "Vertical");
JIV_RECORD_NAMES(CardState, "CardState", "Ready", "Blocked", "InFlight");
JIV_RECORD_NAMES(BacklogVerb, "BacklogVerb", "RankTop", "Defer", "EndMission");

#undef JIV_RECORD_NAMES

// ---- Enumerations that carry values --------------------------------------------

#define JIV_RECORD_CODEC(T)                                   \
  template <>                                                 \
  struct Codec<T> {                                           \
    static std::string type() { return #T; }                  \
    static bool read(const Json& v, T& out, Ctx& c);          \
    static void write(std::string& out, const T& v);          \
  }

// `type()` turns the macro argument into text, so renaming the C++ type also changes the name it
// returns. The macro stops at the closing brace, and the semicolon after the use completes the
// struct.
JIV_RECORD_CODEC(PaneTarget);
JIV_RECORD_CODEC(TabSel);
JIV_RECORD_CODEC(SlotBinding);
JIV_RECORD_CODEC(LayoutBinding);
JIV_RECORD_CODEC(LayoutTreeSpec);
JIV_RECORD_CODEC(LayoutScope);

#undef JIV_RECORD_CODEC

// ---- Records walked from their key tables (data/records.tsv, compiled in) ----

#define JIV_TABLE_RECORD(T)                           \
  template <>                                         \
  struct Codec<T> {                                   \
    static std::string type() { return #T; }          \
    static bool read(const Json& v, T& out, Ctx& c);  \
    static void write(std::string& out, const T& v);  \
  }

// A line here provides declarations only; a record whose `read` or `write` is used without a
// definition fails at link time.
JIV_TABLE_RECORD(AnswerOption);
JIV_TABLE_RECORD(AnswerablePrompt);
JIV_TABLE_RECORD(AgentRow);
JIV_TABLE_RECORD(PanePlacement);
JIV_TABLE_RECORD(ResolvedPlacement);
JIV_TABLE_RECORD(AgentLaunchRequest);
JIV_TABLE_RECORD(LayoutSpec);
JIV_TABLE_RECORD(LayoutTreeChild);
JIV_TABLE_RECORD(PortalSlot);
JIV_TABLE_RECORD(LayoutSlot);
JIV_TABLE_RECORD(AnchoredLayoutSpec);
JIV_TABLE_RECORD(PaneInfo);
JIV_TABLE_RECORD(PaneMeta);
JIV_TABLE_RECORD(TabMeta);
JIV_TABLE_RECORD(SquadMeta);
JIV_TABLE_RECORD(BlockMeta);
JIV_TABLE_RECORD(RestoreRow);
JIV_TABLE_RECORD(BacklogCard);

#undef JIV_TABLE_RECORD

}  // namespace jiv::proto::records::codec
