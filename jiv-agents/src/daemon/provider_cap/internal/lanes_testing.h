#pragma once
// For the lanes' tests: session operations that record every call in order
// and answer as the test scripts them, so a test reads exactly what a lane did.

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/provider_cap/lanes.h"

namespace jiv::provider_cap::lanes::testing {

/// A whole file, or "<none>" when it cannot be read.
inline std::string text_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// The JSON rows of a journal file, one per line.
inline std::vector<Json> rows_of(const std::filesystem::path& p) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

/// "ok: VALUE" or "error: TEXT", for comparing results in tables.
inline std::string shown(const Result<std::string, std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }
inline std::string shown(const Result<void, std::string>& r) { return r ? "ok" : "error: " + r.error(); }

struct RecordingDeps {
  std::vector<std::string> calls;  ///< "refresh", "spawn NAME FLAGS...", "truth S", "stop N", "resume N", "mail TEXT"
  bool truth_ok = true;
  std::optional<std::string> spawn_error, stop_error, mail_error;
  std::set<std::string> resume_fails;  ///< member names whose resume fails with "resume NAME failed"
  std::vector<std::filesystem::path> handoffs;

  LeaveDeps deps() {
    LeaveDeps d;
    d.refresh_usage = [this] {
      calls.push_back("refresh");
      return true;
    };
    d.spawn_successor = [this](const CapMember& m, const std::vector<std::string>& flags,
                               const std::filesystem::path& handoff) -> Result<std::string, std::string> {
      std::string call = "spawn " + m.name;
      for (const auto& f : flags) call += " " + f;
      calls.push_back(call);
      handoffs.push_back(handoff);
      if (spawn_error) return Err(*spawn_error);
      return "pc-cap-" + m.name;
    };
    d.truth = [this](const std::string& s) {
      calls.push_back("truth " + s);
      return truth_ok;
    };
    d.stop = [this](const CapMember& m) -> Result<void, std::string> {
      calls.push_back("stop " + m.name);
      if (stop_error) return Err(*stop_error);
      return {};
    };
    d.resume = [this](const CapMember& m) -> Result<void, std::string> {
      calls.push_back("resume " + m.name);
      if (resume_fails.contains(m.name)) return Err("resume " + m.name + " failed");
      return {};
    };
    d.team_mail = [this](const std::string& text) -> Result<void, std::string> {
      calls.push_back("mail " + text);
      if (mail_error) return Err(*mail_error);
      return {};
    };
    return d;
  }
};

}  // namespace jiv::provider_cap::lanes::testing
