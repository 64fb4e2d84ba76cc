"""What the build tells about the tool: its version and where to get it.
The build writes its own values over these lines."""

# Where users fetch the tool, when the build names a place (a list's last
# line names it, or else the version).
DOWNLOAD_URL = ""
# The build's version; the build puts its own here.
VERSION = "unreleased"
