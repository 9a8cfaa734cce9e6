# Publishing review results onto GitHub: the gh interface every call of the
# module goes through, and the held findings of a branch's newest attestation
# posted once as a marked comment on its pull request.
jiv_area(
  DEPS base/text loopcheck/reads os/bounded_cmd
  LIBS nlohmann_json::nlohmann_json)
