"""What the build tells about the tool: its version and where to get it.
The build writes its own values over these lines."""

# Where users fetch the tool; the build may put its own address here.
DOWNLOAD_URL = "https://vesk.example.org/"
# The build's version; the build puts its own here.
VERSION = "unreleased"
