#!/usr/bin/env python3
"""Writes the seed inputs of the fuzzers into fuzz/corpus/<fuzzer>/, in each one's input layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = 0x4B4F5449
OBJECT = 0x4A424F4B
MAGIC = 0x3146564B
NUMBERED_MAGIC = 0x3246564B


def word(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def string16(text):
    units = text.encode("utf-16-le")
    body = units + b"\0\0"
    body += b"\0" * (-len(body) % 4)
    return word(len(units) // 2) + body


def remote(name, token, object_id, pid=42, uid=0):
    raw = name.encode()
    return (word(OBJECT) + word(1) + word(token) + word(token >> 32) + word(object_id) +
            word(pid) + word(uid) + word(len(raw)) + raw + b"\0" * (-len(raw) % 4))


def null_object():
    return word(OBJECT) + word(0)


TYPES_WANTED = 0x80000000


def frame(kind, code, data, offsets=(), token=0, target=0, types=b"", flags=0, padding=None,
          call=None):
    head = (word(MAGIC if call is None else NUMBERED_MAGIC) + word(kind) + word(code) + word(flags) + word(token) + word(token >> 32) +
            word(target) + word(len(data)) + word(len(offsets)) + word(len(types)))
    if call is not None:
        head += word(call) + word(call >> 32)
    if padding is None:
        padding = b"\0" * (-len(types) % 4)
    return head + data + b"".join(word(o) for o in offsets) + types + padding


def parcel_input(data, offsets=(), ops=b"", wide=False, oversize=False, types=None):
    mode = (len(offsets) | (0x10 if wide else 0) | (0x20 if oversize else 0) |
            (0x40 if types is not None else 0))
    out = bytes([mode])
    for offset in offsets:
        out += word(offset) if wide else bytes([offset // 4])
    if types is not None:
        out += bytes([len(types)]) + types
    return out + struct.pack("<H", len(data)) + data + ops


def write(fuzzer, name, content):
    folder = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content)


small = word(42) + string16("hello")
find = word(TOKEN) + string16("kelvo.ServiceRegistry") + string16("kelvo.echo")
refs = word(1) + remote("kelvo.host.42.00000000deadbeef", 0xDEADBEEF, 3) + null_object()
every_op = bytes(range(10)) + b"\x0a\x00\x0a\x01" + b"\x07\x00\x00" + bytes(range(10))


def utf8(text):
    raw = text.encode()
    return word(len(raw)) + raw + b"\0" * (4 - len(raw) % 4)


# One value of each type, in the order of the type codes, with its type table.
every_value = (word(7) + string16("hi") + word(TOKEN) + string16("a") + null_object() +
               word(-2) + word(-1) + word(1) + struct.pack("<d", 1.5) + word(3) + b"\1\2\3\0" +
               utf8("h\u00e9"))
every_offsets = (len(word(7) + string16("hi") + word(TOKEN) + string16("a")),)
every_type = bytes(range(1, 10))

write("fuzz_parcel", "small", parcel_input(small, ops=every_op))
write("fuzz_parcel", "find-request", parcel_input(find, ops=b"\x04\x01\x08\x09\x07\x00\x00\x03\x02"))
write("fuzz_parcel", "references", parcel_input(refs, (4, 68), b"\x00\x05\x05\x07\x04\x00\x06\x06\x09"))
write("fuzz_parcel", "references-wide", parcel_input(refs, (4, 68), b"\x09", wide=True, oversize=True))
write("fuzz_parcel", "absent-and-negative", parcel_input(word(-1) + word(-2) + word(3), ops=b"\x01\x01\x07\x04\x00\x01\x00"))
write("fuzz_parcel", "unaligned-size", parcel_input(b"\x01\x02\x03\x04\x05\x06", ops=b"\x09"))
write("fuzz_parcel", "typed-every-value",
      parcel_input(every_value, every_offsets, bytes(range(11)) + b"\x00\x0a\x04\x09", types=every_type))
write("fuzz_parcel", "typed-broken-code", parcel_input(every_value, every_offsets, b"\x09",
                                                       types=every_type[:8] + b"\x0a"))
write("fuzz_parcel", "typed-object-untyped", parcel_input(every_value, every_offsets, b"\x09",
                                                          types=b"\x01\x02\x03\x01\x01" + every_type[4:]))
write("fuzz_parcel", "typed-left-over", parcel_input(small, ops=b"\x00\x01", types=b"\x01"))
write("fuzz_parcel", "typed-runs", parcel_input(word(1) * 20 + small, ops=b"\x00" * 22 + b"\x01\x09",
                                                types=b"\xf1\x31\x02"))

write("fuzz_frame", "transaction", frame(1, 3, small))
write("fuzz_frame", "reply-then-request",
      frame(2, 0, refs, (4, 68)) + frame(1, 1, find, token=0x1122334455667788, target=2))
write("fuzz_frame", "numbered-requests-then-replies",
      frame(1, 3, small, call=1) + frame(1, 4, small, call=2) + frame(2, 0, small, call=2) +
      frame(2, 0, b"", call=1))
write("fuzz_frame", "bad-magic", word(0x12345678) + bytes(36))
write("fuzz_frame", "offset-outside", frame(1, 1, word(0) * 4, (12,)))
write("fuzz_frame", "typed-transaction-then-reply",
      frame(1, 3, every_value, every_offsets, types=every_type, flags=TYPES_WANTED) +
      frame(2, 0, small, types=b"\x01\x02"))
write("fuzz_frame", "typed-padding-not-zero", frame(1, 3, small, types=b"\x01\x02", padding=b"\0\1"))
write("fuzz_frame", "typed-string-as-int", frame(1, 3, small, types=b"\x02\x01"))

write("fuzz_text", "ascii", b"kelvo.echo")
write("fuzz_text", "mixed", "caf\u00e9 \u20ac \U0001F600 \u4e2d".encode())
write("fuzz_text", "malformed", b"\xc0\xaf \xed\xa0\x80 \xf5\x80 \xe2\x82 \xf4\x90\x80\x80 \x80")
write("fuzz_text", "surrogates-utf16", "\U0001F600".encode("utf-16-le") + b"\x00\xd8a\x00\x00\xdc")
write("fuzz_text", "embedded-zero", b"ab\x00cd")

# Registry ops: 0 add(name, owner, token, id), 1 find(name), 2 drop(owner), 3 names.
write("fuzz_registry", "add-find-drop",
      bytes([0, 2, 0, 1, 1, 0, 3, 1, 2, 1, 1, 2, 3, 0, 2, 1, 5, 5, 3, 2, 0, 3, 1, 2]))
write("fuzz_registry", "limits",
      bytes([0, 0xF0, 0, 0, 0, 0, 3, 0, 0xF0, 128]) + b"\x01\x00" * 128 + bytes([0, 0, 0, 3]) +
      bytes([0, 0xF0, 2, 1, 0, 0, 0, 0, 0, 3]))

# Watch ops: 4 watch or unwatch (name, watcher, 0 watch / 1 unwatch), 5 take a change (watcher).
write("fuzz_registry", "watch-change-leave",
      bytes([4, 2, 1, 0, 0, 2, 0, 7, 1, 5, 1, 2, 0, 5, 1, 5, 1, 4, 2, 1, 1, 2, 1]))

# Manager steps: control byte (session, may register, close), 16-bit length, bytes. Every peer
# of the fuzzer is process 1000 of root, so its own objects are served at kelvo.host.1000.*.
def step(session, payload, may_register=True, close=False):
    control = session | (4 if may_register else 0) | (8 if close else 0)
    return bytes([control]) + struct.pack("<H", len(payload)) + payload


manager_token = word(TOKEN) + string16("kelvo.ServiceRegistry")
register = frame(1, 3, manager_token + string16("kelvo.echo") +
                 remote("kelvo.host.1000.0000000000000007", 7, 1, pid=1000),
                 (len(manager_token + string16("kelvo.echo")),))
lookup = frame(1, 1, manager_token + string16("kelvo.echo"))
listing = frame(1, 2, manager_token)
write("fuzz_manager", "register-find-list",
      step(0, register) + step(1, lookup) + step(1, listing[:30]) + step(1, listing[30:]) +
      step(0, b"", close=True) + step(1, lookup))
someone_elses = frame(1, 3, manager_token + string16("kelvo.other") +
                      remote("kelvo.host.7.0000000000000007", 7, 1, pid=7),
                      (len(manager_token + string16("kelvo.other")),))
watch = frame(1, 4, manager_token + string16("kelvo.echo"))
next_change = frame(1, 6, manager_token + word(1000))
write("fuzz_manager", "watch-wait-change",
      step(1, watch) + step(1, next_change) + step(0, register) +
      step(1, frame(1, 6, manager_token + word(0))) + step(1, next_change) +
      step(0, b"", close=True) + step(1, frame(1, 5, manager_token + string16("kelvo.echo"))))
write("fuzz_manager", "refused", step(2, register, may_register=False) + step(1, someone_elses) +
      step(2, frame(1, 0x5F4E5446, b"")) + step(3, word(MAGIC) + bytes(36)))

# Host steps: a 16-bit length, then that many bytes of the connection; 0xFFFF starts a new one.
# The host's token is 0xDEADBEEF; objects 1 echo, 2 fail, 3 reply too large, 4 hand out
# references (odd code: a fresh object, even code: always the same one).
HOST = 0xDEADBEEF


def chunk(payload):
    return struct.pack("<H", len(payload)) + payload


def call(target, code, data=b"", offsets=(), token=HOST):
    return frame(1, code, data, offsets, token=token, target=target)


DESCRIPTOR_QUERY = 0x5F4E5446
echo_request = word(TOKEN) + string16("kelvo.fuzz.IEcho") + word(7) + string16("hi")
write("fuzz_host", "every-object",
      chunk(call(1, 1, echo_request) + call(2, 2) + call(3, 3) + call(4, 1) + call(4, 2)) +
      chunk(call(5, 9, small) + call(6, DESCRIPTOR_QUERY) + call(1, DESCRIPTOR_QUERY)))
write("fuzz_host", "numbered-calls",
      chunk(frame(1, 5, small, token=HOST, target=1, call=7) +
            frame(1, 2, b"", token=HOST, target=4, call=8) + call(1, 5, small)))
write("fuzz_host", "dead-object",
      chunk(call(1, 1, small, token=HOST + 1) + call(0, 1) + call(9, 1)) + b"\xff\xff" +
      chunk(call(4, 3)[:17]) + chunk(call(4, 3)[17:]))
write("fuzz_host", "echo-references", chunk(call(1, 5, refs, (4, 68))))
write("fuzz_host", "typed-echo",
      chunk(call(1, 5, every_value, every_offsets) + frame(1, 5, every_value, every_offsets, token=HOST,
                                                         target=1, types=every_type,
                                                         flags=TYPES_WANTED)))
# Holding objects: acquire what is there and what is not, release twice, a fresh child held
# and let go of, and a connection that ends holding.
def holds(kind, target, token=HOST):
    return frame(kind, 0, b"", token=token, target=target)


write("fuzz_host", "holds",
      chunk(call(4, 1) + holds(3, 5) + holds(3, 99) + holds(3, 1, token=HOST + 1) + call(5, 9, small)) +
      chunk(holds(4, 5) + holds(4, 5) + call(5, 9, small) + call(4, 2) + holds(3, 6)) + b"\xff\xff" +
      chunk(call(4, 2) + holds(3, 7)))
write("fuzz_host", "holds-with-a-body-closes", chunk(frame(3, 0, word(1), token=HOST, target=1)))
write("fuzz_frame", "holds", holds(3, 1) + holds(4, 1) + holds(5, 1))
write("fuzz_host", "reply-kind-closes",
      chunk(frame(2, 0, small, token=HOST, target=1) + call(1, 1, small)) + chunk(call(1, 1)))

# Reply bytes: what a host sends back to a proxy, as they are.
write("fuzz_reply", "ok", frame(2, 0, small))
write("fuzz_reply", "ok-references", frame(2, 0, refs, (4, 68)))
write("fuzz_reply", "failed-with-data", frame(2, 0xFFFFFFFF - 130, small))
write("fuzz_reply", "numbered-to-an-unnumbered-request", frame(2, 0, small, call=1))
write("fuzz_reply", "transaction-kind", frame(1, 0, small))
write("fuzz_reply", "truncated", frame(2, 0, small)[:50])
write("fuzz_reply", "two-replies", frame(2, 0, small) + frame(2, 0, word(1)))
# A service's own error, 7 "no key", with a type table, and one with a value too many.
write("fuzz_reply", "service-error", frame(2, -66, word(7) + utf8("no key"), types=b"\x01\x09"))
write("fuzz_reply", "service-error-more", frame(2, -66, word(7) + utf8("no key") + word(1)))
write("fuzz_reply", "empty", b"")
write("fuzz_reply", "ok-typed", frame(2, 0, every_value, every_offsets, types=every_type))
write("fuzz_reply", "ok-typed-runs", frame(2, 0, word(1) * 18, types=b"\xf1\x11"))
write("fuzz_reply", "typed-count-too-large", frame(2, 0, small, types=bytes([1] * 6)))
write("fuzz_reply", "typed-object-misplaced", frame(2, 0, refs, (4, 68), types=b"\x04\x04\x01"))


# Tool words: a set-up byte (1 listing fails, 2 look-ups after the first fail, 4 no manager),
# then word bytes: below 0xC0 a word of the vocabulary (index modulo 36: 0-28 words, 29-35 keys
# that take a value of (next byte & 15) bytes), from 0xC0 a raw word of (byte & 31) bytes.
VOCABULARY = ["list", "check", "call", "i32", "s16", "null", "intent", "-h", "-?", "-x", "--",
              "echo", "fail", "mute", "gone", "absent", "0", "1", "3", "-1", "2147483647",
              "-2147483648", "4294967296", "99999999999999999999", "0x10", "", "=", "x=y",
              "kelvo.echo"]
KEYS = ["action=", "data=", "type=", "launchFlags=", "component=", "categories=", "other="]


def words(*items, setup=0):
    out = bytes([setup])
    for item in items:
        if item in VOCABULARY:
            out += bytes([VOCABULARY.index(item)])
        elif "=" in item and item.split("=")[0] + "=" in KEYS:
            key, value = item.split("=", 1)
            raw = value.encode()
            out += bytes([len(VOCABULARY) + KEYS.index(key + "="), len(raw)]) + raw
        else:
            raw = item.encode()
            out += bytes([0xC0 | len(raw)]) + raw
    return out


write("fuzz_tool", "list", words("list"))
write("fuzz_tool", "list-lost", words("list", setup=1))
write("fuzz_tool", "check", words("check", "echo"))
write("fuzz_tool", "call-every-argument",
      words("call", "echo", "3", "i32", "-1", "s16", "hi", "null", "intent", "action=a.b",
            "data=x:y", "type=t/t", "launchFlags=5", "component=p/.C", "categories=c"))
write("fuzz_tool", "call-failing", words("call", "fail", "1", "i32", "7"))
write("fuzz_tool", "call-mute", words("call", "mute", "1"))
write("fuzz_tool", "call-bad-word", words("call", "echo", "1", "i32", "7", "bogus", "s16", "a"))
write("fuzz_tool", "usage", words("-h", "list"))
write("fuzz_tool", "no-manager", words("check", "echo", setup=4))
write("fuzz_tool", "lookups-lost", words("call", "echo", "1", setup=2))


# Descriptors with a frame: records (count; per record an int32 and 0 a file or 1 a region),
# the type table, a change, what is sent (even: the parcel's own; odd: count = byte / 2, then a
# kind per descriptor: 0 pipe, 1 socket, 2 sealed region, 3 unsealed, 4 writable, 5 another
# size), where the frame is split, and whether the descriptors go with the later piece.
def descriptors(records, sending=b"\0", split=0, late=0, change=b"\0"):
    out = bytes([len(records)])
    for kind in records:
        out += struct.pack("<H", 5) + bytes([kind])
    return out + b"\0" + change + sending + struct.pack("<H", split) + bytes([late])


write("fuzz_descriptors", "file-as-announced", descriptors([0]))
write("fuzz_descriptors", "region-and-file", descriptors([1, 0]))
write("fuzz_descriptors", "announced-not-sent", descriptors([0], b"\x01"))
write("fuzz_descriptors", "sent-not-announced", descriptors([], b"\x03\x00"))
write("fuzz_descriptors", "too-many", descriptors([0], bytes([2 * 66 + 1]) + bytes([0, 1] * 33)))
write("fuzz_descriptors", "pipe-for-region", descriptors([1], b"\x03\x00"))
write("fuzz_descriptors", "socket-for-region", descriptors([1], b"\x03\x01"))
write("fuzz_descriptors", "unsealed-region", descriptors([1], b"\x03\x03"))
write("fuzz_descriptors", "writable-region", descriptors([1], b"\x03\x04"))
write("fuzz_descriptors", "region-of-another-size", descriptors([1], b"\x03\x05"))
write("fuzz_descriptors", "sent-with-a-later-piece", descriptors([0, 1], split=12, late=0))
write("fuzz_descriptors", "cut-short", descriptors([1], change=b"\x02\x07"))

# fuzz_interface: the examples' interface files and the tests', as written and as the
# descriptions their services answer with (the canonical text, which kelvo-ifc --describe
# prints), and the sample of a service that sends no description.
ROOT = os.path.dirname(HERE)
for name, path in [("counter", "examples/counter/counter.kvi"),
                   ("settings", "examples/settings/settings.kvi"),
                   ("every", "tests/ifc/every.kvi")]:
    with open(os.path.join(ROOT, path), "rb") as source:
        write("fuzz_interface", name, source.read())
write("fuzz_interface", "description-counter",
      b"interface kelvo.example.ICounter {\n"
      b"  increment(int32 amount = 1) -> (int32 value) = 1;\n"
      b"  read() -> (int32 value) = 2;\n"
      b"  reset() -> (int32 before) = 3;\n}\n")
write("fuzz_interface", "description-settings",
      b"interface kelvo.example.ISettings {\n  error NotFound = 1;\n"
      b"  const string8 Hi = \"h\\u{E9}\\n\";\n"
      b"  subscribe(kelvo.example.ISettingsListener listener) = 4;\n"
      b"  stats() -> (int32 live, int64 dropped) = 5;\n}\n")
write("fuzz_interface", "none", b"none")
# A descriptor whose first part is a type's word, as a reference too (found by this fuzzer).
write("fuzz_interface", "type-word-descriptor",
      b"interface int32.a.IL { oneway m() = 1; }\n"
      b"interface list.a.I { n(int32.a.IL l, list<int32.a.IL> m) = 1; }\n")
