// SPDX-License-Identifier: Apache-2.0
// Self-copy and single instance of the update job: the job runs from a copy
// of the tool in "/tmp", and only while no other update process runs.
#pragma once

// 0 when the program already runs from its copy ("/tmp/memupdate" or
// "/tmp/busybox"); otherwise it copies its program file to "/tmp/memupdate"
// and continues as that copy with the same words (argv as main got it, NULL
// at argv[argc]) and does not return. The copy is a new file of this
// process's own (mode 0700, created exclusively after removing whatever stood
// at the name), so no other user can have written what is then started. On failure: -1 when the program's path
// cannot be read or is longer than 63 characters, 1 when the copy fails, -1 when the copy cannot be started; logged by
// module "update_comm". While another process of this program's name runs, nothing is copied and the result is 0: that
// job may run from "/tmp/memupdate", and the instance check that follows refuses this start.
[[nodiscard]] int UPDATE_RunFromMemory(int argc, char** argv);
// The same with explicit paths: the link naming the running program, the
// copy to make and run, and the second name that also counts as a copy.
[[nodiscard]] int UPDATE_RunFromMemoryWith(const char* pszExeLink, const char* pszCopy, const char* pszOtherCopy,
                                           int argc, char** argv);

// The number of running processes of root's of that name as "pidof" lists
// them, or -1 when it cannot be counted (logged, log only): a process of
// another user cannot hold jobs back by taking the name. A name with a path
// counts by its last component, the name processes are found under. The
// listing passes through "/tmp/psResult", a file of the tool's own, which is
// removed afterwards.
[[nodiscard]] int FUNC_CountPid(const char* pszName);
// The same with an explicit pidof program, listing file and the test that a
// listed process id counts.
using CountsPidFn = bool (*)(long lPid);
[[nodiscard]] int FUNC_CountPidWith(const char* pszPidof, const char* pszName, const char* pszResultFile,
                                    CountsPidFn pfnCounts);
