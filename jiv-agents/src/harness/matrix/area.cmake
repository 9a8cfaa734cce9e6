# The harness matrix documents' client; today its least form.
jiv_area(
  DEPS cli/pending)
