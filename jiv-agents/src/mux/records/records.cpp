/*
 * Converts the mux records to compact JSON and back. Variant types are coded by hand here: a
 * reader has tag() split the value into a name and an optional payload, matches the name against
 * its list, and passes the payload to that type's codec, while the writers mirror this with
 * put_unit and put_newtype. A Ctx travels down through the readers to carry the error. The public
 * templates at the end parse text strictly where they are given text, call these codecs, and are
 * instantiated for a fixed list of types.
 */
#include "mux/records/records.h"

#include <charconv>
#include <cmath>

#include "mux/records/internal/tables.h"

namespace jiv::proto {

// Only the fields that the kind of node uses are compared, so two leaves with the same slot are
// equal whatever their axis or children hold. For splits, comparing children comes back here
// through each child's tree.
bool LayoutTreeSpec::operator==(const LayoutTreeSpec& o) const {
  if (leaf != o.leaf) return false;
  if (leaf) return slot == o.slot;
  return axis == o.axis && children == o.children;
}

namespace records::codec {
namespace {

// The fields of the two struct variants that travel as one-key objects.
struct Split {
  Axis axis = Axis::Horizontal;
  std::vector<LayoutTreeChild> children;
};
struct ScopeTab {
  PaneTarget squad;
  TabSel tab;
};

}  // namespace

// A specialization must stand in a namespace that encloses its primary template, so the unnamed
// namespace is closed before this one and opened again later.
template <>
struct Table<Split> {
  static constexpr std::string_view name = "Split";
  static constexpr std::array fields = {
      field<&Split::axis>("axis", Missing::required),
      field<&Split::children>("children", Missing::required),
  };
};

template <>
struct Table<ScopeTab> {
  static constexpr std::string_view name = "Tab";
  static constexpr std::array fields = {
      field<&ScopeTab::squad>("squad", Missing::required),
      field<&ScopeTab::tab>("tab", Missing::required),
  };
};

// For the name "x" and the slot binding's list this gives: unknown variant `x`, expected one of
// `jiv`, `shell`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string e = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) e += ", ";
    e += "`" + std::string(names[i]) + "`";
  }
  return e;
}

// The string "Active" gives that name and no payload; {"Index":2} gives "Index" and a pointer to
// the 2. The payload points into v, so v must outlive the tag.
bool tag(const Json& v, Tag& out, Ctx& c) {
  if (v.is_string()) {
    out = Tag{v.get_ref<const std::string&>(), nullptr};
    return true;
  }
  if (v.is_object()) {
    // This also refuses the empty object, so begin() below refers to a real member.
    if (v.size() != 1) return c.fail("invalid value: map, expected map with a single key");
    out = Tag{v.begin().key(), &v.begin().value()};
    return true;
  }
  return invalid_type(c, v, "string or map");
}

// A unit variant may come as a bare string or as an object with a null value, so "New" and
// {"New":null} read the same.
bool unit_payload(const Tag& t, Ctx& c) {
  if (t.payload == nullptr || t.payload->is_null()) return true;
  return c.fail("invalid type: " + found(*t.payload) + ", expected unit variant `" + std::string(t.name) + "`");
}

// Has to succeed before a caller dereferences the payload. A JSON null counts as a payload here
// and is left to the codec that reads it.
bool needs_payload(const Tag& t, std::string_view what, Ctx& c) {
  if (t.payload != nullptr) return true;
  return c.fail("invalid type: unit variant, expected " + std::string(what) + " `" + std::string(t.name) + "`");
}

void Codec<float>::write(std::string& out, float v) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest form of a float that reads back exactly is far below 32 characters, so the
  // conversion cannot run out of room.
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  const std::string_view s(buf, static_cast<std::size_t>(end - buf));
  out += s;
  // Keeps whole numbers recognisable as floats: 1 becomes 1.0, while 0.5 and 1e+20 stay as they
  // are.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

namespace {

// Reads one variant's payload as a T.
template <class T>
bool payload_as(const Tag& t, T& out, Ctx& c) {
  if (!needs_payload(t, "newtype variant", c)) return false;
  if (!Codec<T>::read(*t.payload, out, c)) return c.under(t.name);
  return true;
}

template <std::size_t N>
bool unknown(const Tag& t, const std::array<std::string_view, N>& names, Ctx& c) {
  return c.fail(unknown_variant(t.name, names));
}

// The name goes out unescaped, here and in put_newtype, so it must be a plain literal without
// quotes or backslashes, as the variant names are.
void put_unit(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

template <class T>
void put_newtype(std::string& out, std::string_view name, const T& v) {
  out += "{\"";
  out += name;
  out += "\":";
  Codec<T>::write(out, v);
  out += '}';
}

}  // namespace

bool Codec<PaneTarget>::read(const Json& v, PaneTarget& out, Ctx& c) {
  static constexpr std::array<std::string_view, 3> names = {"CurrentRoute", "SquadName", "SquadId"};
  Tag t;
  if (!tag(v, t, c)) return false;
  if (t.name == names[0]) {
    out.v = PaneTarget::CurrentRoute{};
    return unit_payload(t, c);
  }
  // emplace switches the variant first and the payload is then read straight into it. A failed
  // read therefore leaves out changed, and a caller must not use it after false.
  if (t.name == names[1]) return payload_as(t, out.v.emplace<PaneTarget::SquadName>().name, c);
  if (t.name == names[2]) return payload_as(t, out.v.emplace<PaneTarget::SquadId>().id, c);
  return unknown(t, names, c);
}

void Codec<PaneTarget>::write(std::string& out, const PaneTarget& v) {
  if (const auto* n = std::get_if<PaneTarget::SquadName>(&v.v)) return put_newtype(out, "SquadName", n->name);
  if (const auto* i = std::get_if<PaneTarget::SquadId>(&v.v)) return put_newtype(out, "SquadId", i->id);
  put_unit(out, "CurrentRoute");
}

bool Codec<TabSel>::read(const Json& v, TabSel& out, Ctx& c) {
  // The position in this list is cast to TabSel::Kind below, so the order must match the enum's.
  static constexpr std::array<std::string_view, 5> names = {"Active", "Index", "Id", "Name", "New"};
  Tag t;
  if (!tag(v, t, c)) return false;
  // Clears what an earlier use left in number or name; equality compares both, even for kinds that
  // do not use them.
  out = TabSel{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (t.name != names[i]) continue;
    out.kind = static_cast<TabSel::Kind>(i);
    switch (out.kind) {
      case TabSel::Kind::Active:
      case TabSel::Kind::New:
        return unit_payload(t, c);
      case TabSel::Kind::Index:
      // Both share the number field, so {"Index":2} and {"Id":2} differ only in kind.
      case TabSel::Kind::Id:
        return payload_as(t, out.number, c);
      case TabSel::Kind::Name:
        return payload_as(t, out.name, c);
    }
  }
  // Reached only when no name matched, since every kind in the switch returns.
  return unknown(t, names, c);
}

void Codec<TabSel>::write(std::string& out, const TabSel& v) {
  switch (v.kind) {
    case TabSel::Kind::Active:
      return put_unit(out, "Active");
    case TabSel::Kind::Index:
      return put_newtype(out, "Index", v.number);
    case TabSel::Kind::Id:
      return put_newtype(out, "Id", v.number);
    case TabSel::Kind::Name:
      return put_newtype(out, "Name", v.name);
    case TabSel::Kind::New:
      return put_unit(out, "New");
  }
}

bool Codec<SlotBinding>::read(const Json& v, SlotBinding& out, Ctx& c) {
  static constexpr std::array<std::string_view, 2> names = {"jiv", "shell"};
  Tag t;
  if (!tag(v, t, c)) return false;
  if (t.name == names[0]) return payload_as(t, out.jiv.emplace(), c);
  if (t.name == names[1]) {
    out.jiv.reset();
    return unit_payload(t, c);
  }
  return unknown(t, names, c);
}

void Codec<SlotBinding>::write(std::string& out, const SlotBinding& v) {
  // The test is whether an id is present, not whether it has text: an empty id is written as
  // {"jiv":""}, not as "shell".
  if (v.jiv) return put_newtype(out, "jiv", *v.jiv);
  put_unit(out, "shell");
}

bool Codec<LayoutBinding>::read(const Json& v, LayoutBinding& out, Ctx& c) {
  static constexpr std::array<std::string_view, 3> names = {"anchor", "jiv", "shell"};
  Tag t;
  if (!tag(v, t, c)) return false;
  // Without the reset, an id from an earlier use would remain on an anchor or shell and make equal
  // bindings compare unequal.
  out = LayoutBinding{};
  if (t.name == names[0]) {
    out.kind = LayoutBinding::Kind::anchor;
    return unit_payload(t, c);
  }
  if (t.name == names[1]) {
    out.kind = LayoutBinding::Kind::jiv;
    return payload_as(t, out.jiv, c);
  }
  if (t.name == names[2]) {
    out.kind = LayoutBinding::Kind::shell;
    return unit_payload(t, c);
  }
  return unknown(t, names, c);
}

void Codec<LayoutBinding>::write(std::string& out, const LayoutBinding& v) {
  switch (v.kind) {
    case LayoutBinding::Kind::anchor:
      return put_unit(out, "anchor");
    case LayoutBinding::Kind::jiv:
      return put_newtype(out, "jiv", v.jiv);
    case LayoutBinding::Kind::shell:
      return put_unit(out, "shell");
  }
}

bool Codec<LayoutTreeSpec>::read(const Json& v, LayoutTreeSpec& out, Ctx& c) {
  static constexpr std::array<std::string_view, 2> names = {"slot", "split"};
  Tag t;
  if (!tag(v, t, c)) return false;
  out = LayoutTreeSpec{};
  if (t.name == names[0]) {
    out.leaf = true;
    return payload_as(t, out.slot, c);
  }
  if (t.name == names[1]) {
    if (!needs_payload(t, "struct variant", c)) return false;
    // Reads into a local first, so a bad split leaves out as the default leaf instead of half
    // filled. Each child's tree comes back through this codec, which is how nesting is read.
    Split s;
    if (!Codec<Split>::read(*t.payload, s, c)) return c.under("split");
    out.leaf = false;
    out.axis = s.axis;
    out.children = std::move(s.children);
    return true;
  }
  return unknown(t, names, c);
}

void Codec<LayoutTreeSpec>::write(std::string& out, const LayoutTreeSpec& v) {
  if (v.leaf) return put_newtype(out, "slot", v.slot);
  // The keys are spelled out here but read through Table<Split>; both must keep the same names, or
  // written trees no longer read back.
  out += "{\"split\":{\"axis\":";
  Codec<Axis>::write(out, v.axis);
  out += ",\"children\":";
  Codec<std::vector<LayoutTreeChild>>::write(out, v.children);
  out += "}}";
}

bool Codec<LayoutScope>::read(const Json& v, LayoutScope& out, Ctx& c) {
  static constexpr std::array<std::string_view, 3> names = {"Session", "Squad", "Tab"};
  Tag t;
  if (!tag(v, t, c)) return false;
  out = LayoutScope{};
  // The reset above already set the kind to Session, so only the payload needs checking.
  if (t.name == names[0]) return unit_payload(t, c);
  if (t.name == names[1]) {
    out.kind = LayoutScope::Kind::Squad;
    return payload_as(t, out.squad, c);
  }
  if (t.name == names[2]) {
    if (!needs_payload(t, "struct variant", c)) return false;
    ScopeTab s;
    if (!Codec<ScopeTab>::read(*t.payload, s, c)) return c.under("Tab");
    out.kind = LayoutScope::Kind::Tab;
    out.squad = std::move(s.squad);
    out.tab = std::move(s.tab);
    return true;
  }
  return unknown(t, names, c);
}

void Codec<LayoutScope>::write(std::string& out, const LayoutScope& v) {
  switch (v.kind) {
    case LayoutScope::Kind::Session:
      return put_unit(out, "Session");
    case LayoutScope::Kind::Squad:
      return put_newtype(out, "Squad", v.squad);
    case LayoutScope::Kind::Tab:
      // The current route with the active tab gives
      // {"Tab":{"squad":"CurrentRoute","tab":"Active"}}. These keys must stay the same as in
      // Table<ScopeTab>.
      out += "{\"Tab\":{\"squad\":";
      Codec<PaneTarget>::write(out, v.squad);
      out += ",\"tab\":";
      Codec<TabSel>::write(out, v.tab);
      out += "}}";
      return;
  }
}

}  // namespace records::codec

namespace records {

template <class T>
Result<T, std::string> read(const Json& value, Form form) {
  return codec::read_as<T>(value, form);
}

template <class T>
Result<T, std::string> read_text(std::string_view text) {
  // Strict parsing refuses a key that appears twice in an object before any record is read, and
  // its error text carries the line and column.
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(std::move(parsed.error().text));
  return codec::read_as<T>(parsed->value, Form::text);
}

template <class T>
void write(std::string& out, const T& value) {
  codec::Codec<T>::write(out, value);
}

template <class T>
Result<std::vector<T>, std::string> read_list_text(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(std::move(parsed.error().text));
  return codec::read_as<std::vector<T>>(parsed->value, Form::text);
}

// The template bodies exist only in this source file, so other files can link only against the
// types listed below. A new record needs its own line here, or its callers fail at link time.
#define JIV_RECORD(T)                                                              \
  template Result<T, std::string> read<T>(const Json&, Form);                      \
  template Result<T, std::string> read_text<T>(std::string_view);                  \
  template void write<T>(std::string&, const T&);                                  \
  template Result<std::vector<T>, std::string> read_list_text<T>(std::string_view);

JIV_RECORD(Dir)
JIV_RECORD(AgentBadge)
JIV_RECORD(AgentNoPaneReason)
JIV_RECORD(Reach)
JIV_RECORD(PaneActivity)
JIV_RECORD(AnswerOption)
JIV_RECORD(AnswerablePrompt)
JIV_RECORD(AgentRow)
JIV_RECORD(PaneTarget)
JIV_RECORD(TabSel)
JIV_RECORD(PlacementFallback)
JIV_RECORD(PanePlacement)
JIV_RECORD(ResolvedPlacement)
JIV_RECORD(AgentLaunchRequest)
JIV_RECORD(TemplateName)
JIV_RECORD(SlotBinding)
JIV_RECORD(LayoutBinding)
JIV_RECORD(LayoutSpec)
JIV_RECORD(Axis)
JIV_RECORD(LayoutTreeSpec)
JIV_RECORD(LayoutTreeChild)
JIV_RECORD(PortalSlot)
JIV_RECORD(LayoutSlot)
JIV_RECORD(AnchoredLayoutSpec)
JIV_RECORD(LayoutScope)
JIV_RECORD(PaneInfo)
JIV_RECORD(PaneMeta)
JIV_RECORD(TabMeta)
JIV_RECORD(SquadMeta)
JIV_RECORD(BlockMeta)
JIV_RECORD(CardState)
JIV_RECORD(BacklogVerb)
JIV_RECORD(RestoreRow)
JIV_RECORD(BacklogCard)
#undef JIV_RECORD

}  // namespace records

}  // namespace jiv::proto
