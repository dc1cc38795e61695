// Self-copy and single instance of the update job: the job runs from a copy
// of the tool in "/tmp", and only while no other update process runs.
#pragma once

// 0 when the program already runs from its copy; otherwise it continues as
// the copy and does not return, or returns non-zero on failure (logged).
// This build runs the job from the program as started and returns 0.
[[nodiscard]] int UPDATE_RunFromMemory(int argc, char** argv);

// The number of running processes of that name as "pidof" lists them, or -1
// when it cannot be counted (logged, log only). Its listing passes through
// "/tmp/psResult", which is removed afterwards.
[[nodiscard]] int FUNC_CountPid(const char* pszName);
// The same with an explicit pidof program and listing file.
[[nodiscard]] int FUNC_CountPidWith(const char* pszPidof, const char* pszName, const char* pszResultFile);
