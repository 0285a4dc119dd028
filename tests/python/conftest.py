import korvane  # noqa: F401  (fail fast when the extension is not installed)
