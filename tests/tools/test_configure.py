# SPDX-License-Identifier: Apache-2.0
"""Configure refuses a board profile or flash layout id that names no row of
the tables: each case runs the id check (cmake/build_ids.cmake) with one pair
of ids; one real configure shows that it stops there. A real configure
also stops on an HTTP resume rule it does not know."""

import os
import subprocess

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CMAKE = os.environ.get("UPDATE_CMAKE", "cmake")
CHECK = os.path.join(ROOT, "cmake", "build_ids.cmake")


def check(profile, layout):
    return subprocess.run([CMAKE, "-DDEVICE_PROFILE_ID=%s" % profile, "-DFLASH_LAYOUT_ID=%s" % layout, "-P", CHECK],
                          capture_output=True, text=True)


@pytest.mark.parametrize("profile,layout", [
    ("0", "8"),    # the first profile and the first layout
    ("12", "12"),  # the last of each
    ("9", "9"),    # the shipped board
])
def test_ids_of_the_tables_pass(profile, layout):
    res = check(profile, layout)
    assert (res.returncode, res.stderr) == (0, "")


@pytest.mark.parametrize("profile,layout,message", [
    ("42", "9", 'DEVICE_PROFILE_ID is "42": no board profile has that id'),
    ("13", "9", 'DEVICE_PROFILE_ID is "13": no board profile has that id'),
    ("09", "9", 'DEVICE_PROFILE_ID is "09"'),   # a C octal literal, not the text of an id
    ("", "9", 'DEVICE_PROFILE_ID is ""'),
    ("9", "7", 'FLASH_LAYOUT_ID is "7": no flash layout has that id'),
    ("9", "13", 'FLASH_LAYOUT_ID is "13": no flash layout has that id'),
    ("9", "0", 'FLASH_LAYOUT_ID is "0": no flash layout has that id'),  # the spare pairs' id has no layout
])
def test_an_id_that_names_no_row_is_refused_with_the_valid_ones(profile, layout, message):
    res = check(profile, layout)
    text = " ".join(res.stderr.split())  # cmake wraps its messages
    assert res.returncode != 0
    assert message in text, text
    which = "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12" if "PROFILE" in message else "8, 9, 10, 11, 12"
    assert "The ids are %s (src/flash/profile.cpp)." % which in text, text


def test_configure_stops_on_an_unknown_id(tmp_path):
    res = subprocess.run([CMAKE, "-S", ROOT, "-B", str(tmp_path / "build"), "-G", "Ninja", "-DDEVICE_PROFILE_ID=42"],
                         capture_output=True, text=True)
    assert res.returncode != 0
    assert "no board profile has that id" in " ".join(res.stderr.split()), res.stderr
    assert not (tmp_path / "build" / "build.ninja").exists()


def test_configure_stops_on_an_unknown_http_resume_rule(tmp_path):
    res = subprocess.run([CMAKE, "-S", ROOT, "-B", str(tmp_path / "build"), "-G", "Ninja",
                          "-DUPDATE_HTTP_RESUME=always"], capture_output=True, text=True)
    assert res.returncode != 0
    assert 'UPDATE_HTTP_RESUME is "always"; it must be timeout or transient' in " ".join(res.stderr.split()), res.stderr
    assert not (tmp_path / "build" / "build.ninja").exists()
