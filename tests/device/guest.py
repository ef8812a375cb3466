"""An arm64 Debian kernel booted in qemu-system-aarch64, with busybox and
files of the caller's in its initramfs: the machine that the device suites
run their programs on.

The parts come from Debian's archive through apt, never installed on this
machine: fetch_parts() downloads the current linux-image-*-arm64 (the one
that the linux-image-arm64 meta-package names) and busybox-static:arm64
with `apt-get download` into a folder of the build tree, unpacks them with
`dpkg-deb -x`, and reuses them on the next run.

make_initramfs() writes a gzip'd cpio (newc) archive: busybox, the kernel
modules asked for and those they depend on (read from each module's
.modinfo, in an order that loads a module's dependencies first), the
caller's files, and an /init that mounts /proc, /sys, /dev and /tmp, loads
the modules, brings up the loopback and eth0 (10.0.2.15/24, QEMU's
user-mode network), runs the caller's script /guest/init as root and powers
the machine off when that script returns. The script finds a shell library
at /guest/lib.sh:

    guest_wait_for PATH     waits up to 10 s for a device node or file
    guest_control           answers the host's run() calls until the host
                            calls stop(); then returns

boot() starts qemu-system-aarch64 (`-M virt -cpu cortex-a57`, TCG) with
the given raw disk images as virtio disks (/dev/vda, /dev/vdb... in that
order), a user-mode network card that reaches nothing outside (restrict=on)
and, when asked, a forward from 127.0.0.1:PORT on this machine to port 80
of the guest, and a control channel: a virtio serial port behind a Unix
socket in the work folder. The guest's console goes to WORK/guest.log,
qemu's own messages to WORK/qemu.out. qemu ends when the guest powers off,
when the time limit passes, and in any case when the `with` block ends.
On the host, with the Guest that boot() yields:

    run(guest, script)      runs a shell script as root in the guest (in
                            guest_control); returns its status, standard
                            output and standard error (bytes)
    stop(guest)             ends guest_control
    wait_for_exit(guest)    waits for the power-off; qemu's exit status
    wait_for_http(guest)    the seconds from qemu's start to the first
                            answer of the guest's port 80
    describe_exit(guest)    qemu's end and the logs' tails, for a message

A failure raises GuestError; one of the machine's ends with describe_exit().

    parts = guest.fetch_parts(work / "parts")
    guest.make_initramfs(parts, work / "initrd.gz", init_script,
                         files=[guest.GuestFile("/srv/x", data=b"...")])
    with guest.boot(parts, work / "initrd.gz", work, disks=[image],
                    forward_port=guest.free_port(), smp=2) as machine:
        result = guest.run(machine, "cat /proc/version")
        ...
        guest.stop(machine)   # guest_control returns, /guest/init goes on

Python 3 standard library only.
"""

import contextlib
import dataclasses
import gzip
import http.client
import pathlib
import select
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

# The modules the device suites need: the virtio PCI transport, its disk,
# network card and serial port, and ext4 with the checksum that its
# metadata and journal use (which ext4 asks the crypto API for by name, so
# that no dependency names it).
DEFAULT_MODULES = ("virtio_pci", "virtio_blk", "virtio_net", "virtio_console", "crc32c_generic", "ext4")
GUEST_ADDRESS = "10.0.2.15"
KERNEL_META_PACKAGE = "linux-image-arm64:arm64"
BUSYBOX_PACKAGE = "busybox-static:arm64"


@dataclasses.dataclass
class Parts:
    kernel: pathlib.Path  # the kernel image (vmlinuz)
    modules: pathlib.Path  # its lib/modules/RELEASE folder
    busybox: pathlib.Path  # the static arm64 busybox
    release: str  # the kernel's release, e.g. 6.1.0-61-arm64
    versions: str = ""  # the packages' names and versions, for a report


@dataclasses.dataclass
class GuestFile:
    path: str  # absolute, inside the guest
    data: bytes | None = None  # the content, or
    source: pathlib.Path | None = None  # a file of this machine's to copy
    mode: int = 0o644
    uid: int = 0
    gid: int = 0


@dataclasses.dataclass
class Guest:
    process: subprocess.Popen
    port: int | None  # 127.0.0.1:port reaches the guest's port 80
    log: pathlib.Path  # the serial console and qemu's own messages
    started: float  # time.monotonic() just before qemu started
    control: socket.socket | None = None


@dataclasses.dataclass
class RunResult:
    status: int
    out: bytes
    err: bytes


class GuestError(Exception):
    """A part cannot be had, the guest did not answer, or qemu failed."""


# ---------------------------------------------------------------------------
# The parts, from Debian's archive.


def _apt_field(package: str, field: str) -> str:
    """FIELD of PACKAGE's candidate version, from apt's lists (no download)."""
    shown = subprocess.run(["apt-cache", "show", "--no-all-versions", package],
                           capture_output=True, text=True, check=False)
    for line in shown.stdout.splitlines():
        if line.startswith(field + ":"):
            return line.split(":", 1)[1].strip()
    raise GuestError(f"apt knows no {package} (is the arm64 architecture added? "
                     f"scripts/install-deps adds it): {shown.stderr.strip()}")


def _download_and_unpack(package: str, into: pathlib.Path) -> pathlib.Path:
    """Unpacks apt's candidate of PACKAGE (name:arch) into INTO/NAME, which
    it returns; downloads it into INTO first unless that version is there."""
    name = package.split(":")[0]
    version = _apt_field(package, "Version")
    unpacked = into / name
    marker = unpacked / ".unpacked"
    if marker.exists() and marker.read_text().strip() == version:
        return unpacked
    into.mkdir(parents=True, exist_ok=True)
    for old in into.glob(f"{name}_*.deb"):
        old.unlink()
    fetched = subprocess.run(["apt-get", "download", "-q", f"{package}={version}"], cwd=into,
                             capture_output=True, text=True, check=False)
    debs = list(into.glob(f"{name}_*.deb"))
    if fetched.returncode != 0 or len(debs) != 1:
        raise GuestError(f"apt-get download {package}={version} failed: {fetched.stderr.strip()}")
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(unpacked)], check=True)
    marker.write_text(version + "\n")
    return unpacked


def fetch_parts(into: pathlib.Path) -> Parts:
    """The kernel and busybox, downloaded and unpacked into INTO (once)."""
    kernel_package = _apt_field(KERNEL_META_PACKAGE, "Depends").split(",")[0].split("(")[0].strip()
    kernel_root = _download_and_unpack(kernel_package + ":arm64", into)
    busybox_root = _download_and_unpack(BUSYBOX_PACKAGE, into)
    kernels = sorted((kernel_root / "boot").glob("vmlinuz-*"))
    if len(kernels) != 1:
        raise GuestError(f"{kernel_package} holds {len(kernels)} kernel images")
    release = kernels[0].name[len("vmlinuz-"):]
    versions = ", ".join(f"{root.name} {(root / '.unpacked').read_text().strip()}"
                         for root in (kernel_root, busybox_root))
    return Parts(kernels[0], kernel_root / "lib/modules" / release, busybox_root / "bin/busybox", release, versions)


# ---------------------------------------------------------------------------
# The initramfs.


def _modinfo(module: pathlib.Path) -> dict[str, str]:
    """The key=value strings of a kernel module's .modinfo section (ELF64, little-endian)."""
    elf = module.read_bytes()
    if elf[:4] != b"\x7fELF" or elf[4] != 2 or elf[5] != 1:
        raise GuestError(f"{module} is not a 64-bit little-endian ELF file")
    section_offset, = struct.unpack_from("<Q", elf, 0x28)
    section_size, count, names_index = struct.unpack_from("<HHH", elf, 0x3A)

    def section(index):  # (name offset, file offset, size)
        base = section_offset + index * section_size
        name, = struct.unpack_from("<I", elf, base)
        offset, size = struct.unpack_from("<QQ", elf, base + 0x18)
        return name, offset, size

    _, names_offset, _ = section(names_index)
    for index in range(count):
        name, offset, size = section(index)
        if elf[names_offset + name:elf.index(b"\0", names_offset + name)] == b".modinfo":
            info = {}
            for entry in elf[offset:offset + size].split(b"\0"):
                key, _, value = entry.decode(errors="replace").partition("=")
                if key and key not in info:
                    info[key] = value
            return info
    return {}


def modules_in_load_order(parts: Parts, wanted) -> list[pathlib.Path]:
    """The module files of WANTED and of all they depend on, each after its
    dependencies. A module built into the kernel is left out."""
    files = {}
    for path in (parts.modules / "kernel").rglob("*.ko"):
        files[path.stem.replace("-", "_")] = path
    built_in = set()
    builtin_list = parts.modules / "modules.builtin"
    if builtin_list.exists():
        for line in builtin_list.read_text().splitlines():
            built_in.add(pathlib.Path(line).name.removesuffix(".ko").replace("-", "_"))
    order = []
    placed = set()

    def place(name, chain):
        name = name.replace("-", "_")
        if name in placed or name in built_in:
            return
        if name in chain:
            raise GuestError(f"modules depend on each other in a circle: {' -> '.join(chain + [name])}")
        if name not in files:
            raise GuestError(f"kernel {parts.release} has no module {name}")
        for dependency in filter(None, _modinfo(files[name]).get("depends", "").split(",")):
            place(dependency, chain + [name])
        placed.add(name)
        order.append(files[name])

    for name in wanted:
        place(name, [])
    return order


def _cpio_entry(name: str, mode: int, data: bytes = b"", uid: int = 0, gid: int = 0,
                rdev: tuple[int, int] = (0, 0), ino: int = 0) -> bytes:
    encoded = name.lstrip("/").encode() + b"\0"
    fields = [ino, mode, uid, gid, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0]
    header = b"070701" + b"".join(b"%08X" % field for field in fields)
    entry = header + encoded
    entry += b"\0" * (-len(entry) % 4)
    entry += data
    entry += b"\0" * (-len(entry) % 4)
    return entry


INIT = r"""#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys /dev /tmp /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=1777 tmpfs /tmp
while read -r module; do
  insmod "/lib/modules/$module" || echo "guest: insmod $module failed"
done </lib/modules/load-order
ip link set lo up
if ip link show eth0 >/dev/null 2>&1; then
  ip addr add @ADDRESS@/24 dev eth0
  ip link set eth0 up
  ip route add default via 10.0.2.2
fi
echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s"
sh /guest/init
echo "guest: /guest/init returned $?"
sync
poweroff -f
"""

LIBRARY = r"""# Sourced by /guest/init.

guest_wait_for() { # PATH
  for _ in $(seq 100); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  echo "guest: no $1" >&2
  return 1
}

# The host's run() sends "LENGTH\n" and a script of LENGTH bytes; the
# answer is "@@ran STATUS OUT_LENGTH ERR_LENGTH\n", the script's standard
# output and its standard error. "stop\n" ends the loop. Until the host
# connects, the port reads as at its end: wait and read again.
guest_control() {
  port=""
  for name in /sys/class/virtio-ports/*/name; do
    [ "$(cat "$name" 2>/dev/null)" = control ] && port=/dev/$(basename "$(dirname "$name")")
  done
  [ -n "$port" ] && guest_wait_for "$port" || { echo "guest: no control port" >&2; return 1; }
  exec 3<>"$port"
  while :; do
    if ! IFS= read -r length <&3; then
      sleep 0.05
      continue
    fi
    [ "$length" = stop ] && break
    head -c "$length" <&3 >/tmp/control.sh
    sh /tmp/control.sh </dev/null >/tmp/control.out 2>/tmp/control.err
    status=$?
    printf '@@ran %d %d %d\n' "$status" "$(wc -c </tmp/control.out)" "$(wc -c </tmp/control.err)" >&3
    cat /tmp/control.out /tmp/control.err >&3
  done
  exec 3>&-
}
"""


def make_initramfs(parts: Parts, path: pathlib.Path, init_script: str, files=(),
                   modules=DEFAULT_MODULES) -> None:
    """Writes the initramfs at PATH: busybox, MODULES, FILES (GuestFile) and
    INIT_SCRIPT as /guest/init."""
    loaded = modules_in_load_order(parts, modules)
    entries = [
        GuestFile("/init", data=INIT.replace("@ADDRESS@", GUEST_ADDRESS).encode(), mode=0o755),
        GuestFile("/guest/lib.sh", data=LIBRARY.encode()),
        GuestFile("/guest/init", data=init_script.encode(), mode=0o755),
        GuestFile("/bin/busybox", source=parts.busybox, mode=0o755),
        GuestFile("/lib/modules/load-order", data="".join(m.name + "\n" for m in loaded).encode()),
    ]
    entries += [GuestFile("/lib/modules/" + m.name, source=m) for m in loaded]
    entries += list(files)

    folders = {"/dev", "/proc", "/sys", "/tmp", "/bin", "/etc"}
    for entry in entries:
        parent = pathlib.PurePosixPath(entry.path).parent
        while str(parent) != "/":
            folders.add(str(parent))
            parent = parent.parent
    archive = bytearray()
    ino = 1
    for folder in sorted(folders):
        archive += _cpio_entry(folder, 0o040755, ino=ino)
        ino += 1
    # The kernel opens /dev/console for init before anything is mounted.
    archive += _cpio_entry("/dev/console", 0o020600, rdev=(5, 1), ino=ino)
    for entry in entries:
        ino += 1
        data = entry.data if entry.data is not None else pathlib.Path(entry.source).read_bytes()
        archive += _cpio_entry(entry.path, 0o100000 | entry.mode, data, entry.uid, entry.gid, ino=ino)
    archive += _cpio_entry("TRAILER!!!", 0)
    path.write_bytes(gzip.compress(bytes(archive), compresslevel=1))


# ---------------------------------------------------------------------------
# The machine.


def free_port() -> int:
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _end_qemu(process: subprocess.Popen) -> None:
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@contextlib.contextmanager
def boot(parts: Parts, initramfs: pathlib.Path, work: pathlib.Path, disks=(), forward_port: int | None = None,
         smp: int = 1, memory_mb: int = 512, timeout_s: float = 120, append: str = "", qemu_args=()):
    """Boots the guest; yields a Guest. DISKS are raw images (/dev/vda...);
    QEMU_ARGS go on qemu's command line as they are (for disks of another
    kind, say). qemu is killed after TIMEOUT_S seconds, and at the end of the
    block whatever happened."""
    work.mkdir(parents=True, exist_ok=True)
    control_path = work / "control.sock"
    control_path.unlink(missing_ok=True)
    log = work / "guest.log"
    network = "user,id=net,restrict=on"
    if forward_port is not None:
        network += f",hostfwd=tcp:127.0.0.1:{forward_port}-:80"
    command = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", str(memory_mb),
               "-smp", str(smp), "-nodefaults", "-display", "none", "-no-reboot",
               "-serial", f"file:{log}", "-kernel", str(parts.kernel), "-initrd", str(initramfs),
               "-append", f"console=ttyAMA0 panic=-1 {append}".strip(), "-netdev", network, "-device", "virtio-net-pci,netdev=net,romfile=",
               "-device", "virtio-serial-pci",
               "-chardev", f"socket,id=control,path={control_path},server=on,wait=off",
               "-device", "virtserialport,chardev=control,name=control"]
    for index, disk in enumerate(disks):
        command += ["-blockdev", f"driver=file,node-name=disk{index}-file,filename={disk}",
                    "-blockdev", f"driver=raw,node-name=disk{index},file=disk{index}-file",
                    "-device", f"virtio-blk-pci,drive=disk{index}"]
    command += list(qemu_args)
    with open(work / "qemu.out", "wb") as qemu_out:
        started = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=qemu_out, stderr=subprocess.STDOUT)
    timer = threading.Timer(timeout_s, _end_qemu, (process,))
    timer.daemon = True
    timer.start()
    guest = Guest(process, forward_port, log, started)
    try:
        yield guest
    finally:
        timer.cancel()
        if guest.control is not None:
            guest.control.close()
        _end_qemu(process)


def describe_exit(guest: Guest) -> str:
    """qemu's exit and the end of the guest's console, for a failure message."""
    tail = ""
    for name in (guest.log, guest.log.parent / "qemu.out"):
        with contextlib.suppress(OSError):
            tail += f"--- {name.name}\n" + "\n".join(name.read_text(errors="replace").splitlines()[-25:]) + "\n"
    return f"qemu {'ended with ' + str(guest.process.returncode) if guest.process.poll() is not None else 'runs'}\n{tail}"


def _connect_control(guest: Guest, deadline: float) -> socket.socket:
    if guest.control is not None:
        return guest.control
    path = guest.log.parent / "control.sock"
    while True:
        if guest.process.poll() is not None:
            raise GuestError("qemu ended before its control channel opened\n" + describe_exit(guest))
        with contextlib.suppress(OSError):
            control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                control.connect(str(path))
            except OSError:
                control.close()
                raise
            guest.control = control
            return control
        if time.monotonic() > deadline:
            raise GuestError("qemu's control channel did not open\n" + describe_exit(guest))
        time.sleep(0.05)


def _receive(guest: Guest, wanted: int, buffer: bytearray, deadline: float, until_line: bool = False) -> bytes:
    """Reads from the control channel until BUFFER holds WANTED bytes (or a
    whole line); returns them and keeps the rest in BUFFER."""
    while True:
        if until_line and b"\n" in buffer:
            end = buffer.index(b"\n") + 1
        elif not until_line and len(buffer) >= wanted:
            end = wanted
        else:
            end = -1
        if end >= 0:
            taken = bytes(buffer[:end])
            del buffer[:end]
            return taken
        left = deadline - time.monotonic()
        if left <= 0:
            raise GuestError("the guest did not answer in time\n" + describe_exit(guest))
        ready, _, _ = select.select([guest.control], [], [], min(left, 0.5))
        if ready:
            chunk = guest.control.recv(65536)
            if not chunk:
                raise GuestError("the guest's control channel closed\n" + describe_exit(guest))
            buffer += chunk
        elif guest.process.poll() is not None:
            raise GuestError("qemu ended\n" + describe_exit(guest))


def run(guest: Guest, script: str | bytes, timeout_s: float = 30) -> RunResult:
    """Runs SCRIPT with sh, as root, in the guest (which must be in
    guest_control), and returns its exit status and output."""
    deadline = time.monotonic() + timeout_s
    control = _connect_control(guest, deadline)
    body = script.encode() if isinstance(script, str) else script
    control.sendall(b"%d\n" % len(body) + body)
    buffer = bytearray()
    line = _receive(guest, 0, buffer, deadline, until_line=True).decode(errors="replace").split()
    if len(line) != 4 or line[0] != "@@ran":
        raise GuestError(f"the guest answered {' '.join(line)!r}\n" + describe_exit(guest))
    status, out_length, err_length = (int(field) for field in line[1:])
    out = _receive(guest, out_length, buffer, deadline)
    err = _receive(guest, err_length, buffer, deadline)
    return RunResult(status, out, err)


def stop(guest: Guest) -> None:
    """Ends the guest's guest_control loop."""
    control = _connect_control(guest, time.monotonic() + 10)
    control.sendall(b"stop\n")


def wait_for_exit(guest: Guest, timeout_s: float = 30) -> int:
    """Waits for the guest to power off; returns qemu's exit status."""
    try:
        return guest.process.wait(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        raise GuestError("the guest did not power off in time\n" + describe_exit(guest)) from None


def wait_for_http(guest: Guest, path: str = "/", timeout_s: float = 30) -> float:
    """Sends GET PATH until the guest's port 80 answers; returns the seconds
    from qemu's start to the answer."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if guest.process.poll() is not None:
            raise GuestError("qemu ended before its server answered\n" + describe_exit(guest))
        connection = http.client.HTTPConnection("127.0.0.1", guest.port, timeout=2)
        try:
            connection.request("GET", path)
            connection.getresponse().read()
            return time.monotonic() - guest.started
        except (OSError, http.client.HTTPException):
            time.sleep(0.05)
        finally:
            connection.close()
    raise GuestError("the guest's server did not answer in time\n" + describe_exit(guest))
