# SPDX-License-Identifier: Apache-2.0
"""A stalled job: no progress for the watch's stall limit of polls ends the job
with -5 and a reboot, while the worker still waits. Runs a build with a short
poll and stall limit (kWatchPollMs and kWatchStallLimit shortened), found
at $UPDATE_STALL_BUILD_DIR or beside the build directory as "<build>-stall"
(the presets host-stall, asan-stall and tsan-stall make them):

  cmake --preset host-stall && cmake --build --preset host-stall

The limit must outlast the job's start (the services pause and the transfer,
about 1.5 s) so the stall happens at the prompt.
"""

import os

import pytest

from conftest import SERVER, missing_build
from test_job_confirm import PROMPT, run_on_terminal
from test_job_flow import INSTALLED, NEWER, lines


@pytest.fixture
def stall_tool(build_dir):
    base = os.environ.get("UPDATE_STALL_BUILD_DIR") or build_dir.rstrip("/") + "-stall"
    tool = os.path.join(base, "src", "app", "update")
    if not os.path.exists(tool):
        missing_build("no build with a short stall limit at %s (cmake --preset %s)"
                    % (base, os.path.basename(base)))
    return tool


def test_unanswered_confirmation_stalls_the_job(recorder, package, stall_tool):
    rec = recorder(servers=True, version=INSTALLED, tool=stall_tool)
    rec.serve("Program.bin", package([(0, 0, "Uboot.bin", b"\x5a" * 8192)], **NEWER))
    status, out, restored = run_on_terminal(rec, ["/usr/bin/update", "-tftp", SERVER, "u-boot", "-loop"], None,
                                            timeout=60)
    assert status == 251, out  # -5
    tail = lines(out.split(PROMPT, 1)[1])
    assert tail == ["Update failed. System reboot soon...", ""], repr(out)
    assert "err:" not in out
    assert len(rec.reboot_requests()) == 3
    assert rec.read_flash(1, 0, 4096) == b"\xff" * 4096
