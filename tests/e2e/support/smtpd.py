"""Fixtures: smtpd."""
