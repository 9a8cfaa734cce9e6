# Lead manifests: the manifest of a team scope under the space's leads
# directory, its front-matter fields rewritten under the manifest's lock, and
# the registry lookups that tie a session to its lead.
jiv_area(
  DEPS base/result base/text registry/row registry/state)
