# The harness capability contract: the canonical TOML document, its strict reader,
# row validation, lookups and renderers, with the readiness manifests it checks
# rows against.
jiv_area(NAME harness
  SOURCES decode.cpp validate.cpp contract.cpp json_form.cpp
          ../manifest.cpp ../dispatch_resolve.cpp ../claude_ask.cpp
  TESTS harness_capabilities_test.cpp render_test.cpp validate_test.cpp decode_test.cpp
  EMBED harness_capabilities_toml=harness_capabilities.toml
  LIBS PkgConfig::TOMLPP PkgConfig::PCRE2 fmt::fmt nlohmann_json::nlohmann_json)
