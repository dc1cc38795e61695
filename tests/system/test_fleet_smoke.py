# SPDX-License-Identifier: Apache-2.0
"""A small fleet (sim/fleet.py): four virtual recorders on one bridge update
from one server namespace over a delayed, lossy link and through an nginx
restart (with the default build, and with the transient build, which rides
through it), and the rehearsal's verdicts on flash contents are checked
against flash states made on purpose."""

import os
import sys

import pytest
import vreclib

from conftest import ROOT, variant_build

sys.path.insert(0, os.path.join(ROOT, "sim"))
import fleet  # noqa: E402

pytestmark = pytest.mark.skipif(vreclib.needs_userns(), reason="the fleet needs root that may make namespaces")


@pytest.fixture(scope="module")
def rig(build_dir, tmp_path_factory):
    r = fleet.Rig(4, build_dir=build_dir, workdir=str(tmp_path_factory.mktemp("fleet")))
    try:
        r.make_package()
        yield r
    finally:
        r.close()


def test_delayed_lossy_link_installs_every_recorder_byte_exact(rig):
    record = fleet.run_scenario(rig, "http-delay-loss", log=lambda *a: None)
    assert fleet.check(record) == []
    assert record["rtt_ms"] > 80, "the wirefilter delay is not on the link"
    size = len(rig.package)
    for row in record["rows"]:
        assert (row["rc"], row["outcome"], row["flash"]) == (0, "installed", ["new"] * 3), row
        assert size <= row["wire_bytes"] < 1.3 * size, row
        assert row["connections"] >= 1 and row["time"] > 0, row
    # The links are plain again afterwards: the next scenario sees no delay.
    assert rig.measure_rtt(5) < 40


def test_nginx_restart_mid_transfer_fails_cleanly_before_the_flash(rig):
    record = fleet.run_scenario(rig, "http-restart", log=lambda *a: None)
    assert fleet.check(record) == []
    assert [e[0] for e in record["events"]] == ["nginx restarted"]
    failed = [row for row in record["rows"] if row["rc"] != 0]
    assert failed, "the restart ended no transfer"
    for row in record["rows"]:
        if row["rc"] == 0:  # a recorder that was through before the restart
            assert (row["outcome"], row["flash"]) == ("installed", ["new"] * 3), row
            continue
        # A connection the server closes is no low-speed time-out: no resume.
        # The job's code is the download's 4, or -1 when the watch reads the
        # failure that the download's last record publishes first: a failed
        # download's -1, as the job's codes allow.
        assert (row["rc"] in (4, -1), row["outcome"], row["flash"]) == (True, "clean failure", ["old"] * 3), row
        assert any("Fail to call curl_easy_perform" in m for m in row["messages"]), row
        # The NIC's count holds the frames' headers too (a few per cent, as
        # the installs above show): a transfer cut near its end passes the
        # package's size.
        assert 0 < row["wire_bytes"] < 1.3 * len(rig.package), row
    # The restarted nginx serves the next fleet.
    assert fleet.summary(fleet.run_scenario(rig, "http", log=lambda *a: None))["installed"] == 4


def test_transient_build_installs_every_recorder_through_an_nginx_restart(rig, build_dir):
    tool = variant_build(build_dir, "transient")
    record = fleet.run_scenario(rig, "http-restart", log=lambda *a: None, tool=tool, rule="transient")
    assert fleet.check(record) == []
    assert [e[0] for e in record["events"]] == ["nginx restarted"]
    for row in record["rows"]:
        assert (row["rc"], row["outcome"], row["flash"]) == (0, "installed", ["new"] * 3), row
        assert row["resumes"] == 0, row  # no low-speed time-out: the retries did it
    retried = [row for row in record["rows"] if row["retries"]]
    assert retried, "the restart broke no transfer"
    for row in retried:
        assert row["connections"] >= 2, row
        assert row["wire_bytes"] < 1.3 * len(rig.package), row  # the rest, not the package again


def _flash(rec, images, old, how):
    """Makes partition states: new, old, erased, torn (half new, half old)."""
    for (mtd, data), before, state in zip(images, old, how):
        if state == "new":
            rec.write_flash(mtd, data)
        elif state == "erased":
            rec.write_flash(mtd, b"\xff" * len(before))
        elif state == "torn":
            rec.write_flash(mtd, data[:len(data) // 2])


@pytest.mark.parametrize("rc, how, outcome", [
    (0, ("new", "new", "new"), "installed"),
    (0, ("new", "old", "new"), "unclean"),      # success claimed, one image missing
    (0, ("new", "new", "torn"), "unclean"),
    (-1, ("old", "old", "old"), "clean failure"),
    (4, ("old", "erased", "old"), "unclean"),   # failed after erasing
    (4, ("torn", "old", "old"), "unclean"),
    (4, ("new", "old", "old"), "unclean"),      # failed part-way through the installation
])
def test_verdict_follows_the_flash(recorder, rc, how, outcome):
    images = [(mtd, os.urandom(size)) for _, mtd, _, size in fleet.IMAGES]
    old = [fleet._old_firmware(mtd, len(data) + fleet.OLD_MARGIN) for mtd, data in images]
    rec = recorder()
    for (mtd, _), before in zip(images, old):
        rec.write_flash(mtd, before)
    _flash(rec, images, old, how)
    got, states = fleet.judge(rec, rc, images, old)
    assert (got, states) == (outcome, list(how))
    record = {"name": "case", "rows": [{"recorder": 0, "rc": rc, "outcome": got, "flash": states}]}
    assert (fleet.check(record) == []) == (outcome != "unclean")


def test_report_counts_each_outcome(tmp_path):
    import fleetreport
    rows = [{"recorder": i, "rc": rc, "outcome": o, "flash": f, "wire_bytes": 100 * b, "connections": 1,
             "resumes": 0, "start": 0.0, "end": t, "time": t, "messages": m}
            for i, (rc, o, f, b, t, m) in enumerate([
                (0, "installed", ["new"] * 3, 1, 2.0, []),
                (0, "installed", ["new"] * 3, 1, 4.0, []),
                (4, "clean failure", ["old"] * 3, 0.5, 9.0, ["Fail to call curl_easy_perform, err:18"]),
                (4, "unclean", ["erased", "old", "old"], 1, 10.0, ["x"])])]
    record = {"name": "http", "title": "HTTP", "settings": fleet.SCENARIOS["http"], "n": 4, "package": 100,
              "rtt_ms": 0.2, "rows": rows, "samples": [(0.0, [0] * 4), (1.0, [100] * 4)], "events": [],
              "load": ["1.0", "1.0", "1.0"]}
    record["summary"] = fleet.summary(record)  # as the rehearsal hands it over
    results = {"records": [record], "cores": 6, "max_recorders": fleet.MAX_RECORDERS}
    fleetreport.write(results, str(tmp_path / "fleet.md"))
    text = (tmp_path / "fleet.md").read_text()
    # N, installed, clean, unclean, median and worst time, bytes / (N x package)
    assert "| http | 4 | 2 | 1 | **1** | 6.5 s | 10.0 s | 0.88 |" in text
    assert "Machine: 6 cores" in text  # the rehearsal's machine, not the report's
    assert "- 1 recorder(s), exit 4: Fail to call curl_easy_perform, err:18" in text
    assert (tmp_path / "fleet-progress.png").stat().st_size > 0

    # With the transient build's run of the same scenario: both side by side.
    other = dict(record, rule="transient", rows=[dict(r, rc=0, outcome="installed", flash=["new"] * 3, retries=1)
                                                 for r in rows])
    other["summary"] = fleet.summary(other)
    fleetreport.write(dict(results, records=[record, other]), str(tmp_path / "fleet.md"))
    text = (tmp_path / "fleet.md").read_text()
    assert "| http | 4 | 2 / 4 | 1 / 0 | **1 / 0** | 6.5 s / 6.5 s | 10.0 s / 10.0 s | 0.88 / 0.88 |" in text
    assert "| transient | 4 | 4 | 0 | **0** | 6.5 s | 10.0 s | 0.88 |" in text
    assert "Retries after a transient fault (\"Http transfer broken ... waiting\"): 4 in all, by 4 recorder(s)" in text
