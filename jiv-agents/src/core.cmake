# Shared text forms and small helpers that every area links.
jiv_area(NAME core
  SOURCES json_text.cpp time_text.cpp version.cpp file_lock.cpp regex_engine.cpp
  TESTS json_text_test.cpp time_text_test.cpp file_lock_test.cpp regex_engine_test.cpp
  LIBS fmt::fmt nlohmann_json::nlohmann_json tl::expected Threads::Threads PkgConfig::PCRE2)
target_compile_definitions(jiv_core PUBLIC JIV_VERSION="0.4.1-rc.2")
