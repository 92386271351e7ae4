# SPDX-License-Identifier: MIT
"""The exceptions the rewrite raises, which the C extension raises too."""


class Error(Exception):
    """The rewrite of a listing failed.

    ``code`` is the library's name for its answer, the program's code word
    where it has one: ``"ERR_SIZE"`` for a listing with no line or memory that
    could not be had, ``"ERR_ARG"`` for a call the library refused. ``message``
    says the same in words; ``str()`` gives both.
    """

    __module__ = "peephole"

    def __init__(self, code: str, message: str) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return f"{self.code}: {self.message}"


class EmptyListing(Error):
    """The listing holds no line: it is empty, a byte-order mark alone, or
    starts with 0x1A (U+001A in UTF-16). Its ``code`` is ``"ERR_SIZE"``, the
    program's answer for such a listing, and no output is written for it.
    """

    __module__ = "peephole"
