"""Slow, obviously correct pure-Python models the module's answers are checked against."""
