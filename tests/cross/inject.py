#!/usr/bin/python3
"""Plays a faulty random number instruction through QEMU's gdbstub (GDB's
remote serial protocol): a breakpoint at every such instruction in the
program, found in its machine code, not in its own table of sites; at each
hit of a faulted instruction it writes the answer into the registers (and,
for PRNO, into memory) and goes on after the instruction, or delivers
SIGILL there.

usage: inject.py SOCKET PROGRAM [--system] [--cpus N,...] INSTRUCTION=FAULT...

INSTRUCTION is RNDR or RNDRRS (aarch64); DARN32, DARN64 or DARN64RAW (DARN
with L = 0, 1, 2; ppc64le); PRNO (its TRNG function, s390x); seed (riscv64).
FAULT is one of
  never        every attempt fails: no value (Z set; DARN's all ones; PRNO's
               condition code 3 without progress; seed in WAIT)
  zset:VALUE   (aarch64) every read fails: Z set, with a nonzero VALUE
  nzcv:FLAGS   (aarch64) every read gives a new value with NZCV = FLAGS (0-15),
               a pattern that the architecture never gives but for 0 and 4
  dead         (riscv64) seed in DEAD
  stuck:VALUE  every attempt succeeds with VALUE
  zero100      every 100th attempt succeeds with 0, the others with a new value
  failfirst:N  the first N attempts fail, the others succeed with new values
  repeat:V:K   the first K attempts succeed with V, the others with new values
  sigill       every attempt raises SIGILL (the instruction is refused)
  fresh        every attempt succeeds with a new value
Under --system (qemu-system-aarch64's stub, which stops every CPU) only a
hit at exception level 0 on the instruction itself is answered, on the CPUs
that --cpus names (all when it is not given); every other hit runs the real
instruction. Prints what it did on standard error when the program is done.
"""
import random
import socket
import struct
import sys


class Arch:
    """Where an architecture keeps what the injector reads and writes."""

    def __init__(self, machine, big_endian):
        self.machine = machine
        self.endian = ">" if big_endian else "<"

    def pack(self, value, size=8):
        return struct.pack(self.endian + ("Q" if size == 8 else "I"), value & (2**(8 * size) - 1))

    def unpack(self, data):
        return struct.unpack(self.endian + ("Q" if len(data) == 8 else "I"), data)[0]


class AArch64(Arch):
    pc, flags, step = 32, 33, 2
    Z_FLAG = 1 << 30
    names = {0xD53B2400: "RNDR", 0xD53B2420: "RNDRRS"}

    def decode(self, code, at):
        if at % 4:
            return None
        word = struct.unpack_from("<I", code, at)[0]
        name = self.names.get(word & ~0x1F)
        return (name, word & 0x1F) if name else None

    def answer(self, stub, site, pc, answer):
        value, ok = answer
        register = site[1]
        cpsr = self.unpack(stub.read(self.flags, 4))
        stub.write(register, self.pack(value))
        nzcv = ok[1] << 28 if isinstance(ok, tuple) else 0 if ok else self.Z_FLAG
        stub.write(self.flags, self.pack((cpsr & ~(0xF << 28)) | nzcv, 4))
        stub.write(self.pc, self.pack(pc + 4))


class Power(Arch):
    pc, step = 64, 4

    def decode(self, code, at):
        if at % 4:
            return None
        word = struct.unpack_from("<I", code, at)[0]
        if word & 0xFC1CFFFF != 0x7C0005E6:
            return None
        level = (word >> 16) & 3
        if level > 2:
            return None
        return (("DARN32", "DARN64", "DARN64RAW")[level], (word >> 21) & 0x1F)

    def answer(self, stub, site, pc, answer):
        value, ok = answer
        if site[0] == "DARN32":
            value &= 0xFFFFFFFF
        stub.write(site[1], self.pack(value if ok else ~0))
        stub.write(self.pc, self.pack(pc + 4))


class S390(Arch):
    mask, pc, step = 0, 1, 2
    TRNG = 114

    def decode(self, code, at):
        if at % 2 or code[at:at + 3] != b"\xb9\x3c\x00":
            return None
        return ("PRNO", code[at + 3] >> 4, code[at + 3] & 0xF)

    def gr(self, n):
        return 2 + n

    def ours(self, stub, site):
        return self.unpack(stub.read(self.gr(0))) == self.TRNG

    def answer(self, stub, site, pc, answer):
        value, ok = answer
        second = site[2]
        mask = self.unpack(stub.read(self.mask))
        cc = 3
        if ok:
            address = self.unpack(stub.read(self.gr(second)))
            length = self.unpack(stub.read(self.gr(second + 1)))
            if length >= 8:
                stub.write_memory(address, self.pack(value))
                stub.write(self.gr(second), self.pack(address + 8))
                stub.write(self.gr(second + 1), self.pack(length - 8))
                cc = 0 if length == 8 else 3
        stub.write(self.mask, self.pack((mask & ~(3 << 44)) | (cc << 44)))
        stub.write(self.pc, self.pack(pc + 4))


class RiscV(Arch):
    pc, step = 32, 2
    ES16, WAIT, DEAD = 2, 1, 3

    def decode(self, code, at):
        if at % 2 or at + 4 > len(code):
            return None
        word = struct.unpack_from("<I", code, at)[0]
        if word & 0xFFFFF07F != 0x01501073:
            return None
        return ("seed", (word >> 7) & 0x1F)

    def answer(self, stub, site, pc, answer):
        value, ok = answer
        state = self.DEAD if ok is None else self.ES16 if ok else self.WAIT
        word = (state << 30) | (value & 0xFFFF if ok else 0)
        # Sign-extended, as the hardware's 32-bit CSR value is in a 64-bit
        # register.
        if word & 0x80000000:
            word |= 0xFFFFFFFF00000000
        stub.write(site[1], self.pack(word))
        stub.write(self.pc, self.pack(pc + 4))


def program_arch(path):
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF" and data[4] == 2, "not an ELF64 file"
    big = data[5] == 2
    endian = ">" if big else "<"
    machine = struct.unpack_from(endian + "H", data, 18)[0]
    kinds = {183: AArch64, 21: Power, 22: S390, 243: RiscV}
    if machine not in kinds:
        sys.exit("inject.py: no injector for ELF machine %d" % machine)
    return kinds[machine](machine, big), data, endian


def sites(path):
    """Every random number instruction in the executable sections."""
    arch, data, endian = program_arch(path)
    shoff = struct.unpack_from(endian + "Q", data, 0x28)[0]
    shentsize, shnum = struct.unpack_from(endian + "HH", data, 0x3A)
    found = {}
    for i in range(shnum):
        _, kind, flags, addr, offset, size = struct.unpack_from(
            endian + "IIQQQQ", data, shoff + i * shentsize)
        if kind != 1 or not flags & 0x4:  # PROGBITS, SHF_EXECINSTR
            continue
        code = data[offset:offset + size]
        for at in range(0, size - 3, arch.step):
            site = arch.decode(code, at)
            if site:
                found[addr + at] = site
    return arch, found


class Stub:
    def __init__(self, path, arch):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.arch = arch

    def _byte(self):
        while not self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the stub closed the connection")
            self.buffer += chunk
        b, self.buffer = self.buffer[:1], self.buffer[1:]
        return b

    def receive(self):
        while self._byte() != b"$":
            pass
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

    def read(self, register, size=8):
        reply = self.ask("p%x" % register)
        data = bytes.fromhex(reply)
        if len(data) < size:
            sys.exit("inject.py: cannot read register %d: %r" % (register, reply))
        return data[:size]

    def write(self, register, data):
        reply = self.ask("P%x=%s" % (register, data.hex()))
        if reply != "OK":
            sys.exit("inject.py: cannot write register %d: %r" % (register, reply))

    def write_memory(self, address, data):
        reply = self.ask("M%x,%x:%s" % (address, len(data), data.hex()))
        if reply != "OK":
            sys.exit("inject.py: cannot write memory at %x: %r" % (address, reply))


class Fault:
    KINDS = ("never", "zset", "nzcv", "dead", "stuck", "zero100", "sigill", "fresh", "failfirst",
             "repeat")

    def __init__(self, text):
        self.kind, _, argument = text.partition(":")
        arguments = [int(a, 0) & (2**64 - 1) for a in argument.split(":")] if argument else [0]
        self.value = arguments[0]
        self.count = arguments[-1]
        self.reads = 0
        assert self.kind in self.KINDS, text

    def answer(self, rng):
        """(value, succeeded), succeeded None for a source that reports
        itself broken, or None for SIGILL."""
        self.reads += 1
        if self.kind == "sigill":
            return None
        if self.kind == "never":
            return 0, False
        if self.kind == "zset":
            return self.value, False
        if self.kind == "nzcv":
            return rng.getrandbits(64), ("nzcv", self.value)
        if self.kind == "dead":
            return 0, None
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
    path, program, asked = args[0], args[1], args[2:]
    faults = {}
    for given in asked:
        name, _, fault = given.partition("=")
        faults[name] = Fault(fault)
    arch, found = sites(program)
    if system and not isinstance(arch, AArch64):
        sys.exit("inject.py: --system knows aarch64 alone")
    targets = {a: s for a, s in found.items() if s[0] in faults}
    if not targets:
        sys.exit("inject.py: no faulted instruction in " + program)

    stub = Stub(path, arch)
    stub.answered = stub.passed = 0
    try:
        run(stub, arch, targets, faults, system, cpus, random.Random(1))
    except (EOFError, OSError):
        pass  # a machine that powers off closes the connection
    print("inject.py: %d attempts answered, %d real; %s" % (
        stub.answered, stub.passed,
        ", ".join("%s %d" % (n, f.reads) for n, f in sorted(faults.items()))),
        file=sys.stderr)


def run(stub, arch, targets, faults, system, cpus, rng):
    stub.ask("qSupported:multiprocess-;xmlRegisters=i386")
    # QEMU answers single-register packets only to a client that has read
    # the target's description.
    stub.ask("qXfer:features:read:target.xml:0,fff")
    stub.ask("?")
    for address in targets:
        reply = stub.ask("Z0,%x,4" % address)
        if reply != "OK":
            sys.exit("inject.py: breakpoint at %x: %r" % (address, reply))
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
        pc = arch.unpack(stub.read(arch.pc))
        site = targets.get(pc)
        ours = site is not None
        if ours and system:
            cpu = int(thread.split(".")[-1], 16) - 1 if thread else 0
            cpsr = arch.unpack(stub.read(arch.flags, 4))
            word = stub.ask("m%x,4" % pc)
            ours = ((cpsr >> 2) & 3) == 0 and len(word) == 8 and \
                arch.decode(bytes.fromhex(word), 0) == site and \
                (cpus is None or cpu in cpus)
        if ours and hasattr(arch, "ours"):
            ours = arch.ours(stub, site)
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
        answer = faults[site[0]].answer(rng)
        if answer is None:
            stub.send("C04")
            continue
        arch.answer(stub, site, pc, answer)
        stub.send("c")


if __name__ == "__main__":
    main()
