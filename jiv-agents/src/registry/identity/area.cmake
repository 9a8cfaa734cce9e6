# Agent ids, handles and tiers, reference tiers, and names minted from the
# embedded naming codes.
jiv_area(
  DEPS base/std_streams os/entropy base/json_text base/result base/text home/paths os/census os/env
  LIBS fmt::fmt nlohmann_json::nlohmann_json yaml-cpp
  EMBED naming_codes_yaml=data/naming-codes.yaml
  # The spawn contract and the session origin records (stamps, file reads, digests).
  DEPS base/digest base/time_text os/atomic_file os/safe_read
  # Session id keys and command names are lowercased in full Unicode.
  LIBS utf8proc)
