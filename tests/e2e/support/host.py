"""Fixtures: host."""
