# Publishing review results onto GitHub: the gh interface every call of the
# module goes through, a recorded verdict mirrored as a head-pinned bot review,
# the held findings of a branch's newest attestation posted once as a marked
# comment, and the publish-review verb running both.
jiv_area(
  DEPS base/text home/paths loopcheck/reads os/bounded_cmd os/env os/safe_read
  LIBS PkgConfig::TOMLPP nlohmann_json::nlohmann_json)
