# Agent ids, handles and tiers, reference tiers, and names minted from the
# embedded naming codes; the spawn contract, session origin records and the
# recognition and records of agent launches typed into a shell.
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths os/safe_read
  LIBS OpenSSL::Crypto fmt::fmt nlohmann_json::nlohmann_json yaml-cpp
  EMBED naming_codes_yaml=data/naming-codes.yaml)
