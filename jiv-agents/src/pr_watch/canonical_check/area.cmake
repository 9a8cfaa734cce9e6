# Whether a directory is the repository's main checkout, and whether that
# checkout can be fast-forwarded to origin's default branch; the whole-text glob
# match that changed paths and plan surfaces are held against.
jiv_area(
  DEPS base/shell_quote base/text base/time_text home/paths os/bounded_cmd os/safe_read
  LIBS nlohmann_json::nlohmann_json)
