// The commit paths of an open registry write: the snapshot of the loaded
// document built from remembered row texts, the stored metadata forms, and the
// commits of a whole document or of the rows that changed.
#include "registry/state/registry_store.h"

#include <mutex>

#include <fmt/format.h>

#include "registry/state/internal/process_state.h"
#include "registry/state/internal/store_parts.h"
#include "registry/state/internal/stored_row.h"
#include "registry/state/snapshot.h"
#include "registry/state/store_reset.h"

namespace jiv::registry_store {

namespace fs = std::filesystem;

namespace {

// Keeps the snapshot of the loaded document: its compact text, as
// compact(document()) gives it, is built from the rows' remembered texts, and
// only when a copy is written at all. The throttle needs only its size, and
// nearly always only a bound on it: a row whose compact text is not
// remembered yet (most often the one row the last write changed) counts as one
// character until the bound leaves the throttle's answer open.
// The metadata's compact text is remembered for the last metadata text loaded
// (state::internal::HeadText).
using state::internal::HeadText;

HeadText head_text_of(const Json& meta, const std::string& meta_text) {
  auto& remembered = state::internal::last_head_text();
  {
    std::lock_guard<std::mutex> g(remembered.mu);
    if (remembered.last && remembered.last->meta_text == meta_text) return *remembered.last;
  }
  HeadText out;
  out.meta_text = meta_text;
  Json head = meta;
  head["agents"] = Json::array();
  out.text = compact(head);
  // The rows array is the last member only when the metadata did not hold one.
  out.rows_last =
      !meta.contains("agents") && out.text.size() >= 3 && out.text.compare(out.text.size() - 3, 3, "[]}") == 0;
  std::lock_guard<std::mutex> g(remembered.mu);
  remembered.last = out;
  return out;
}

void snapshot_loaded(const fs::path& registry, const Json& meta, const std::string& meta_text,
                     const std::vector<StoredRow>& rows) {
  const HeadText head = head_text_of(meta, meta_text);
  const std::string& head_text = head.text;
  if (!head.rows_last) {
    state::snapshot_registry_text(registry, compact(assemble(meta, rows)));
    return;
  }
  const size_t frame = head_text.size() + (rows.empty() ? 0 : rows.size() - 1);
  size_t at_least = frame;
  {
    std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
    for (const auto& r : rows) at_least += r.memo->redump.empty() ? 1 : r.memo->redump.size();
  }
  // Every row's compact text, made where it is not remembered yet.
  auto texts = [&] {
    std::vector<const std::string*> out;
    out.reserve(rows.size());
    std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
    for (const auto& r : rows) {
      if (r.memo->redump.empty()) r.memo->redump = compact(r.memo->value);
      out.push_back(&r.memo->redump);
    }
    return out;
  };
  auto size_of = [&](const std::vector<const std::string*>& all) {
    size_t total = frame;
    for (const auto* t : all) total += t->size();
    return total;
  };
  auto size = [&] { return size_of(texts()); };
  state::snapshot_registry_text(registry, at_least, size, [&] {
    auto all = texts();
    std::string text = head_text.substr(0, head_text.size() - 2);
    text.reserve(size_of(all));
    for (size_t i = 0; i < all.size(); ++i) {
      if (i) text += ',';
      text += *all[i];
    }
    text += "]}";
    return text;
  });
}

// The metadata object this build stores for `doc`: the encoded document without its rows.
Json encoded_meta(const state::Registry& doc) {
  state::Registry head;
  head.schema_version = doc.schema_version;
  head.min_writer_version = doc.min_writer_version;
  head.writer_rev = doc.writer_rev;
  head.extra = doc.extra;
  Json meta = state::encode_registry(head);
  swap_remove(meta, "agents");
  return meta;
}

// The metadata object `doc` stores, refused without a positive schema_version.
Result<Json, StateError> checked_meta(const fs::path& path, const state::Registry& doc) {
  Json meta = encoded_meta(doc);
  auto sv = meta.find("schema_version");
  if (sv == meta.end() || !is_positive_integer(*sv))
    return Err(failure(path, "registry has no positive schema_version"));
  return meta;
}

// The metadata text this build stores for the last head it encoded is
// remembered (state::internal::MetaForm): nearly every write stores the head it
// loaded, stamped by this same build.

// The heads print the same metadata: every member equal down to what a
// printed number shows.
bool same_head(const state::Registry& a, const state::Registry& b) {
  return a.schema_version == b.schema_version && a.min_writer_version == b.min_writer_version &&
         a.writer_rev == b.writer_rev && strict_equal(a.extra.get(), b.extra.get());
}

std::optional<std::string> remembered_meta_text(const state::Registry& head) {
  auto& remembered = state::internal::last_meta_form();
  std::lock_guard<std::mutex> g(remembered.mu);
  if (!remembered.last || !same_head(remembered.last->head, head)) return std::nullopt;
  return remembered.last->text;
}

void remember_meta_text(const state::Registry& head, const std::string& text) {
  state::internal::MetaForm form;
  form.head.schema_version = head.schema_version;
  form.head.min_writer_version = head.min_writer_version;
  form.head.writer_rev = head.writer_rev;
  form.head.extra = head.extra;
  form.text = text;
  auto& remembered = state::internal::last_meta_form();
  std::lock_guard<std::mutex> g(remembered.mu);
  remembered.last = std::move(form);
}

// A row's stored form, shared with the memo it may have come from.
struct NextRow {
  std::shared_ptr<const WrittenForm> form;
  const std::string& identity() const { return form->identity; }
  const std::string& payload() const { return form->payload; }
};

}  // namespace

Result<void, StateError> Write::write_meta_if_changed(const Json& meta, const state::Registry* head) {
  JIV_ASSIGN_OR_RETURN(auto meta_text, compact_checked(meta));
  if (head) remember_meta_text(*head, meta_text);
  if (meta_text == meta_text_) return {};
  auto up = conn_.conn.cached(
      "INSERT INTO registry_meta(key,value) VALUES ('document',?1) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value");
  if (!up) return Err(sql_failure(path_, up.error()));
  store_conn::Rewind rewind_up(*up);
  (*up)->bind(1, meta_text);
  if (auto r = (*up)->run(); !r) return Err(sql_failure(path_, r.error()));
  return {};
}

Result<void, StateError> Write::raise_revision_and_commit() {
  auto bump = conn_.conn.cached("UPDATE registry_meta SET value=CAST(value AS INTEGER)+1 WHERE key='revision'");
  if (!bump) return Err(sql_failure(path_, bump.error()));
  {
    store_conn::Rewind rewind_bump(*bump);
    if (auto r = (*bump)->run(); !r) return Err(sql_failure(path_, r.error()));
  }
  if (auto r = conn_.conn.exec("COMMIT"); !r) return Err(sql_failure(path_, r.error()));
  return {};
}

Result<bool, StateError> Write::commit_registry(const state::Registry& next) && {
  EndOnExit end{*this};
  if (!rows_.empty()) snapshot_loaded(path_, meta_, meta_text_, rows_);

  JIV_ASSIGN_OR_RETURN(Json meta, checked_meta(path_, next));

  // The stored form of every row; a row equal to the one last encoded in its
  // place reuses that encoding, which is a pure function of the row.
  std::vector<NextRow> out;
  out.reserve(next.agents.size());
  std::vector<std::shared_ptr<const WrittenForm>> known(next.agents.size());
  {
    std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
    for (size_t i = 0; i < next.agents.size() && i < rows_.size(); ++i) known[i] = rows_[i].memo->written;
  }
  // The identities and jiv handles taken so far, as save_document keeps them
  // in one ordered set. While every row keeps the identity stored in its place
  // the identities are distinct already (the table's key), so the set of them
  // is built only from the first row that does not; the ordered set itself
  // only when a row needs a jiv id minted.
  bool in_place_so_far = true;
  std::unordered_set<std::string_view> idents, handles;
  auto taken_so_far = [&] {
    identity::TakenSet used;
    if (in_place_so_far)
      for (const auto& r : out) used.emplace(r.identity());
    for (auto v : idents) used.emplace(v);
    for (auto v : handles) used.emplace(v);
    return used;
  };
  std::vector<std::pair<RowMemo*, std::shared_ptr<const WrittenForm>>> learned;
  for (size_t i = 0; i < next.agents.size(); ++i) {
    const state::RegistryEntry& row = next.agents[i];
    std::shared_ptr<const WrittenForm> form = std::move(known[i]);
    if (!form || !same_row(form->from, row)) {
      identity::TakenSet used;
      if (!row.jiv_id || row.jiv_id->empty()) used = taken_so_far();
      auto made = std::make_shared<WrittenForm>();
      JIV_ASSIGN_OR_RETURN(bool minted, stamp_form(path_, row, used, *made));
      made->from = row;
      form = std::move(made);
      if (i < rows_.size() && !minted) learned.emplace_back(rows_[i].memo.get(), form);
    }
    if (!form->jiv_taken.empty()) handles.insert(form->jiv_taken);
    if (in_place_so_far && !(i < rows_.size() && rows_[i].identity() == form->identity)) {
      in_place_so_far = false;
      idents.reserve(next.agents.size());
      for (const auto& r : out) idents.insert(r.identity());
    }
    bool taken = in_place_so_far ? false : idents.count(form->identity) > 0;
    if (taken || (!handles.empty() && handles.count(form->identity)))
      return Err(failure(path_, fmt::format("duplicate registry identity {}", form->identity)));
    if (!in_place_so_far) idents.insert(form->identity);
    out.push_back(NextRow{std::move(form)});
  }
  if (!learned.empty()) {
    std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
    for (auto& [memo, form] : learned) memo->written = std::move(form);
  }

  // Unchanged content (writer_rev aside, member order aside) is not a write.
  bool same = out.size() == rows_.size() && equal_but_writer_rev(meta, meta_);
  for (size_t i = 0; same && i < out.size(); ++i) {
    if (out[i].payload() == rows_[i].payload()) continue;
    auto parsed = json_text::parse(out[i].payload());
    same = parsed && json_equal(*parsed, rows_[i].memo->value);
  }
  if (same) {
    if (auto r = conn_.conn.exec("ROLLBACK"); !r) return Err(sql_failure(path_, r.error()));
    return false;
  }

  // Only what changed is written: rows gone, rows new or moved or changed, the metadata.
  // A row stored in its place as it is needs nothing; the lookups by identity
  // are built only for the rest.
  auto in_place = [&](size_t i) {
    return i < rows_.size() && rows_[i].ordinal == static_cast<int64_t>(i) &&
           rows_[i].identity() == out[i].identity() && rows_[i].payload() == out[i].payload();
  };
  std::vector<size_t> moved;
  for (size_t i = 0; i < out.size(); ++i)
    if (!in_place(i)) moved.push_back(i);
  bool same_identities = out.size() == rows_.size();
  for (size_t i : moved) same_identities = same_identities && rows_[i].identity() == out[i].identity();
  std::unordered_map<std::string_view, const StoredRow*> stored;
  if (!same_identities) {
    stored.reserve(rows_.size());
    for (const auto& r : rows_) stored.emplace(r.identity(), &r);
    auto del = conn_.conn.cached("DELETE FROM registry WHERE identity=?1");
    if (!del) return Err(sql_failure(path_, del.error()));
    store_conn::Rewind rewind_del(*del);
    std::unordered_set<std::string_view> kept;
    kept.reserve(out.size());
    for (const auto& r : out) kept.insert(r.identity());
    for (const auto& r : rows_) {
      if (kept.count(r.identity())) continue;
      (*del)->reset();
      (*del)->bind(1, r.identity());
      if (auto x = (*del)->run(); !x) return Err(sql_failure(path_, x.error()));
    }
  }
  auto put = conn_.conn.cached(
      "INSERT INTO registry(identity,ordinal,payload) VALUES (?1,?2,?3) ON CONFLICT(identity) DO UPDATE SET "
      "ordinal=excluded.ordinal, payload=excluded.payload");
  if (!put) return Err(sql_failure(path_, put.error()));
  store_conn::Rewind rewind_put(*put);
  for (size_t i : moved) {
    if (!same_identities) {
      auto it = stored.find(out[i].identity());
      if (it != stored.end() && it->second->ordinal == static_cast<int64_t>(i) &&
          it->second->payload() == out[i].payload())
        continue;
    }
    (*put)->reset();
    (*put)->bind(1, out[i].identity()).bind(2, static_cast<int64_t>(i)).bind(3, out[i].payload());
    if (auto x = (*put)->run(); !x) return Err(sql_failure(path_, x.error()));
  }
  JIV_TRY(write_meta_if_changed(meta, &next));
  if (reset_) {
    std::unordered_set<std::string> keys;
    for (const auto& r : next.agents) keys.insert(reset_row_key(r));
    if (mark_restored(*reset_, [&](const std::string& k) { return keys.count(k) != 0; }))
      JIV_TRY(clear_reset(conn_.conn, path_));
  }
  JIV_TRY(raise_revision_and_commit());
  return true;
}

Result<std::optional<bool>, StateError> Write::commit_changed_rows(const state::Registry& head,
                                                                   const std::vector<RowChange>& changes) {
  const std::optional<bool> declined;
  if (reset_) return declined;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].ordinal != static_cast<int64_t>(i)) return declined;
  struct Changed {
    size_t index;
    std::shared_ptr<const WrittenForm> form;
  };
  std::vector<Changed> out;
  out.reserve(changes.size());
  for (const auto& c : changes) {
    if (c.index >= rows_.size() || !c.row) return declined;
    std::shared_ptr<const WrittenForm> form;
    {
      std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
      form = rows_[c.index].memo->written;
    }
    if (!form || !same_row(form->from, *c.row)) {
      // A row that would need a jiv id minted takes the whole-document path.
      if (!c.row->jiv_id || c.row->jiv_id->empty()) return declined;
      auto made = std::make_shared<WrittenForm>();
      identity::TakenSet used;
      auto minted = stamp_form(path_, *c.row, used, *made);
      if (!minted || *minted) return declined;
      made->from = *c.row;
      form = std::move(made);
    }
    if (form->identity != rows_[c.index].identity()) return declined;
    out.push_back(Changed{c.index, std::move(form)});
  }
  {
    std::lock_guard<std::mutex> g(state::internal::row_memo_lock());
    for (const auto& c : out) rows_[c.index].memo->written = c.form;
  }

  EndOnExit end{*this};
  if (!rows_.empty()) snapshot_loaded(path_, meta_, meta_text_, rows_);
  // A head that prints the metadata as loaded leaves it as it is.
  auto known = remembered_meta_text(head);
  const bool meta_kept = known && *known == meta_text_;
  Json meta;
  if (!meta_kept) {
    JIV_ASSIGN_OR_RETURN(auto encoded, checked_meta(path_, head));
    meta = std::move(encoded);
  }

  // Unchanged content (writer_rev aside, member order aside) is not a write.
  bool same = meta_kept || equal_but_writer_rev(meta, meta_);
  for (size_t k = 0; same && k < out.size(); ++k) {
    const StoredRow& was = rows_[out[k].index];
    if (out[k].form->payload == was.payload()) continue;
    auto parsed = json_text::parse(out[k].form->payload);
    same = parsed && json_equal(*parsed, was.memo->value);
  }
  if (same) {
    if (auto r = conn_.conn.exec("ROLLBACK"); !r) return Err(sql_failure(path_, r.error()));
    return std::optional<bool>(false);
  }
  auto put = conn_.conn.cached("UPDATE registry SET payload=?2 WHERE identity=?1");
  if (!put) return Err(sql_failure(path_, put.error()));
  store_conn::Rewind rewind_put(*put);
  for (const auto& c : out) {
    if (c.form->payload == rows_[c.index].payload()) continue;
    (*put)->reset();
    (*put)->bind(1, c.form->identity).bind(2, c.form->payload);
    if (auto x = (*put)->run(); !x) return Err(sql_failure(path_, x.error()));
  }
  if (!meta_kept) JIV_TRY(write_meta_if_changed(meta, &head));
  JIV_TRY(raise_revision_and_commit());
  return std::optional<bool>(true);
}

}  // namespace jiv::registry_store
