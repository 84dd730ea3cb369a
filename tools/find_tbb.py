"""Prints the directory of oneTBB's CMake package installed by the tbb-devel wheel."""
import importlib.metadata
import os
import sys

try:
    dist = importlib.metadata.distribution("tbb-devel")
except importlib.metadata.PackageNotFoundError:
    sys.exit(1)
for f in dist.files or ():
    if str(f).endswith("TBBConfig.cmake"):
        print(os.path.dirname(os.path.realpath(dist.locate_file(f))))
        sys.exit(0)
sys.exit(1)
