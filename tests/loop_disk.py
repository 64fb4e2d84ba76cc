"""A fresh ext4 file system on a loop device that the kernel reports as a
rotational disk or not, for tests and benchmarks of how files are read from
either kind of device. The flag is set by hand in the device's queue, as a
disk driver sets it; a loop device over an image file is otherwise just like
the disk that holds the image.

Needs root, losetup, mkfs.ext4 and loop device support; unavailable() says
what is missing. The device and the mount are removed when the block ends.
"""
import contextlib
import os
import shutil
import subprocess


def unavailable():
    """None when loop disks can be made here, else the reason why not."""
    if os.geteuid() != 0:
        return "loop devices need root"
    for tool in ("losetup", "mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    if not os.path.exists("/dev/loop-control"):
        return "this kernel has no loop devices (/dev/loop-control)"
    return None


def _run(argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


def set_rotational(device, rotational):
    """Marks the block device (a name such as loop3) as rotational or not."""
    with open("/sys/block/%s/queue/rotational" % device, "w") as flag:
        flag.write("1" if rotational else "0")


@contextlib.contextmanager
def loop_disk(workdir, size, rotational):
    """Yields (mount point, device name) of an empty file system of `size`
    bytes in an image file in workdir, on a loop device marked rotational or
    not."""
    kind = "rotational" if rotational else "solid"
    image = os.path.join(workdir, kind + ".img")
    mount_point = os.path.join(workdir, kind)
    with open(image, "wb") as f:
        f.truncate(size)
    _run(["mkfs.ext4", "-q", "-F", "-m", "0", image])
    device = _run(["losetup", "--find", "--show", image])
    try:
        name = os.path.basename(device)
        set_rotational(name, rotational)
        os.makedirs(mount_point, exist_ok=True)
        _run(["mount", "-t", "ext4", device, mount_point])
        try:
            yield mount_point, name
        finally:
            _run(["umount", mount_point])
    finally:
        _run(["losetup", "-d", device])
        os.unlink(image)
