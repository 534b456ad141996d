"""Version 1 of the HTTP API: the request dependencies its routes declare."""
