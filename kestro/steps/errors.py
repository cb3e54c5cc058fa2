"""Errors of durable steps. Only StepUnavailableError asks for the job to be retried."""


class StepError(Exception):
    should_retry = False

    def __init__(self, *args, should_retry=None):
        # The native module passes the verdict with every error it raises; the class default stands otherwise.
        super().__init__(*args)
        if should_retry is not None:
            self.should_retry = should_retry


class StepDivergedError(StepError):
    """A retried attempt asked for a different step than the one recorded at this position."""


class StepLimitExceededError(StepError):
    """A step's result or the job's steps went over a limit."""


class StepSupersededError(StepError):
    """Another attempt holds the job's execution claim; this one must stop."""


class StepUnavailableError(StepError):
    """The step store could not be reached; the attempt may succeed later."""

    should_retry = True


class StepSleepSignal(BaseException):
    """Unwinds a task body after a durable sleep was committed; the job wakes later."""

    def __init__(self, wake_at_ms=None):
        super().__init__(wake_at_ms)
        self.wake_at_ms = wake_at_ms
        self.wake_at = wake_at_ms  # the name the worker reads
