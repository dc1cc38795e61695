// SPDX-License-Identifier: Apache-2.0
// Replacement of the running update tool by the newer copy a package carries:
// the newer tool is started on the same package and does the installation,
// while this pass installs nothing itself. Runs on the job's worker thread.
#pragma once

struct UPDATE_INSTALL_S;
struct UPDATE_LINK_S;
struct PACKAGE_FILE_S;

// The fixed places the self-replacement uses; the shipped ones are
// "/tmp/busybox", "/tmp/Program.bin", "/tmp" and the progress file.
struct SELFREPLACE_PATHS_S {
  const char* pszTool;      // where the newer tool is extracted and started from
  const char* pszPackage;   // where a package outside RAM is copied
  const char* pszTmpDir;    // the directory the newer tool then reads
  const char* pszProgress;  // progress file
};

// Runs the package's own update tool (entry pstTool) on the package of the
// install context, keeping the package alive through the link record (the
// pass renames the link back). Returns the newer tool's result (0 when it
// ended with status 0), or the non-zero result of the step that failed before
// the launch; the failing step logs (module "update").
[[nodiscard]] int UPDATE_SelfReplace(UPDATE_INSTALL_S* pstInstall, const PACKAGE_FILE_S* pstTool,
                                     UPDATE_LINK_S* pstLink);
// The same with explicit places.
[[nodiscard]] int UPDATE_SelfReplaceWith(UPDATE_INSTALL_S* pstInstall, const PACKAGE_FILE_S* pstTool,
                                         UPDATE_LINK_S* pstLink, const SELFREPLACE_PATHS_S* pstPaths);

// 1 when the file lies on tmpfs or ramfs; 0 otherwise, and also when its file
// system cannot be examined (both logged and echoed).
[[nodiscard]] int UPDATE_IsRamFile(const char* pszPath);

// 0 when the path is "/tmp/Program.bin" (no file system query) or the file
// lies in RAM, 1 otherwise.
[[nodiscard]] int UPDATE_NeedRelocate(const char* pszPath);

// Makes szLinkName a hard link to szBinName: 0, or -1 after "failed to create
// hard link %s for %s, error %s" (module "update_comm", logged and echoed).
[[nodiscard]] int UPDATE_LinkPackage(const UPDATE_LINK_S* pstLink);
