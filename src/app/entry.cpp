// SPDX-License-Identifier: Apache-2.0
// Program entry: profile selection, applet dispatch, the command line, and
// then either an information request or the update job.
#include "app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/cmdline.h"
#include "app/ending.h"
#include "app/handover.h"
#include "app/job.h"
#include "app/version.h"
#include "build_config.h"
#include "fetch/download_stat.h"
#include "flash/applets.h"
#include "flash/profile.h"
#include "job/job_state.h"
#include "platform/guards.h"
#if UPDATE_SLOTS_AB
#include "app/slot_install.h"
#endif

// Searched in this order, names compared exactly.
const APPLET_S g_astApplets[] = {
    {"update", update_main},
    {"flashcp", flashcp_main},
    {"flash_eraseall", flash_eraseall_main},
};
const int g_iAppletCount = static_cast<int>(sizeof(g_astApplets) / sizeof(g_astApplets[0]));

APPLET_MAIN_FN UPDATE_FindApplet(const char* pszName) {
  for (const APPLET_S& stApplet : g_astApplets) {
    if (strcmp(stApplet.pszName, pszName) == 0) return stApplet.pfnMain;
  }
  return nullptr;
}

namespace {

int AnswerInfoRequest(const UPDATE_PARA_S* pstPara) {
  if (pstPara->InfoType == upd::kInfoUsage) {
    UPDATE_Usage();
  } else {
    UPDATE_ShowVersion(pstPara->InfoType);
  }
  fflush(stdout);
  return 0;
}

}  // namespace

int update_main(int argc, char** argv) {
  upd::ResetJobState();
  upd::ResetDownloadStat();
  if (UPDATE_InitDeviceProfile() != 0) return -1;
  if (argc < 2) {
    UPDATE_Usage();
    return -1;
  }
#if UPDATE_SLOTS_AB
  if (int iExit = 0; upd::RunSlotCommand(argc, argv, &iExit)) return iExit;
#endif
  if (argv[1][0] != '-') {
    // The applet sees its own name where a program sees its name.
    if (APPLET_MAIN_FN pfnApplet = UPDATE_FindApplet(argv[1])) return pfnApplet(argc - 1, argv + 1);
  }

  upd::FreePtr<UPDATE_PARA_S> pstPara(static_cast<UPDATE_PARA_S*>(calloc(1, sizeof(UPDATE_PARA_S))));
  if (!pstPara) {
    UPDATE_Reboot();
    return -1;
  }
  char szWords[upd::kParaWordsSize] = {};
  if (UPDATE_ParseArgs(argc, argv, pstPara.get(), szWords) != 0) return RelocateUpdate(pstPara.get(), szWords);
  if (pstPara->UpdateType == 0) return AnswerInfoRequest(pstPara.get());
  return upd::RunJob(argc, argv, pstPara.get());
}
