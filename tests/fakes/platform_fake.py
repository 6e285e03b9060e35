#!/usr/bin/env python3
"""The tests' stand-in for the platform API and the companion user service: the platform
sandbox of tools/sandbox/sandbox.py (the same code that `make run` starts), run with the
options the tests give. Its docstring lists the endpoints and the /_fake/ control requests."""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "tools", "sandbox"))

import sandbox  # noqa: E402

if __name__ == "__main__":
    sandbox.main()
