"""The HTTP API's support: settings, request dependencies and the registry of loaded containers."""
