// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <set>
#include <string>

#include "app/entry.h"
#include "test_support.h"

namespace {

// Checks how the program chooses an applet by its first argument and what exit status and text
// come back. The applet table is examined directly, while the other tests start the built binary
// through the shell, with its output streams sent to files in a temporary directory. A helper
// waits for the run and returns status and texts as copies, since the directory lasts only as long
// as the helper's call.
struct RunResult {
  int iStatus;
  std::string strOut;
  std::string strErr;
};

// Runs the built binary with a shell-quoted argument text.
RunResult RunUpdate(const std::string& strArgs) {
  test::TempDir dir;
  std::string strCmd =
      std::string(UPDATE_BINARY) + " " + strArgs + " >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
  // Input comes from /dev/null, so a program that asks for something gets end of file and does not
  // hang the test.
  int iWait = std::system(strCmd.c_str());
  // Exit statuses lie between 0 and 255, so -1 cannot be mistaken for one. A program that returns
  // -1 shows up as 255.
  return {WIFEXITED(iWait) ? WEXITSTATUS(iWait) : -1, test::ReadFile(dir.file("out")), test::ReadFile(dir.file("err"))};
}

TEST(Entry, AppletNamesAreUniqueAndFound) {
  std::set<std::string> names;
  for (int i = 0; i < g_iAppletCount; ++i) {
    // insert reports false for a name already in the set; the comparison after the loop could not
    // reveal a duplicate.
    EXPECT_TRUE(names.insert(g_astApplets[i].pszName).second) << g_astApplets[i].pszName;
    EXPECT_EQ(UPDATE_FindApplet(g_astApplets[i].pszName), g_astApplets[i].pfnMain);
  }
  EXPECT_EQ(names, (std::set<std::string>{"update", "flashcp", "flash_eraseall"}));
  EXPECT_EQ(UPDATE_FindApplet("flashcp2"), nullptr);
  EXPECT_EQ(UPDATE_FindApplet("Flashcp"), nullptr);
}

TEST(Entry, ExitValuesOfTheProgram) {
  struct Case {
    const char* pszName;
    const char* pszArgs;
    int iStatus;
    const char* pszOutStart;
  };
  const Case aCases[] = {
      {"program name alone", "", 255, "Update v2.01\nupdate software of device.\n\n"},
      {"help", "-h", 0, "Update v2.01\n"},
      {"help through the update applet", "update -help", 0, "Update v2.01\n"},
      {"loop alone is a usage request", "-loop", 0, "Update v2.01\n"},
      {"broken count rule hands over with defaults", "-tftp 1.2.3.4", 255, "Update v2.01\n"},
      {"option without value", "-tftp 1.2.3.4 all -p", 255, "Update v2.01\n"},
      {"bad address in a hand-over", "-tftp 1.2.3 all -zap", 255,
       "ip address  error(i)\ninvalid remote address: 1.2.3\n"},
  };
  for (const Case& c : aCases) {
    RunResult r = RunUpdate(c.pszArgs);
    EXPECT_EQ(r.iStatus, c.iStatus) << c.pszName;
    // Only the start is compared, so the rest of the usage text may change freely.
    EXPECT_EQ(r.strOut.rfind(c.pszOutStart, 0), 0u) << c.pszName << ": " << r.strOut;
  }
}

TEST(Entry, FlashAppletsAreDispatchedByFirstArgument) {
  // The applet gets its own words with its name first: its usage names it,
  // and its first operand is the word after its options, never its name.
  struct Case {
    const char* pszArgs;
    const char* pszErr;
  };
  const Case aCases[] = {
      {"flashcp -h", "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
      {"flashcp -l 5 /no/such/image /dev/x", "update: can't open '/no/such/image' (error No such file or directory)\n"},
      {"flash_eraseall /no/such/mtd", "update: can't open '/no/such/mtd' (error No such file or directory)\n"},
      {"flash_eraseall", "update: can't open '' (error No such file or directory)\n"},
  };
  for (const Case& c : aCases) {
    RunResult r = RunUpdate(c.pszArgs);
    EXPECT_EQ(r.iStatus, 1) << c.pszArgs;  // the applet's status, not the usage path's 255
    // The applets' usage and errors go to standard error, unlike the program's own usage, which
    // the test above finds on standard output.
    EXPECT_EQ(r.strOut, "") << c.pszArgs;
    EXPECT_EQ(r.strErr, c.pszErr) << c.pszArgs;
  }
}

}  // namespace
