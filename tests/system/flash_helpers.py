# SPDX-License-Identifier: Apache-2.0
"""Helpers of the installation and partition-writer system tests: package
images at the shipped profile's positions, a local installation run, the
update log's messages and a progress trace.

The trace works through the program contract of "/tmp/busybox": the
installation leaves a runnable /tmp/busybox alone, so a small script placed
there notes the published progress value each time the writer starts an
applet (once per NAND write, for its erase) and then runs the tool."""

import os

from conftest import exists, log_messages  # noqa: F401 (used by the flash tests)

KIB = 1024

# Shipped profile 9: package position and partition of each image kind.
UBOOT = (0, 1, "Uboot.bin")
CONFIG = (2, 3, "Config.bin")
KERNEL = (3, 4, "uImage.bin")
PROGRAM = (4, 5, "Program.bin")
WEB = (5, 6, "Activex.bin")
CUSTOM = (10, None, "custom.zip")

TRACE_BUSYBOX = ("#!/bin/sh\n"
                 "{ cat /tmp/update_rate.log 2>/dev/null; echo \" $*\"; } >> /tmp/progress_trace\n"
                 "exec /usr/bin/update \"$@\"\n").encode()


def images(*kinds, sizes=None):
    """(kind, data) for each kind, with odd sizes so no image ends on a page."""
    sizes = sizes or [150 * KIB + 11 * (i + 1) for i in range(len(kinds))]
    return [(kind, os.urandom(size)) for kind, size in zip(kinds, sizes)]


def build(package, imgs, flash_offsets=None, **kw):
    """The package bytes for [(kind, data)]; flash offsets by kind name."""
    flash_offsets = flash_offsets or {}
    return package([(kind[0], flash_offsets.get(kind[2], 0), kind[2], data) for kind, data in imgs], **kw)


def install(rec, pkg, args, trace=False, answer=None, timeout=120, pkg_dir="/tmp/pkg/", env=""):
    """Runs a local installation of pkg with the request words args ("-wait"
    and "-loop" added). With answer, standard input is a pipe holding the
    answer to the boot-loader confirmation (the answer reader takes input that
    is no terminal as it comes). env goes before the command (VAR=VALUE ...)."""
    files = dict(rec.files)
    files[pkg_dir + "Program.bin"] = pkg
    if trace:
        files["/tmp/busybox"] = (TRACE_BUSYBOX, 0o755)
    rec.files = files
    cmd = "%s/usr/bin/update -local %s %s -wait -loop" % (env, pkg_dir, " ".join(args))
    if answer is not None:
        cmd = "printf '%s\\r' | %s" % (answer, cmd)
    return rec.run(["/bin/sh", "-c", cmd], timeout=timeout)


def progress_trace(rec):
    """[(progress text, applet words)] of every applet the writer started."""
    try:
        text = rec.file("/tmp/progress_trace").decode()
    except FileNotFoundError:
        return []
    out = []
    for line in text.splitlines():
        value, _, words = line.partition(" ")
        out.append((value, words))
    return out


def written_devices(rec):
    """The devices of the writer's "Begin write flash" lines, in order."""
    prefix = "Begin write flash, mtd:"
    return [m[len(prefix):] for m in log_messages(rec) if m.startswith(prefix)]
