// The update job. This build opens the log, records the request and checks
// the server address; fetching and installing come with the transfer and
// installation modules, so a job ends as a failed load until then.
#include "app/job.h"

#include "platform/log.h"

namespace {
constexpr const char* kMod = "update";
}

int UPDATE_RunJob(int argc, char** argv, UPDATE_PARA_S* pstPara) {
  UPDATE_OpenLog();
  UPDATE_LogRequest(argc, argv, pstPara);
  int iRet = UPDATE_CheckRemoteAddr(pstPara);
  if (iRet == 0) {
    UPD_LOG_ECHO(kMod, "load or update failed!");
    iRet = -1;
  }
  UPDATE_CloseLog();
  return iRet;
}
