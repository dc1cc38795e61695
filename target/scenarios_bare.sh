# SPDX-License-Identifier: Apache-2.0
# Scenarios of the emulated ARM recorder booted as a bare system (a kernel
# command line naming none of yaffs2, jffs2, squashfs): the boot loader goes
# through nandwrite_mboot and the config partition is cleared in the mounted
# file system instead of the flash. Same conventions as scenarios.sh.
. /scenarios/cases.sh
U=/usr/bin/update

fresh_job() {
  rm -rf /tmp/* /var/log/update.log /results/calls.log
  ln -s /sim/bin/vrec-tool /tmp/reboot
}

fresh_job
mkdir -p /var/runtime/etc && echo kept > /var/runtime/etc/settings
run job_config $U -local /scenarios/pkg_config config -wait
ls -A /var/runtime > /results/cases/job_config.runtime
cp /results/calls.log /results/cases/job_config.calls 2>/dev/null

fresh_job
run job_uboot_bare $U -local /scenarios/pkg_uboot_bare uboot -wait
cp /results/calls.log /results/cases/job_uboot_bare.calls 2>/dev/null
exit 0
