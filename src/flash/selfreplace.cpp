// Self-replacement by the package's update tool.
//
// Not in this build yet: the hand-over's launcher and parameter encoders are
// still to come, so a pass that would hand over refuses instead of installing
// nothing and reporting success. The pass then fails with -1 and writes
// nothing, which leaves the device as it was. Nothing is extracted and
// "/tmp/busybox" is left alone, so the flash applets stay this program's.
#include "flash/selfreplace.h"

#include "flash/install.h"
#include "platform/log.h"

int UPDATE_SelfReplace(UPDATE_INSTALL_S* pstInstall, const PACKAGE_FILE_S* pstTool, UPDATE_LINK_S* pstLink) {
  (void)pstTool;
  (void)pstLink;
  UPD_LOG_ECHO("update", "update %s: replacing the update tool is not supported by this version.",
               pstInstall->pszImageName);
  return -1;
}
