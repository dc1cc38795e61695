# SPDX-License-Identifier: Apache-2.0
"""The nvram set request in the virtual recorder: a TvConfig write on a
board that has the partition (profile 6, layout 8, a second build) sets
"sync_mmap" to "1" with the whole 1088-byte record, name and value
zero-filled."""

import os

import pytest

from conftest import variant_build
from flash_helpers import build, images, install

TV_PROFILE, TV_LAYOUT = 6, 8
TVCONFIG = (11, 9, "TvConfig.bin")


@pytest.fixture(scope="session")
def tv_tool(build_dir):
    return variant_build(build_dir, "tv")  # the preset host-tv: TV_PROFILE on TV_LAYOUT


def test_sync_mmap_record_is_sent_whole(recorder, package, tv_tool):
    rec = recorder(layout=TV_LAYOUT, tool=tv_tool, cmdline="console=ttyS0,115200 mem=256M")
    res = install(rec, build(package, images(TVCONFIG)), ["tvconfig"])
    assert res.returncode == 0, res
    record = open(os.path.join(rec.results, "nvram.bin"), "rb").read()
    assert record == b"sync_mmap".ljust(64, b"\0") + b"1".ljust(1024, b"\0")
