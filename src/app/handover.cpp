// Command-line hand-over. The package transfer is not part of this build yet,
// so after the address check the hand-over ends as a failed fetch does.
#include "app/handover.h"

#include "platform/log.h"

namespace {
constexpr const char* kMod = "update";
}

int RelocateUpdate(UPDATE_PARA_S* pstPara, const char* /*pszWords*/) {
  int iRet = UPDATE_CheckRemoteAddr(pstPara);
  if (iRet != 0) return iRet;
  char szRemoteName[upd::kPackageNameSize] = {};
  char szLocalPath[upd::kPackageNameSize] = {};
  UPDATE_GetPackageName(pstPara, szRemoteName, szLocalPath);
  UPD_LOG_ECHO(kMod, "Get File failed.");
  return -1;
}
