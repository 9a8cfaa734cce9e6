# Agent registry records, identity and naming: registry rows and the registry
# document, agent ids and handles, reference resolution, and agent names minted
# from the embedded naming codes.
jiv_area(NAME registry
  SOURCES identity.cpp state/registry_entry.cpp state/registry_doc.cpp
  TESTS identity_test.cpp state/registry_entry_test.cpp state/registry_doc_test.cpp
  LIBS fmt::fmt nlohmann_json::nlohmann_json)
