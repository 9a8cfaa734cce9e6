# The merge posture carrier: whether a target-family message tells its agent not
# to merge its own pull request, and the environment variable that carries it on.
jiv_area(
  DEPS base/text os/env
  LIBS PkgConfig::TOMLPP
  EMBED merge_posture_toml=data/merge_posture.toml)
