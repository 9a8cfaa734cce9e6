#include "journal/event_store/query_attestations.h"

#include "journal/event_store/coverage.h"
#include "journal/event_store/internal/read_snapshot.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query.h"

namespace jiv::event_store {

namespace fs = std::filesystem;

namespace {

// The literal type and branch text match the partial indexes, and each
// attestation part of the union names its index: a store without them fails
// the statement, and the caller reads the whole text instead.
std::string scoped_sql(const AttestationScope& s, bool recovery_history, std::vector<SqlParam>& params) {
  auto marks = [&](const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) {
      out += out.empty() ? "?" : ", ?";
      params.emplace_back(v);
    }
    return out;
  };
  std::vector<std::string> types = query_types_with_aliases(s.whole_types);
  types.emplace_back();  // lines kept as "corrupt json" or "no type"
  const std::string branch_sql(kAttestationBranchSql);
  std::string inner = "SELECT seq FROM events WHERE type IN (" + marks(types) + ")";
  inner += " UNION SELECT seq FROM events INDEXED BY events_attestation_head WHERE type = 'review_attestation' AND "
           "head_sha IS NULL";
  if (!s.heads.empty())
    inner += " UNION SELECT seq FROM events INDEXED BY events_attestation_head WHERE type = 'review_attestation' AND head_sha IN (" +
             marks(s.heads) + ")";
  if (!s.branch.empty()) {
    inner += " UNION SELECT seq FROM events INDEXED BY events_attestation_branch WHERE type = 'review_attestation' AND " +
             branch_sql + " = ?";
    params.emplace_back(s.branch);
    inner += " UNION SELECT seq FROM events INDEXED BY events_attestation_head WHERE type = 'review_attestation' AND "
             "head_sha IN (SELECT head_sha FROM events INDEXED BY events_attestation_branch WHERE type = "
             "'review_attestation' AND " + branch_sql + " = ?)";
    params.emplace_back(s.branch);
  }
  std::string columns = "seq, event_id, ts_ms, type, source, scope, retention_class, reject_reason, line, ";
  columns += recovery_history ? "EXISTS(SELECT 1 FROM recovery_history h WHERE h.event_id = events.event_id), "
                                "(SELECT batch FROM recovery_history h WHERE h.event_id = events.event_id)"
                              : "0, NULL";
  return "SELECT " + columns + " FROM events WHERE seq IN (" + inner + ") ORDER BY seq";
}

}  // namespace

Result<std::string, StoreError> attestation_scoped_text(const fs::path& journal, const AttestationScope& scope) {
  const fs::path live = live_journal(journal);
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(live));
  std::error_code ec;
  if (!fs::is_regular_file(store, ec)) return Err(StoreError{store.string() + ": no store"});

  std::string out;
  std::int64_t last_seq = 0;
  {
    JIV_ASSIGN_OR_RETURN(auto c, open_read(store));
    // The narrowed rows and the last seq they were read up to in one snapshot.
    if (auto r = c.exec("BEGIN"); !r) return Err(StoreError{store.string() + ": " + r.error().message()});
    const internal::EndRead end_read{c};
    auto history = has_recovery_history(c);
    if (!history) return Err(StoreError{history.error().message()});
    std::vector<SqlParam> params;
    auto st = c.prepare(scoped_sql(scope, *history, params));
    if (!st) return Err(StoreError{store.string() + ": " + st.error().message()});
    bind_params(*st, params);
    while (true) {
      auto more = st->step();
      if (!more) return Err(StoreError{store.string() + ": " + more.error().message(), more.error().busy()});
      if (!*more) break;
      auto row = decode_event_row(*st);
      if (!row) return Err(StoreError{store.string() + ": " + row.error().message()});
      out += row_line(*row, *history);
      out += '\n';
    }
    auto last = c.query_int("SELECT coalesce(max(seq), 0) FROM events");
    if (!last) return Err(StoreError{store.string() + ": " + last.error().message()});
    last_seq = last->value_or(0);
  }

  // What was stored after that snapshot, and the tail the store has not taken
  // yet, as the whole read gives them.
  std::vector<std::string> types = scope.whole_types;
  types.emplace_back("review_attestation");
  EventQuery later = EventQuery::of_types(std::move(types));
  later.after_seq = last_seq;
  later.recent_rows = true;
  JIV_ASSIGN_OR_RETURN(std::string rest, journal_text_checked(journal, later));
  out += rest;
  return out;
}

}  // namespace jiv::event_store
