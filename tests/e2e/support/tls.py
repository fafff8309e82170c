"""Fixtures: tls."""
