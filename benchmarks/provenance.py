"""What a printed figure was measured with: package versions and the commit."""

import os
import subprocess
from importlib import metadata


def version(name):
    """The installed version of distribution `name`, or "absent"."""
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return "absent"


def commit():
    """The short hash of the checkout's HEAD, or "?" outside a git checkout."""
    try:
        out = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    except OSError:
        return "?"
    return out or "?"
