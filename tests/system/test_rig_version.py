# SPDX-License-Identifier: Apache-2.0
"""The unmodified tool inside a recorder reads the recorder's version file,
board type and boot-loader revision at the device's own paths."""

import pytest

CASES = [
    ("given",
     "PUB:V3.1.0.4  extra\nNEW:V3.1.0.5\nINN:NVR-9-V3.1.0.4.B07\nBUILD:2017-11-02 08:09:10\n",
     ["Current version: V3.1.0.4",
      "New Pub version: V3.1.0.5.171102",
      "Inerversion: NVR-9-V3.1.0.4.B07",
      "Board type: NVR-9-BOARD-X",
      "Uboot version: U-Boot 2010.06-61",
      "Build date: 2017-11-02 08:09:10"]),
    ("no version file", None,
     ["open version file error",
      "Current version: Unknown",
      "New Pub version: Unknown.000000",
      "Inerversion: Unknown",
      "Board type: NVR-9-BOARD-X",
      "Uboot version: U-Boot 2010.06-61",
      "Build date:  "]),
]


@pytest.mark.parametrize("name,version,expected", CASES, ids=[c[0] for c in CASES])
def test_version_report_reads_the_recorder(recorder, name, version, expected):
    rec = recorder(version=version, board_type="NVR-9-BOARD-X", uboot_rev="U-Boot 2010.06-61")
    res = rec.run(["/usr/bin/update", "-version"])
    assert res.returncode == 0, res
    assert res.stdout.splitlines() == expected
