"""python -m quorvel crop [options] INPUT...: see quorvel._cli."""
import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
