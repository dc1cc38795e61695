// SPDX-License-Identifier: Apache-2.0
// src/app/ owns the program: entry, command line, version report, hand-over, job, installation, ending.
// It may use every other folder of src/; no folder uses it.
//
// Program entry and applet dispatch.
#pragma once

using APPLET_MAIN_FN = int (*)(int argc, char** argv);

struct APPLET_S {
  const char* pszName;
  APPLET_MAIN_FN pfnMain;
};

// The applets in the order they are searched (exact names).
extern const APPLET_S g_astApplets[];
extern const int g_iAppletCount;

// The handler of the applet with exactly this name, or nullptr.
APPLET_MAIN_FN UPDATE_FindApplet(const char* pszName);

// The "update" applet and the program entry: returns the exit value.
int update_main(int argc, char** argv);
