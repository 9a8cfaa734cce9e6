# Whether a repository has no hosted CI at all: no workflow file under
# .github/workflows, so a PR's empty check list is no pending CI.
jiv_area(DEPS base/text)
