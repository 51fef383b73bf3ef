"""python3 -m devserver ... is the same as devserver/tavoctl ..."""
import sys

from devserver.cli import main

sys.exit(main())
