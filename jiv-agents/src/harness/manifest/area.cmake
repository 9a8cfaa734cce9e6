# Readiness manifests: the built-in screen-state rules per harness.
jiv_area(
  DEPS base/result)
