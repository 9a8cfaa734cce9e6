# The registry row model: one agent's row (`RegistryEntry`) and its sub-records
# with their JSON codec, the registry document (`Registry`) and its lookups, the
# row tests and guards, small row helpers, a row's liveness verdict and the team
# placement an adopted row carries. Pure values: nothing here reads the store.
# The document and row tests each have their own `read` and `read_error`; they
# stay out of the unity batches.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/registry_doc_test.cpp ${CMAKE_CURRENT_LIST_DIR}/registry_entry_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
jiv_area(
  DEPS base/json_text base/result base/text base/time_text home/paths os/census os/env os/process_proof registry/identity
  LIBS fmt::fmt nlohmann_json::nlohmann_json utf8proc)
