#!/usr/bin/env python3
"""Traces a few scopes from Python through the installed library's C
interface (ctypes), once to the file-output library's own trace file and once
to a storage of Python callbacks, and checks both streams event by event.

    ctypes_trace.py [LIBRARY]    (the file-output libquindral.so.0)

Without LIBRARY, the file-output library of the tree this file is installed
in (it lies in <prefix>/share/doc/quindral/examples). Run in an empty working
directory: the trace file lands there."""
import ctypes
import glob
import os
import struct
import sys
import threading

if len(sys.argv) > 1:
    library = sys.argv[1]
else:
    prefix = os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 4)
    library = os.path.normpath(os.path.join(prefix, "lib", "quindral", "file", "libquindral.so.0"))
lib = ctypes.CDLL(library)

WRITE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
CALL = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class Storage(ctypes.Structure):
    _fields_ = [("context", ctypes.c_void_p), ("write", WRITE), ("flush", CALL),
                ("open", CALL), ("close", CALL)]


lib.quindral_status_text.restype = ctypes.c_char_p
lib.quindral_status_text.argtypes = [ctypes.c_int]
lib.quindral_scope_enter.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_bool)]
lib.quindral_scope_exit.argtypes = [ctypes.c_char_p]
lib.quindral_set_active.argtypes = [ctypes.c_int]
lib.quindral_set_storage.argtypes = [ctypes.POINTER(Storage)]
for function in (lib.quindral_scope_enter, lib.quindral_scope_exit, lib.quindral_open,
                 lib.quindral_close, lib.quindral_set_active, lib.quindral_set_storage):
    function.restype = ctypes.c_int


def check(status):
    if status != 0:
        raise RuntimeError(lib.quindral_status_text(status).decode())


class Scope:
    """One call site: a name whose memory never moves and its first-use flag,
    both kept alive for the life of the process."""
    def __init__(self, name):
        self.name = ctypes.create_string_buffer(name.encode())
        self.first_use = ctypes.c_bool(True)

    def __enter__(self):
        check(lib.quindral_scope_enter(self.name, ctypes.byref(self.first_use)))

    def __exit__(self, *exception):
        check(lib.quindral_scope_exit(self.name))


OUTER, INNER, PAUSED = Scope("py outer"), Scope("py inner"), Scope("py paused")


def trace_some(rounds):
    for _ in range(rounds):
        with OUTER:
            with INNER:
                pass
    check(lib.quindral_set_active(0))
    with PAUSED:
        pass
    check(lib.quindral_set_active(1))


THREAD_NAME = 2  # the thread's name event: kept apart from the scopes


def decode(stream):
    """Name table and (thread, name, kind) per scope event, in stream order;
    the threads' names are left out of both."""
    names, events, thread_names, at = {}, [], set(), 0
    while at < len(stream):
        tag = stream[at:at + 1]
        if tag == b"n":
            name_id, length = struct.unpack_from("<II", stream, at + 1)
            text = stream[at + 9:at + 9 + length]
            assert text.endswith(b"\0"), "name without its zero byte"
            assert name_id not in names, "a name sent twice"
            names[name_id] = text[:-1].decode()
            at += 9 + length
        elif tag == b"b":
            (size,) = struct.unpack_from("<I", stream, at + 1)
            assert size % 32 == 0 and at + 5 + size <= len(stream), "bad buffer record"
            for offset in range(at + 5, at + 5 + size, 32):
                _, thread, name_id, kind, _, _ = struct.unpack_from("<iIIiQQ", stream, offset)
                if kind == THREAD_NAME:
                    assert name_id in names, "a thread's name before its event"
                    thread_names.add(name_id)
                else:
                    events.append((thread, names.get(name_id, "?"), kind))
            at += 5 + size
        else:
            raise AssertionError("unknown record tag %r at %d" % (tag, at))
    scope_ids = {name for name in names if name not in thread_names}
    return {name: names[name] for name in scope_ids}, events


def expect_rounds(stream, rounds, threads):
    names, events = decode(stream)
    assert sorted(names.values()) == ["py inner", "py outer"], names
    per_thread = {}
    for thread, name, kind in events:
        per_thread.setdefault(thread, []).append((name, kind))
    cycle = [("py outer", 0), ("py inner", 0), ("py inner", 1), ("py outer", 1)] * rounds
    assert len(per_thread) == threads, per_thread.keys()
    for sequence in per_thread.values():
        assert sequence == cycle, sequence[:8]
    return len(events)


# 1. The library's own output: a trace file in the working directory.
check(lib.quindral_open())
trace_some(5)
worker = threading.Thread(target=trace_some, args=(5,))
worker.start()
worker.join()
check(lib.quindral_close())

# 2. Python callbacks as the storage, from here on.
received = bytearray()
calls = []
storage = Storage(None,
                  WRITE(lambda context, data, size: received.extend(ctypes.string_at(data, size))),
                  CALL(lambda context: calls.append("flush")),
                  CALL(lambda context: calls.append("open")),
                  CALL(lambda context: calls.append("close")))
check(lib.quindral_set_storage(ctypes.byref(storage)))
for scope in (OUTER, INNER):
    scope.first_use.value = True  # the names again, for the new stream
trace_some(3)
check(lib.quindral_close())
# Let go of the callbacks before the interpreter ends.
check(lib.quindral_set_storage(ctypes.byref(Storage())))

files = glob.glob("Quindral.out.*.trace")
assert len(files) == 1, files
with open(files[0], "rb") as trace:
    in_file = expect_rounds(trace.read(), 5, 2)
in_callbacks = expect_rounds(bytes(received), 3, 1)
assert calls[0] == "open" and calls[-1] == "close" and "flush" in calls, calls
assert lib.quindral_scope_enter(OUTER.name, None) == 1, "a null flag is an argument error"
print("ctypes: %d events in the trace file, %d through callbacks" % (in_file, in_callbacks))
