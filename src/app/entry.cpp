// Program entry: profile selection, applet dispatch, then the update flow.
#include "app/entry.h"

#include <cstring>

#include "flash/applets.h"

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

int update_main(int argc, char** argv) {
  if (argc >= 2 && argv[1][0] != '-') {
    if (APPLET_MAIN_FN pfn = UPDATE_FindApplet(argv[1])) return pfn(argc - 1, argv + 1);
  }
  return -1;
}
