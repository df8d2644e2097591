#!/usr/bin/env python3
"""A Python program of someone else's that uses the installed library
through ctypes: convert.py LIBRARY SOURCE DESTINATION."""
import ctypes
import sys

library = ctypes.CDLL(sys.argv[1])
SINK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t)
library.depthos_convert.argtypes = [ctypes.c_char_p, ctypes.c_size_t, SINK, ctypes.c_void_p,
                                    ctypes.c_char_p, ctypes.c_size_t]
library.depthos_convert.restype = ctypes.c_int

source = open(sys.argv[2], "rb").read()
pieces = []


@SINK
def keep(context, data, count):
    pieces.append(ctypes.string_at(data, count))
    return 0


message = ctypes.create_string_buffer(200)
if library.depthos_convert(source, len(source), keep, None, message, len(message)) != 0:
    sys.exit(message.value.decode())
open(sys.argv[3], "wb").write(b"".join(pieces))
