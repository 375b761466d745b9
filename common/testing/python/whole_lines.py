"""Test peers' reading of a file another process may be writing at that moment: its log, a call
log, a trace, a long /proc table. The peers find this folder by a path line of their own."""


def whole_lines(path):
    """The file's bytes up to and including its last line end, read once to its end. What follows
    the last line end is a line still being written: a later read takes it whole. Raises as open()
    does (FileNotFoundError for a file not made yet)."""
    with open(path, "rb") as f:
        data = f.read()
    return data[:data.rfind(b"\n") + 1]
