#!/usr/bin/python3
"""Plays a faulty RNDR or RNDRRS through QEMU's gdbstub (GDB's remote serial
protocol): a breakpoint at every RNDR and RNDRRS in the program, found in its
machine code, not in its own table of sites; at each hit of a faulted
instruction it writes the destination register and NZCV and goes on 4 bytes
later, or delivers SIGILL there.

usage: inject.py SOCKET PROGRAM [--system] [--cpus N,...] INSTRUCTION=FAULT...

FAULT is one of
  never        every read fails: Z set, value 0
  zset:VALUE   every read fails: Z set, with a nonzero VALUE
  stuck:VALUE  every read succeeds with VALUE
  zero100      every 100th read succeeds with 0, the others with a new value
  failfirst:N  the first N reads fail, the others succeed with new values
  repeat:V:K   the first K reads succeed with V, the others with new values
  sigill       every read raises SIGILL (the instruction is UNDEFINED)
  fresh        every read succeeds with a new value
Under --system (qemu-system's stub, which stops every CPU) only a hit at
exception level 0 on the instruction itself is answered, on the CPUs that
--cpus names (all when it is not given); every other hit runs the real
instruction. Prints what it did on standard error when the program is done.
"""
import random
import socket
import struct
import sys

ENCODINGS = {0xD53B2400: "RNDR", 0xD53B2420: "RNDRRS"}
PC, CPSR = 32, 33  # register numbers: x0-x30, sp, pc, cpsr
Z_FLAG = 1 << 30


def sites(path):
    """Every RNDR and RNDRRS in the executable sections of an ELF64 file:
    address -> (instruction, destination register)."""
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF" and data[4] == 2, "not an ELF64 file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    found = {}
    for i in range(shnum):
        _, kind, flags, addr, offset, size = struct.unpack_from(
            "<IIQQQQ", data, shoff + i * shentsize)
        if kind != 1 or not flags & 0x4:  # PROGBITS, SHF_EXECINSTR
            continue
        for at in range(0, size - 3, 4):
            word, = struct.unpack_from("<I", data, offset + at)
            name = ENCODINGS.get(word & ~0x1F)
            if name:
                found[addr + at] = (name, word & 0x1F)
    return found


class Stub:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""

    def _byte(self):
        while not self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the stub closed the connection")
            self.buffer += chunk
        b, self.buffer = self.buffer[:1], self.buffer[1:]
        return b

    def receive(self):
        while True:
            b = self._byte()
            if b == b"$":
                break
        body = b""
        while True:
            b = self._byte()
            if b == b"#":
                break
            body += b
        self._byte(), self._byte()
        self.sock.sendall(b"+")
        return body.decode()

    def send(self, body):
        checksum = sum(body.encode()) & 0xFF
        self.sock.sendall(b"$%s#%02x" % (body.encode(), checksum))

    def ask(self, body):
        self.send(body)
        return self.receive()


def hex64(value):
    return struct.pack("<Q", value & (2**64 - 1)).hex()


class Fault:
    def __init__(self, text):
        self.kind, _, argument = text.partition(":")
        arguments = [int(a, 0) & (2**64 - 1) for a in argument.split(":")] if argument else [0]
        self.value = arguments[0]
        self.count = arguments[-1]
        self.reads = 0
        assert self.kind in ("never", "zset", "stuck", "zero100", "sigill", "fresh",
                             "failfirst", "repeat"), text

    def answer(self, rng):
        """(value, succeeded), or None for SIGILL."""
        self.reads += 1
        if self.kind == "sigill":
            return None
        if self.kind == "never":
            return 0, False
        if self.kind == "zset":
            return self.value, False
        if self.kind == "stuck":
            return self.value, True
        if self.kind == "zero100" and self.reads % 100 == 0:
            return 0, True
        if self.kind == "failfirst" and self.reads <= self.count:
            return 0, False
        if self.kind == "repeat" and self.reads <= self.count:
            return self.value, True
        return rng.getrandbits(64), True


def thread_of(stop):
    for field in stop[3:].split(";"):
        if field.startswith("thread:"):
            return field[len("thread:"):]
    return None


def main():
    args = sys.argv[1:]
    system = "--system" in args
    args = [a for a in args if a != "--system"]
    cpus = None
    if "--cpus" in args:
        at = args.index("--cpus")
        cpus = {int(c) for c in args[at + 1].split(",")}
        del args[at:at + 2]
    path, program, specs = args[0], args[1], args[2:]
    faults = {}
    for spec in specs:
        name, _, fault = spec.partition("=")
        faults[name] = Fault(fault)
    targets = {a: s for a, s in sites(program).items() if s[0] in faults}
    if not targets:
        sys.exit("inject.py: no faulted instruction in " + program)

    rng = random.Random(1)
    stub = Stub(path)
    stop = stub.ask("?")
    for address in targets:
        reply = stub.ask("Z0,%x,4" % address)
        if reply != "OK":
            sys.exit("inject.py: breakpoint at %x: %r" % (address, reply))
    stub.answered = stub.passed = 0
    try:
        run(stub, targets, faults, system, cpus, rng)
    except (EOFError, OSError):
        pass  # a machine that powers off closes the connection
    print("inject.py: %d reads answered, %d real; %s" % (
        stub.answered, stub.passed,
        ", ".join("%s %d" % (n, f.reads) for n, f in sorted(faults.items()))),
        file=sys.stderr)


def run(stub, targets, faults, system, cpus, rng):
    stub.send("c")
    while True:
        stop = stub.receive()
        if stop[0] in "WX":
            return
        if stop[0] not in "TS":
            continue
        thread = thread_of(stop)
        if thread is not None:
            stub.ask("Hg" + thread)
        regs = stub.ask("g")
        pc, = struct.unpack("<Q", bytes.fromhex(regs[PC * 16:PC * 16 + 16]))
        cpsr, = struct.unpack("<I", bytes.fromhex(regs[CPSR * 16:CPSR * 16 + 8]))
        site = targets.get(pc)
        ours = site is not None
        if ours and system:
            cpu = int(thread.split(".")[-1], 16) - 1 if thread else 0
            word = stub.ask("m%x,4" % pc)
            ours = ((cpsr >> 2) & 3) == 0 and len(word) == 8 and \
                ENCODINGS.get(struct.unpack("<I", bytes.fromhex(word))[0] & ~0x1F) == site[0] \
                and (cpus is None or cpu in cpus)
        if not ours:
            # The real instruction: step over the breakpoint, then put it back.
            stub.passed += 1
            stub.ask("z0,%x,4" % pc)
            stub.send("vCont;s:" + thread if thread else "s")
            stub.receive()
            stub.ask("Z0,%x,4" % pc)
            stub.send("c")
            continue
        stub.answered += 1
        name, register = site
        answer = faults[name].answer(rng)
        if answer is None:
            stub.send("C04")
            continue
        value, ok = answer
        flags = (cpsr & ~(0xF << 28)) | (0 if ok else Z_FLAG)
        words = bytearray.fromhex(regs)
        words[register * 8:register * 8 + 8] = struct.pack("<Q", value)
        words[PC * 8:PC * 8 + 8] = struct.pack("<Q", pc + 4)
        words[CPSR * 8:CPSR * 8 + 4] = struct.pack("<I", flags)
        reply = stub.ask("G" + words.hex())
        if reply != "OK":
            sys.exit("inject.py: cannot write the registers: %r" % reply)
        stub.send("c")


if __name__ == "__main__":
    main()
