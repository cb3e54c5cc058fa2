import sys

from kestro.prefork.child import main

sys.exit(main(sys.argv[1:]))
