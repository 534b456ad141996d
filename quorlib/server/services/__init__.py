"""Services behind the HTTP API's routes."""
