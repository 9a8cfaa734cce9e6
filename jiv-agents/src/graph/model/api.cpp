/*
 * Decides whether a backlog node passes a filter. An absent filter member is skipped, and the
 * first present one that fails ends the test, so the present members are joined by "and". Two
 * private helpers fold ASCII case for ids and slugs and map a state type to its group of statuses.
 */
#include "graph/model/api.h"

#include <algorithm>

namespace jiv::backlog::api {

using model::Status;

namespace {

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool in_state_type(const std::string& type, Status s) {
  using V = Status::Value;
  auto any = [&](std::initializer_list<V> vs) { return std::find(vs.begin(), vs.end(), s.value) != vs.end(); };
  // "open" is the union of "unstarted" and "started"; a status added to either belongs here too.
  if (type == "open") return any({V::Idea, V::Design, V::Ready, V::InProgress, V::InReview, V::Blocked});
  if (type == "unstarted") return any({V::Idea, V::Design, V::Ready});
  if (type == "started") return any({V::InProgress, V::InReview, V::Blocked});
  if (type == "completed") return any({V::Done});
  if (type == "canceled") return any({V::Deferred, V::Superseded});
  // An unknown type, or a known one in other case such as "Open", matches no node.
  return false;
}

}  // namespace

bool NodeFilter::is_empty() const {
  return !id_in && !project && !status_in && !state_type && !parent && !label && !claimed && !session_id;
}

bool filter_matches(const model::Node& n, const NodeFilter& f) {
  if (f.id_in) {
    // Stays false for an empty list, so an empty id list matches nothing.
    bool hit = false;
    for (const auto& e : *f.id_in)
      if (ascii_ieq(e, n.id) || ascii_ieq(e, n.slug)) {
        hit = true;
        break;
      }
    if (!hit) return false;
  }
  if (f.project && n.project != *f.project) return false;
  if (f.status_in) {
    std::vector<Status> wanted;
    for (const auto& w : *f.status_in) {
      auto s = Status::parse(w);
      // One unknown word rejects the node even when another word in the list names its status.
      if (!s) return false;
      wanted.push_back(*s);
    }
    if (std::find(wanted.begin(), wanted.end(), n.status) == wanted.end()) return false;
  }
  if (f.state_type && !in_state_type(*f.state_type, n.status)) return false;
  if (f.parent && n.parent != *f.parent) return false;
  if (f.label && (!n.tags || std::find(n.tags->begin(), n.tags->end(), *f.label) == n.tags->end())) return false;
  if (f.claimed && n.claim.locked_by.has_value() != *f.claimed) return false;
  if (f.session_id) {
    // A node without a session list cannot hold the wanted session.
    if (!n.sessions) return false;
    bool hit = std::any_of(n.sessions->begin(), n.sessions->end(),
                           [&](const model::SessionRecord& s) { return s.session_id == *f.session_id; });
    if (!hit) return false;
  }
  return true;
}

}  // namespace jiv::backlog::api
