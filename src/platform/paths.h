// SPDX-License-Identifier: Apache-2.0
// src/platform/ owns the one seam to the device: paths, tools, kernel and driver calls, log, commands.
// It may use no other folder of src/; every other folder uses it.
//
// Every fixed path of the recorder that the tool reads, writes or starts
// without a shell. Nothing outside src/platform spells a device path, a /proc
// file or a tool location; callers name the constant so a review of this file
// is a review of everything the tool may touch on a device. The fixed shell
// command lines (mount, rm, ln, unzip, tar, loadtools, flash_tool, killall,
// reboot, ...) name their tools by the bare word the recorder's shell finds
// on its command path, as the recorder's other programs do.
#pragma once

namespace upd::path {

// Files of the update job.
inline constexpr const char* kPackage = "/tmp/Program.bin";
inline constexpr const char* kBusybox = "/tmp/busybox";      // hand-over tool and applet runner
inline constexpr const char* kMemUpdate = "/tmp/memupdate";  // the running copy
inline constexpr const char* kTmpUpdate = "/tmp/update";
inline constexpr const char* kProgress = "/tmp/update_rate.log";
inline constexpr const char* kUpdateLog = "/var/log/update.log";
inline constexpr const char* kPsResult = "/tmp/psResult";
inline constexpr const char* kDownloadStat = "/tmp/download_stat.log";
inline constexpr const char* kCustomZip = "/tmp/custom.zip";
inline constexpr const char* kOemDir = "/tmp/oem";
inline constexpr const char* kCfgInfo = "/tmp/cfginfo.txt";
inline constexpr const char* kUpdateRecord = "/var/runtime/log/update_record.log";
inline constexpr const char* kTmpDir = "/tmp";

// Files maintained by other parts of the system.
inline constexpr const char* kVersionFile = "/.version";
inline constexpr const char* kDevCap = "/var/devcap/devcap.xml";

// Kernel and driver files.
inline constexpr const char* kProcBoardType = "/proc/board_type";
inline constexpr const char* kProcUbootRev = "/proc/uboot_rev";
inline constexpr const char* kProcCmdline = "/proc/cmdline";
// Where libubootenv finds the boot loader environment's copies (slot builds).
inline constexpr const char* kFwEnvConfig = "/etc/fw_env.config";
inline constexpr const char* kProcMtd = "/proc/mtd";
inline constexpr const char* kProcEnv = "/proc/env";
inline constexpr const char* kProcSelfExe = "/proc/self/exe";
inline constexpr const char* kProcDir = "/proc";  // one folder per running process
inline constexpr const char* kProcRmcTest = "/proc/rmc/test";
inline constexpr const char* kNvramDev = "/dev/hal_nvram";
inline constexpr const char* kEnvMtd = "/dev/mtd2";
inline constexpr const char* kBackEnvMtd = "/dev/mtd7";
inline constexpr const char* kUbiVolume = "/dev/ubi0_0";
inline constexpr const char* kConfigMtdBlock = "/dev/mtdblock3";
inline constexpr const char* kRuntimeDir = "/var/runtime";

// Device tools. Programs are started exactly as named here, without a search
// of the command path, so every tool has its absolute location.
inline constexpr const char* kSystemBusybox = "/bin/busybox";
inline constexpr const char* kNandWrite = "/usr/sbin/nandwrite";
inline constexpr const char* kNandWriteMboot = "/usr/sbin/nandwrite_mboot";
inline constexpr const char* kUbiUpdateVol = "/usr/sbin/ubiupdatevol";
inline constexpr const char* kTftp = "/usr/bin/tftp";
inline constexpr const char* kFtpGet = "/usr/bin/ftpget";
inline constexpr const char* kPidof = "/bin/pidof";
inline constexpr const char* kCp = "/bin/cp";

// Fixed command removing a failed cloud download and its statistics file.
inline constexpr const char* kRemoveDownloadCmd = "rm -rf /tmp/Program.bin /tmp/download_stat.log";

// The whole flash chip of a NOR board, written at absolute flash offsets.
inline constexpr const char* kWholeChipMtd = "/dev/mtd0";

}  // namespace upd::path
