"""The arm64 guest of the power-cut suite: Debian's arm64 kernel and
busybox-static, fetched with apt-get download into the build tree and
unpacked there (never installed), an initramfs made from them, and one
bounded qemu-system-aarch64 boot that runs a shell job and powers off.

The initramfs loads the modules that virtio-blk, ext4 and f2fs need, in the
order their own depends= fields give (the package ships no modules.dep),
then runs /job. Each boot appends a second archive with the job and the
programs it runs, so the kernel and module archive is made once.
"""

import os
import re
import signal
import subprocess
import time

KERNEL_PACKAGE = "linux-image-arm64:arm64"
BUSYBOX_PACKAGE = "busybox-static:arm64"
# The modules the guest loads, with what their softdep= lines name (the
# checksum drivers that ext4, jbd2 and f2fs ask the crypto layer for).
WANTED_MODULES = ["crc32c_generic", "crc32_generic", "virtio_pci", "virtio_blk", "ext4", "f2fs"]

INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in $(cat /modules.order); do insmod /lib/modules/$module || echo "insmod $module failed"; done
echo guest-ready
. /job
echo guest-done
sync
poweroff -f
"""

# The server's user, as on the device; the data file is its.
PASSWD = "root:x:0:0:root:/:/bin/sh\nwww-data:x:33:33:www-data:/:/bin/false\nreader:x:1000:1000:reader:/:/bin/false\n"
GROUP = "root:x:0:\nwww-data:x:33:\nreader:x:1000:\n"


def run(command, **options):
    return subprocess.run(command, check=True, **options)


def fetch_package(fetch_dir, package):
    """Downloads PACKAGE's .deb into FETCH_DIR once; returns its path."""
    name = package.split(":")[0]
    for entry in sorted(os.listdir(fetch_dir)):
        if entry.startswith(name + "_") and entry.endswith(".deb"):
            return os.path.join(fetch_dir, entry)
    run(["apt-get", "download", "-q", package], cwd=fetch_dir, stdout=subprocess.DEVNULL)
    for entry in sorted(os.listdir(fetch_dir)):
        if entry.startswith(name + "_") and entry.endswith(".deb"):
            return os.path.join(fetch_dir, entry)
    raise RuntimeError(f"apt-get download {package} left no .deb in {fetch_dir}")


def kernel_package_name():
    """The versioned kernel package that the linux-image-arm64 metapackage names."""
    listing = subprocess.run(["apt-cache", "depends", KERNEL_PACKAGE], check=True, capture_output=True, text=True).stdout
    match = re.search(r"Depends: (linux-image-[0-9][^\s]*)", listing)
    if not match:
        raise RuntimeError(f"apt-cache depends {KERNEL_PACKAGE} names no versioned kernel")
    name = match.group(1)
    return name if ":" in name else name + ":arm64"


def unpack(deb, into):
    if not os.path.isdir(into):
        os.makedirs(into + ".part", exist_ok=True)
        run(["dpkg-deb", "-x", deb, into + ".part"])
        os.rename(into + ".part", into)
    return into


def module_paths(modules_root):
    """Module name (dashes as underscores) to .ko path under MODULES_ROOT."""
    paths = {}
    for folder, _, files in os.walk(modules_root):
        for file in files:
            if file.endswith(".ko"):
                paths[file[:-3].replace("-", "_")] = os.path.join(folder, file)
    return paths


def module_depends(path):
    with open(path, "rb") as file:
        match = re.search(rb"\0depends=([^\0]*)\0", file.read())
    if not match or not match.group(1):
        return []
    return [name.decode().replace("-", "_") for name in match.group(1).split(b",")]


def load_order(paths, wanted):
    """WANTED and what each depends on, dependencies first."""
    order = []

    def visit(name):
        if name in order:
            return
        if name not in paths:
            raise RuntimeError(f"module {name} is not in the kernel package")
        for dependency in module_depends(paths[name]):
            visit(dependency)
        order.append(name)

    for name in wanted:
        visit(name)
    return order


def cpio_entry(name, mode, data=b""):
    header = "070701" + "".join(f"{value:08x}" for value in (
        0, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
    entry = header.encode() + name.encode() + b"\0"
    entry += b"\0" * (-len(entry) % 4) + data
    return entry + b"\0" * (-len(entry) % 4)


def cpio_archive(entries):
    """A newc archive of (name, mode, data) entries."""
    return b"".join(cpio_entry(*entry) for entry in entries) + cpio_entry("TRAILER!!!", 0)


def prepare(build_dir):
    """Fetches and unpacks the kernel and busybox into BUILD_DIR/fetch and
    makes the base initramfs; returns (kernel path, initramfs bytes, kernel release)."""
    fetch_dir = os.path.join(build_dir, "fetch")
    os.makedirs(fetch_dir, exist_ok=True)
    kernel_root = unpack(fetch_package(fetch_dir, kernel_package_name()), os.path.join(fetch_dir, "kernel"))
    busybox_root = unpack(fetch_package(fetch_dir, BUSYBOX_PACKAGE), os.path.join(fetch_dir, "busybox"))
    release = sorted(os.listdir(os.path.join(kernel_root, "lib/modules")))[-1]
    kernel = os.path.join(kernel_root, "boot", "vmlinuz-" + release)
    paths = module_paths(os.path.join(kernel_root, "lib/modules", release, "kernel"))
    order = load_order(paths, WANTED_MODULES)
    entries = [(folder, 0o40755) for folder in ("bin", "dev", "proc", "sys", "tmp", "mnt", "etc", "etc/varnimo", "lib", "lib/modules")]
    with open(os.path.join(busybox_root, "bin/busybox"), "rb") as file:
        entries.append(("bin/busybox", 0o100755, file.read()))
    for name in order:
        with open(paths[name], "rb") as file:
            entries.append((f"lib/modules/{name}.ko", 0o100644, file.read()))
    entries += [
        ("modules.order", 0o100644, "".join(f"{name}.ko\n" for name in order).encode()),
        ("init", 0o100755, INIT.encode()),
        ("etc/passwd", 0o100644, PASSWD.encode()),
        ("etc/group", 0o100644, GROUP.encode()),
    ]
    return kernel, cpio_archive(entries), release


def boot(kernel, base_initramfs, files, drives, work_dir, name, timeout, smp=1):
    """Boots the guest once with FILES ({path: (mode, bytes)}, /job among them)
    added to its initramfs and DRIVES (lists of qemu arguments) attached;
    returns (console text, seconds). qemu is killed at TIMEOUT seconds."""
    initramfs = os.path.join(work_dir, name + ".initramfs")
    with open(initramfs, "wb") as file:
        file.write(base_initramfs)
        file.write(cpio_archive([(path, mode, data) for path, (mode, data) in sorted(files.items())]))
    console = os.path.join(work_dir, name + ".console")
    command = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57", "-m", "512", "-smp", str(smp),
               "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio", "-net", "none",
               "-kernel", kernel, "-initrd", initramfs,
               "-append", "console=ttyAMA0 panic=-1 quiet loglevel=3 rdinit=/init"]
    for drive in drives:
        command += drive
    started = time.monotonic()
    with open(console, "wb") as out:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    seconds = time.monotonic() - started
    os.unlink(initramfs)
    with open(console, "rb") as file:
        text = file.read().decode(errors="replace")
    return text, seconds
