"""Runs a user script as MicroPython would: the script's folder and our
script-side modules on the path, the script as __main__."""
import os
import runpy
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
if len(sys.argv) < 2:
    sys.stderr.write("usage: micropython SCRIPT\n")
    sys.exit(2)
script = sys.argv[1]
sys.argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
try:
    runpy.run_path(script, run_name="__main__")
except KeyboardInterrupt:
    # SIGINT is how scriptd stops a script: no traceback for it.
    sys.exit(130)
