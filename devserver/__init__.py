"""TAVO stand-in agent API server (development, end-to-end tests, demo).

Start it with ``devserver/tavoctl serve --state DIR`` or, from Python,
``devserver.server.DevServer(state_dir).start()``; drive it through the
admin REST API (``devserver.client.AdminClient``) or ``devserver/tavoctl``.
See devserver/README.md.
"""
