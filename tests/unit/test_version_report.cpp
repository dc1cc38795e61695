// SPDX-License-Identifier: Apache-2.0
// The "-version" and "-innerversion" reports, read from a version file in a
// private directory and board / boot-loader commands given as "printf" or
// "cat" of a fixture.
#include <gtest/gtest.h>

#include <string>

#include "app/version.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

// The source gets c_str() pointers into the caller's strings, and the reference parameters keep
// those strings alive until UPDATE_ShowVersionWith has returned. The capture starts before that
// call, so the result is everything the report put on standard output, error lines included.
std::string Report(int iKind, const std::string& strVersionFile, const std::string& strBoardCmd,
                   const std::string& strUbootCmd) {
  const VERSION_SOURCE_S stSrc = {strVersionFile.c_str(), strBoardCmd.c_str(), strUbootCmd.c_str()};
  test::StdoutCapture capture;
  UPDATE_ShowVersionWith(iKind, &stSrc);
  return capture.Take();
}

}  // namespace

TEST(VersionReport, Reports) {
  test::TempDir dir;
  // The date in BUILD supplies the suffix of the new version: 2016-03-21 becomes 160321, so NEW:
  // V6.2.0 is expected as V6.2.0.160321.
  test::WriteFile(dir.file("version"), "PUB: V6.1.0\nNEW: V6.2.0\nINN: 6.2.0.17\nBUILD: 2016-03-21 10:11:12\n");
  test::WriteFile(dir.file("uboot"), "U-Boot 2010.06-58\n");
  const std::string strVersion = dir.file("version");
  const std::string strBoard = "printf 'NVR-BOARD-A1\\n'";
  const std::string strUboot = "cat " + dir.file("uboot");
  struct Case {
    const char* pszName;
    int iKind;
    std::string strVersionFile, strBoardCmd, strUbootCmd;
    std::string strExpected;
  };
  // Each row expects the complete output, so line order and spacing are checked as well as the
  // values. Without a version file the suffix falls back to 000000, and "Build date:" ends in two
  // spaces because the empty date and the empty time are still joined by one. The board and
  // boot-loader lines come from their commands and do not depend on that file.
  const Case kCases[] = {
      {"version report", upd::kShowVersionReport, strVersion, strBoard, strUboot,
       "Current version: V6.1.0\n"
       "New Pub version: V6.2.0.160321\n"
       "Inerversion: 6.2.0.17\n"
       "Board type: NVR-BOARD-A1\n"
       "Uboot version: U-Boot 2010.06-58\n"
       "Build date: 2016-03-21 10:11:12\n"},
      {"inner version", upd::kShowInnerVersion, strVersion, strBoard, strUboot, "Inerversion: 6.2.0.17\n"},
      {"without a version file", upd::kShowVersionReport, dir.file("absent"), strBoard, strUboot,
       "open version file error\n"
       "Current version: Unknown\n"
       "New Pub version: Unknown.000000\n"
       "Inerversion: Unknown\n"
       "Board type: NVR-BOARD-A1\n"
       "Uboot version: U-Boot 2010.06-58\n"
       "Build date:  \n"},
      {"unreadable board and boot loader", upd::kShowVersionReport, strVersion, "printf ''",
       "cat " + dir.file("absent") + " 2>/dev/null",
       "Current version: V6.1.0\n"
       "New Pub version: V6.2.0.160321\n"
       "Inerversion: 6.2.0.17\n"
       "Board type: Unknown\n"
       "Uboot version: Unknown\n"
       "Build date: 2016-03-21 10:11:12\n"},
      {"inner version without a version file", upd::kShowInnerVersion, dir.file("absent"), strBoard, strUboot,
       "open version file error\nInerversion: Unknown\n"},
      {"other kinds print nothing", 5, strVersion, strBoard, strUboot, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the trace above
    // names the row.
    EXPECT_EQ(Report(c.iKind, c.strVersionFile, c.strBoardCmd, c.strUbootCmd), c.strExpected);
  }
}

TEST(VersionReport, KeysMissingFromTheFileShowTheDefaults) {
  test::TempDir dir;
  test::WriteFile(dir.file("version"), "INN: 6.2.0.17\n");
  VERSION_INFO_S stInfo;
  // The path needs a named string: a pointer into the temporary from dir.file() would dangle once
  // the declaration of stSrc ended.
  const std::string strVersion = dir.file("version");
  const VERSION_SOURCE_S stSrc = {strVersion.c_str(), "printf 'B\\n'", "printf 'U\\n'"};
  upd::CollectVersionInfo(&stSrc, &stInfo);
  EXPECT_STREQ(stInfo.PubVersion, "Unknown");
  // Both NEW and BUILD are missing here, so the default name and the default suffix meet in one
  // value.
  EXPECT_STREQ(stInfo.NewPubVersion, "Unknown.000000");
  EXPECT_STREQ(stInfo.InnerVersion, "6.2.0.17");
  EXPECT_STREQ(stInfo.BuildDate, "");
  EXPECT_STREQ(stInfo.BuildTime, "");
  // The command printed "B" and a newline; the stored value has lost the newline.
  EXPECT_STREQ(stInfo.BoardType, "B");
  EXPECT_STREQ(stInfo.UbootVersion, "U");
}

TEST(VersionReport, ReachesTheConsoleOnlyNeverTheLog) {
  test::TempDir dir;
  test::WriteFile(dir.file("version"), "PUB: V1\nINN: I1\n");
  const std::string strLog = dir.file("update.log");
  // The log is opened before the report runs, so a line that also went to the log would show up in
  // this file.
  upd::OpenLogWith(strLog.c_str());
  const std::string strOut = Report(upd::kShowVersionReport, dir.file("version"), "printf 'B\\n'", "printf 'U\\n'");
  upd::CloseLog();
  // This proves that the report did print; without it the empty log below would also pass for a
  // report that printed nothing.
  EXPECT_NE(strOut.find("Current version: V1\n"), std::string::npos);
  EXPECT_EQ(test::ReadFile(strLog), "");
}
