#pragma once
// The plain-text answers every backlog route shares.

#include <string>

#include "web/bridge/bridge.h"

namespace jiv::web::backlog_replies {

/// A refusal body: plain text.
inline Response plain(unsigned status, std::string body) {
  return Response{status, "text/plain; charset=utf-8", std::move(body), false};
}

/// The query decoder's 400.
inline Response bad_query(const std::string& error) {
  return plain(400, "Failed to deserialize query string: " + error);
}

}  // namespace jiv::web::backlog_replies
