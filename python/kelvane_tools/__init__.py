"""Companion tools for the Kelvane module: servers, training, runner, demo."""
