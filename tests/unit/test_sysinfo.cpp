// SPDX-License-Identifier: Apache-2.0
// System information: version-file parsing, first lines of commands, the root
// file system probes and the build-date suffix. Files live in a private
// temporary directory; commands are "cat" of such files or "printf".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/sysinfo.h"
#include "platform/text.h"
#include "test_support.h"

namespace {

// Holds the five output buffers of one version-file read. Each case builds a fresh object, so text
// left by an earlier case cannot pass for a result of the current one.
struct Fields {
  char szPub[upd::kVersionSize];
  char szNew[upd::kVersionSize];
  char szInner[upd::kVersionSize];
  char szDate[upd::kBuildDateSize];
  char szTime[upd::kBuildTimeSize];

  // Values a caller set before reading, to show what a missing key leaves.
  Fields() {
    upd::CopyField(szPub, "preP");
    upd::CopyField(szNew, "preN");
    upd::CopyField(szInner, "preI");
    upd::CopyField(szDate, "preD");
    upd::CopyField(szTime, "preT");
  }
  // All five buffers go in as plain char pointers, so two swapped arguments would still compile;
  // only the separate expectations on each field would show the mix-up.
  int Read(const std::string& strPath) {
    return UPDATE_ReadVersionFileWith(strPath.c_str(), szPub, szNew, szInner, szDate, szTime);
  }
};

}  // namespace

TEST(SysInfo, VersionFileLines) {
  struct Case {
    const char* pszName;
    std::string strContent;
    std::string strPub, strNew, strInner, strDate, strTime;
  };
  // 200 characters are longer than one piece. The first piece is "PUB:" plus 123 of them, 127 in
  // all; the other 77 form a piece that starts with no key and is ignored, so the value ends at
  // 123 characters and "INN:" on the next line is still found.
  const std::string strLongValue(200, 'a');
  // A field is expected to change only when its key was found. The marker words such as "preN"
  // therefore mean "not written", while "" means "written as empty", which is how the date without
  // a time and the bare "PUB:" differ from a missing key.
  const Case kCases[] = {
      {"all keys", "PUB: V6.1.0\nNEW: V6.2.0\nINN: 6.2.0.17\nBUILD: 2016-03-21 10:11:12\n", "V6.1.0", "V6.2.0",
       "6.2.0.17", "2016-03-21", "10:11:12"},
      {"first of two words after two blanks", "PUB:  a b\n", "a", "preN", "preI", "preD", "preT"},
      {"12-character date keeps 10, time still the second word", "BUILD: 2016-03-21XY 10:11:12\n", "preP", "preN",
       "preI", "2016-03-21", "10:11:12"},
      {"time cut to 8", "BUILD: 2016-03-21 10:11:12.345\n", "preP", "preN", "preI", "2016-03-21", "10:11:12"},
      {"date without time empties the time", "BUILD: 2016-03-21\n", "preP", "preN", "preI", "2016-03-21", ""},
      {"missing keys keep the caller's values", "INN: 1.2\nother line\n", "preP", "preN", "1.2", "preD", "preT"},
      {"the last line of a key wins", "PUB: one\nPUB: two\n", "two", "preN", "preI", "preD", "preT"},
      {"keys only at the start, case as written", " PUB: x\nXPUB: y\npub: z\nNEW:w\n", "preP", "w", "preI", "preD",
       "preT"},
      {"tab and CRLF are blanks", "PUB:\tv1\r\nINN: i1\r\n", "v1", "preN", "i1", "preD", "preT"},
      {"key without a value gives an empty value", "PUB:\n", "", "preN", "preI", "preD", "preT"},
      {"no line break at the end", "NEW: last", "preP", "last", "preI", "preD", "preT"},
      // Lines are read in pieces of 127 characters: the value is cut with
      // its piece and the rest of the line is a line of its own.
      {"long line read as pieces", "PUB:" + strLongValue + "\nINN: x\n", std::string(123, 'a'), "preN", "x", "preD",
       "preT"},
      {"a piece that starts with a key counts", std::string(127, 'x') + "PUB: tail\n", "tail", "preN", "preI", "preD",
       "preT"},
  };
  // One directory serves all cases; each round overwrites the same file, so nothing of the
  // previous content may remain.
  test::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    const std::string strPath = dir.file("version");
    test::WriteFile(strPath, c.strContent);
    Fields f;
    // A failed read ends the whole test, since the field checks below would only compare the
    // markers.
    ASSERT_EQ(f.Read(strPath), 0);
    // The right-hand side is a std::string, so the array is compared by its text up to the NUL and
    // not by address.
    EXPECT_EQ(f.szPub, c.strPub);
    EXPECT_EQ(f.szNew, c.strNew);
    EXPECT_EQ(f.szInner, c.strInner);
    EXPECT_EQ(f.szDate, c.strDate);
    EXPECT_EQ(f.szTime, c.strTime);
  }
}

TEST(SysInfo, MissingVersionFileGivesUnknownAndAMessage) {
  test::TempDir dir;
  Fields f;
  test::StdoutCapture capture;
  // A file that cannot be opened is treated differently from a missing key: the three version
  // fields are overwritten with "Unknown" instead of keeping the caller's text, and only the date
  // and time are left alone.
  EXPECT_EQ(f.Read(dir.file("absent")), -1);
  EXPECT_EQ(capture.Take(), "open version file error\n");
  EXPECT_STREQ(f.szPub, "Unknown");
  EXPECT_STREQ(f.szNew, "Unknown");
  EXPECT_STREQ(f.szInner, "Unknown");
  EXPECT_STREQ(f.szDate, "preD") << "build date and time stay as they were";
  EXPECT_STREQ(f.szTime, "preT");
}

TEST(SysInfo, CommandFirstLineDropsItsLastCharacter) {
  test::TempDir dir;
  test::WriteFile(dir.file("board"), "NVR-BOARD-A1\nsecond line\n");
  // 300 characters exceed both the 255 that are read and the smaller field, so the two "long"
  // cases can tell the two limits apart.
  const std::string strLong(300, 'b');
  test::WriteFile(dir.file("long"), strLong + "\n");
  struct Case {
    std::string strCmd;
    size_t ulSize;
    int iRet;
    std::string strOut;
  };
  // The last character read is dropped before the text is cut to the field. With size 512, 255
  // characters are read and 254 remain; with size 128 those 254 are cut to 127 plus the NUL. No
  // output at all gives -1 and "Unknown", while a lone line break is a successful empty line.
  const Case kCases[] = {
      {"cat " + dir.file("board"), 128, 0, "NVR-BOARD-A1"},
      {"printf 'BOARD_X'", 128, 0, "BOARD_"},  // no line break: loses its last character all the same
      {"printf '\\n'", 128, 0, ""},
      {"printf '\\000AB\\n'", 128, 0, ""},  // a NUL first: an empty line, nothing before the buffer touched
      {"cat " + dir.file("long"), 128, 0, std::string(127, 'b')},  // cut to the field
      {"cat " + dir.file("long"), 512, 0, std::string(254, 'b')},  // 255 read, last dropped
      {"printf ''", 128, -1, "Unknown"},
      {"cat " + dir.file("absent") + " 2>/dev/null", 128, -1, "Unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.strCmd + " size " + std::to_string(c.ulSize));
    // The filler is a non-zero letter so that a byte the function did not write stays visible as
    // 'Z' in the check of the last position.
    std::string strBuf(c.ulSize, 'Z');
    EXPECT_EQ(upd::ReadCmdFirstLine(c.strCmd.c_str(), strBuf.data(), c.ulSize), c.iRet);
    EXPECT_EQ(strBuf.substr(0, strBuf.find('\0')), c.strOut);  // the text up to its terminating NUL
    EXPECT_EQ(strBuf[c.ulSize - 1], '\0') << "zero-filled to the end of the field";
  }
}

TEST(SysInfo, RootfsNamesAnywhereInTheCommandLine) {
  // Each expected value is 0 when the command line names that file system and -1 when it does not.
  struct Case {
    const char* pszCmdline;
    int iYaffs2, iJffs2, iSquashfs;
  };
  // The name is searched for in the whole text, not just after "rootfstype=". In the second case
  // "backup=yaffs2" is enough, so yaffs2 and jffs2 both answer 0 for one line.
  const Case kCases[] = {
      {"console=ttyS0 root=/dev/mtdblock4 rootfstype=squashfs\n", -1, -1, 0},
      {"rootfstype=jffs2 backup=yaffs2\n", 0, 0, -1},
      {"mem=64M console=ttyAMA0\n", -1, -1, -1},
      {"", -1, -1, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszCmdline);
    EXPECT_EQ(upd::CmdlineNamesFs(c.pszCmdline, "yaffs2"), c.iYaffs2);
    EXPECT_EQ(upd::CmdlineNamesFs(c.pszCmdline, "jffs2"), c.iJffs2);
    EXPECT_EQ(upd::CmdlineNamesFs(c.pszCmdline, "squashfs"), c.iSquashfs);
  }
}

TEST(SysInfo, RootfsProbeReadsOnlyTheFirst255Characters) {
  test::TempDir dir;
  test::WriteFile(dir.file("short"), "root=/dev/mtdblock4 rootfstype=squashfs\nsecond jffs2\n");
  // 250 filler characters and a blank take 251 places, so only "root" still fits into the first
  // 255; "squashfs" lies wholly beyond them and must not be found.
  test::WriteFile(dir.file("late"), std::string(250, 'x') + " rootfstype=squashfs\n");
  const std::string strShort = "cat " + dir.file("short");
  EXPECT_EQ(upd::ProbeRootfsWith(strShort.c_str(), "squashfs"), 0);
  EXPECT_EQ(upd::ProbeRootfsWith(strShort.c_str(), "jffs2"), -1) << "only the first line counts";
  EXPECT_EQ(upd::ProbeRootfsWith(("cat " + dir.file("late")).c_str(), "squashfs"), -1);
  // A command that prints nothing gives the same -1 as a line without the name.
  EXPECT_EQ(upd::ProbeRootfsWith("printf ''", "squashfs"), -1);
}

TEST(SysInfo, RootfsProbesShareOneReadOfTheCommandLine) {
  test::TempDir dir;
  const std::string strFile = dir.file("cmdline");
  const std::string strCmd = "cat " + strFile;
  // The test relies on a default-built memo counting as "nothing read yet"; the first probe must
  // run the command.
  CMDLINE_MEMO_S stMemo;
  // Nothing to read yet: no answer, and nothing kept.
  EXPECT_EQ(upd::ProbeRootfsMemo(&stMemo, strCmd.c_str(), "yaffs2"), -1);
  // Had the failed probe above been remembered, the next one would still answer -1 although the
  // file now exists.
  test::WriteFile(strFile, "root=/dev/mtdblock5 rootfstype=yaffs2\n");
  EXPECT_EQ(upd::ProbeRootfsMemo(&stMemo, strCmd.c_str(), "yaffs2"), 0);
  // Later probes answer from the line read first, without running the command.
  test::WriteFile(strFile, "rootfstype=squashfs\n");
  // The file now names squashfs, yet yaffs2 still answers 0 and squashfs -1: both answers come
  // from the kept line. The memo holds the line and not one result, so it can serve different
  // names.
  EXPECT_EQ(upd::ProbeRootfsMemo(&stMemo, strCmd.c_str(), "yaffs2"), 0);
  EXPECT_EQ(upd::ProbeRootfsMemo(&stMemo, strCmd.c_str(), "squashfs"), -1);
  EXPECT_EQ(upd::ProbeRootfsMemo(&stMemo, "false", "jffs2"), -1);
}

TEST(SysInfo, BuildDateSuffix) {
  struct Case {
    const char* pszDate;
    std::string strBase;
    std::string strOut;
  };
  // The suffix is a dot and six digits: the year modulo 100, then month and day, each padded to
  // two. "2016-3-1" gives 16, 03, 01. At the length limit the suffix is cut, not the base: after
  // 124 characters only ".16" fits within 127, and after 127 nothing is added.
  const Case kCases[] = {
      {"2016-03-21", "V6.2.0", "V6.2.0.160321"},
      {"", "Unknown", "Unknown.000000"},
      {"2016-3-1", "", ".160301"},
      {"1999-12-31", "", ".991231"},
      {"2000-01-01", "", ".000101"},
      {"2016", "", ".160000"},  // numbers that cannot be read count as 0
      {"2016-03", "", ".160300"},
      {"no-date", "", ".000000"},
      {"2016-03-21", std::string(124, 'v'), std::string(124, 'v') + ".16"},  // kept within 127 characters
      {"2016-03-21", std::string(127, 'v'), std::string(127, 'v')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pszDate) + " on " + c.strBase);
    // The suffix is appended in place, so every case needs its own buffer with the base text
    // already in it.
    char szNew[upd::kVersionSize];
    upd::CopyField(szNew, c.strBase.c_str());
    UPDATE_AppendBuildDate(c.pszDate, szNew);
    EXPECT_EQ(std::string(szNew), c.strOut);
  }
}
