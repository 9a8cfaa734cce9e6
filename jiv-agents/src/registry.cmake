# Agent registry records, identity and naming: registry rows and the registry
# document, agent ids and handles, reference resolution, and agent names minted
# from the embedded naming codes.
jiv_area(NAME registry
  SOURCES identity.cpp state/registry_entry.cpp state/registry_doc.cpp resolve_tier.cpp agent_ref.cpp naming.cpp
  TESTS identity_test.cpp state/registry_entry_test.cpp state/registry_doc_test.cpp resolve_tier_test.cpp
        agent_ref_test.cpp naming_test.cpp
  DEPS foundation
  LIBS fmt::fmt nlohmann_json::nlohmann_json yaml-cpp
  EMBED naming_codes_yaml=naming-codes.yaml)
