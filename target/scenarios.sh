# SPDX-License-Identifier: Apache-2.0
# Scenarios of the emulated ARM recorder, run by its init with dash. Every
# case leaves NAME.out, NAME.err and NAME.rc under /results/cases; the
# host-side checker (target/check.py) judges them and the flash afterwards.
# The order matters: the final content of each partition is what the checker
# expects (see check.py).
. /scenarios/cases.sh
U=/usr/bin/update
D=/scenarios/data

# nandsim has its worn blocks from the boot on (target/layout.py).
inject() { :; }

fresh_job() {
  rm -rf /tmp/* /var/log/update.log /var/runtime/log/update_record.log /results/calls.log
  ln -s /sim/bin/vrec-tool /tmp/reboot
}

. /scenarios/applets.sh

# ---- complete jobs: local package, then the guest's own TFTP server ----
fresh_job
run job_local $U -local /scenarios/pkg_local all -loop -wait
keep job_local
for i in 4 5 6; do dd if=/dev/mtd$i of=/results/job_local/mtd$i bs=131072 count=5 2>/dev/null; done
cp /results/calls.log /results/job_local/calls.log 2>/dev/null

# ---- signed packages, on the build that installs only those signed by its
# key: one payload byte changed is refused and nothing is written; the signed
# package (the TFTP job's images) is installed ----
for job in sig_tampered sig_signed; do
  fresh_job
  pkg=/scenarios/pkg_sig
  [ $job = sig_tampered ] && pkg=/scenarios/pkg_sig_bad
  run $job /opt/sig/update -local $pkg all -loop -wait
  keep $job
  for i in 4 5 6; do dd if=/dev/mtd$i of=/results/$job/mtd$i bs=131072 count=5 2>/dev/null; done
done

# ---- hand-over to the package's armhf tool (this build, stripped): for a
# word this tool does not know, and as the self-replacement of an "all" job
# (no -loop); the partitions are erased first, so what they hold is the
# child's work. The command-line child gets the unknown word too and, of the
# same generation, hands over again, which fails on its own running file;
# the other failing child is the signature-requiring build refusing the
# unsigned package. Each parent ends with its child's status. ----
for job in handover_cmdline selfreplace_all handover_fail; do
  for i in 4 5 6; do $U flash_eraseall /dev/mtd$i > /dev/null; done
  fresh_job
  case $job in
    handover_cmdline) run $job $U -local /scenarios/pkg_handover all -wait -newword ;;
    selfreplace_all) run $job $U -local /scenarios/pkg_handover all -wait ;;
    handover_fail) run $job $U -local /scenarios/pkg_handover_fail all -wait ;;
  esac
  keep $job
  cmp -s /tmp/busybox /scenarios/data/update_new && echo same > /results/$job/busybox_cmp
  for i in 4 5 6; do dd if=/dev/mtd$i of=/results/$job/mtd$i bs=131072 count=5 2>/dev/null; done
done

# ---- complete jobs over HTTP and HTTPS from the guest's nginx (the TFTP
# job's package; the armhf libcurl and OpenSSL do the transfer and the TLS
# handshake against the test CA) ----
# The HTTPS download stalls once after 256 KiB and resumes.
for job in http https https_stall; do
  for i in 4 5 6; do $U flash_eraseall /dev/mtd$i > /dev/null; done
  fresh_job
  case $job in
    http) url=http://127.0.0.1/Program.bin ;;
    https) url=https://127.0.0.1/Program.bin ;;
    https_stall) url=https://127.0.0.1/stall/Program.bin
      nc -l -p 9000 -e /scenarios/stall.sh & ;;
  esac
  run job_$job $U -mycloud $url all -loop -wait
  keep job_$job
  for i in 4 5 6; do dd if=/dev/mtd$i of=/results/job_$job/mtd$i bs=131072 count=5 2>/dev/null; done
done

# ---- a complete job over FTP from the guest's vsftpd (the TFTP job's
# package), its user checked by PAM; the password's blanks and shell
# characters must reach the server as they are and run nothing ----
for i in 4 5 6; do $U flash_eraseall /dev/mtd$i > /dev/null; done
fresh_job
run job_ftp $U -ftp 127.0.0.1 all -loop -wait -username "$(cat /scenarios/ftp_user)" \
  -password "$(cat /scenarios/ftp_password)"
keep job_ftp
[ -e /tmp/pwned ] && echo present > /results/job_ftp/pwned
for i in 4 5 6; do dd if=/dev/mtd$i of=/results/job_ftp/mtd$i bs=131072 count=5 2>/dev/null; done

fresh_job
run job_tftp $U -tftp 127.0.0.1 all -loop -wait
keep job_tftp
cp /results/calls.log /results/job_tftp/calls.log 2>/dev/null

# ---- boot loader from a local package, with the environment re-sealed on
# /dev/mtd2 and /dev/mtd7 (both preset with data; the installed version is of
# the product line that gets the re-sealing) ----
run env_preset_primary $U flashcp $D/env_primary /dev/mtd2
run env_preset_backup $U flashcp $D/env_backup /dev/mtd7
cp /scenarios/version_env /.version
fresh_job
run job_uboot $U -local /scenarios/pkg_uboot uboot -wait
keep job_uboot
cp /results/calls.log /results/job_uboot/calls.log 2>/dev/null

# ---- the unit tests on the target's kernel: the ones qemu-user cannot run
# (they start ARM programs or use MTD requests) run here; left out are only
# those that need host programs the recorder lacks (python3's HTTP server,
# zip) or a /tmp that is not in RAM (every file system here is), which the
# qemu-user run covers ----
UNIT=$(cat /scenarios/unit_path)
if [ -x "$UNIT" ]; then
  rm -rf /tmp/*
  cd /tmp && run unit "$UNIT" --gtest_brief=1 '--gtest_filter=-HttpDownloadTest.*:CustomTest.*:SelfReplace.FailuresBeforeTheLaunch:SelfReplace.PackageOnDiskIsCopiedToRamLinkedAndHandedOver'
fi
exit 0
