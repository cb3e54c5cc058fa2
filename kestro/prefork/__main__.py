import sys
import traceback

from kestro.prefork.child import exit_now, main


def _run():
    try:
        return main(sys.argv[1:])
    except SystemExit as exc:
        code = exc.code
        if code is None or isinstance(code, int):
            return code or 0
        sys.stderr.write(f"{code}\n")
        return 1
    except BaseException:
        traceback.print_exc()
        return 1


# The child ends once its answers are out, whatever threads its tasks left behind: a normal exit would
# wait for every non-daemon thread, and the parent's stop would wait for it until its grace runs out.
exit_now(_run())
