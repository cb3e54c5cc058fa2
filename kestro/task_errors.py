"""The error text a failed job carries."""
import traceback


def encode_from_parts(exc_type, exc_value, exc_tb):
    """The exception with its traceback, as the job's error text."""
    return "".join(traceback.format_exception(exc_type, exc_value, exc_tb)).rstrip("\n")
