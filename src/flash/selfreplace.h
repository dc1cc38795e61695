// Replacement of the running update tool by the newer copy a package carries:
// the newer tool is started on the same package and does the installation.
#pragma once

struct UPDATE_INSTALL_S;
struct UPDATE_LINK_S;
struct PACKAGE_FILE_S;

// Runs the package's own update tool (entry pstTool) on the package of the
// install context, keeping the package alive through the link record. Returns
// the newer tool's result (0 when it ended with status 0), or the non-zero
// result of the step that failed before the launch; the failing step logs.
[[nodiscard]] int UPDATE_SelfReplace(UPDATE_INSTALL_S* pstInstall, const PACKAGE_FILE_S* pstTool,
                                     UPDATE_LINK_S* pstLink);
