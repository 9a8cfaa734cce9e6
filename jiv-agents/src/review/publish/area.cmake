# Publishing the review findings held for a repository's pull requests. Its
# least form publishes nothing and answers that it skipped.
jiv_area()
