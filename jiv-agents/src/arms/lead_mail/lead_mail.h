#pragma once
// Lead mail. An arm that has news for a team names the team's scope, never its
// lead: the one live registry row holding that scope gets one mail line on the
// bus, and mail delivery brings it into the session. A row the registry cannot
// prove live and leading is never addressed, and a team with two live leads is
// refused rather than guessed at.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::lead_mail {

/// The names of the live lead rows whose role scope answers to `scope`, in
/// byte order, once each.
std::vector<std::string> lead_holders(const std::vector<json_text::Json>& rows, const std::string& scope,
                                      const std::optional<std::map<std::string, std::string>>& projects);

/// Mails `body` from `from` to the one live lead of `scope`: the holder's name,
/// or the refusal (no holder, a split team, the bare sender "jiv", an
/// unreadable registry or a failed append).
Result<std::vector<std::string>, std::string> send_at(const std::filesystem::path& registry,
                                                      const std::filesystem::path& bus,
                                                      const std::filesystem::path& chats, const std::string& from,
                                                      const std::string& scope, const std::string& body);

/// `send_at` over the agents home of the environment.
Result<std::vector<std::string>, std::string> send(const std::string& from, const std::string& scope,
                                                   const std::string& body);

}  // namespace jiv::lead_mail
