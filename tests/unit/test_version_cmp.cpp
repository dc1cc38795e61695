// SPDX-License-Identifier: Apache-2.0
// Version grammar and comparison, the compatible board list, the head text's
// fields and the package validity check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "package/package.h"
#include "package/version.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

// Rows with iValid 0 carry null texts, because the outputs of a rejected version are not compared.
struct PARSE_CASE_S {
  const char* pszVersion;
  int iValid;
  const char* pszType;  // compared up to its first NUL, as the comparison does
  const char* pszValue;
  int iC;
};

TEST(VerParse, Grammar) {
  // The type is the first digit pair plus three characters from the "C" part, or "000". The value
  // is one rank digit, the second pair, the "P" pair, the "L" pair and the last "C" pair.
  // "E1203P05L07" gives 12 + 000 and 5, 03, 05, 07, 00; "A0102L04CXYZ12" gives 01 + XYZ and 1, 02,
  // 00, 04, 12. The ranks are D 0, A 1, T 2, C 3, B and R 4, E and F 5.
  const PARSE_CASE_S astCases[] = {
      {"A0102", 1, "01000", "102000000", 0},
      {"D0102", 1, "01000", "002000000", 0},
      {"T0102", 1, "01000", "202000000", 0},
      {"C0102", 1, "01000", "302000000", 0},
      {"B1203P05", 1, "12000", "403050000", 0},
      {"R1203L07", 1, "12000", "403000700", 0},
      {"E1203P05L07", 1, "12000", "503050700", 0},
      {"F12xy", 1, "12000", "5xy000000", 0},           // field characters are not examined
      {"A0102CXYZ12", 1, "01XYZ", "102000012", 1},     // "C" right after the main number
      {"A0102P03CXYZ12", 1, "01XYZ", "102030012", 1},  // "C" right after "P"
      {"A0102L04CXYZ12", 1, "01XYZ", "102000412", 0},  // "C" after "L" leaves the flag
      {"A0102P03L04CXYZ12", 1, "01XYZ", "102030412", 0},
      {"A0102CXYZ12trailing", 1, "01XYZ", "102000012", 1},  // nothing examined after "C"
      {"A01", 1, "01000", "1", 0},                          // main number copies NULs
      {"X0102", 0, nullptr, nullptr, 0},
      {"a0102", 0, nullptr, nullptr, 0},
      {"", 0, nullptr, nullptr, 0},
      {"A0102Q", 0, nullptr, nullptr, 0},
      {"A0102P03X", 0, nullptr, nullptr, 0},
      {"A0102P03L04X", 0, nullptr, nullptr, 0},
      {"A0102L04P03", 0, nullptr, nullptr, 0},  // "P" may not follow "L"
      {"A0102L04CXYZ12P", 1, "01XYZ", "102000412", 0},
  };
  for (const PARSE_CASE_S& c : astCases) {
    char szValue[upd::kVerValueSize];
    char szType[upd::kVerTypeSize];
    // -1 is not a value the flag can take, so a parser that forgot to set it would be noticed.
    int iC = -1;
    ASSERT_EQ(ver_parse(c.pszVersion, szValue, szType, &iC), c.iValid) << c.pszVersion;
    // The expected texts are null here, and comparing them with the buffers would fail.
    if (c.iValid == 0) continue;
    EXPECT_STREQ(szType, c.pszType) << c.pszVersion;
    EXPECT_STREQ(szValue, c.pszValue) << c.pszVersion;
    EXPECT_EQ(iC, c.iC) << c.pszVersion;
  }
}

TEST(VerParse, ThreeCharacterVersionKeepsTheRestOfTheValueCode) {
  char szValue[upd::kVerValueSize];
  char szType[upd::kVerTypeSize];
  int iC = 0;
  ASSERT_EQ(ver_parse("A01", szValue, szType, &iC), 1);
  // Compared by length, because a string comparison would stop at the first NUL and miss the zeros
  // behind it. The literal is in two parts since an octal escape takes up to three digits: written
  // together, the second "\0" would swallow two of the zeros.
  EXPECT_EQ(std::string(szValue, 9), std::string("1\0\0"
                                                 "000000",
                                                 9));
}

// In iExpect 1 means that the package wins, -1 that it is older, of another type or one side is
// missing, and 0 that both are equal or one cannot be parsed.
struct CMP_CASE_S {
  const char* pszName;
  const char* pszImg;
  const char* pszBoard;
  int iExpect;
};

TEST(VerCmp, Table) {
  // Differing types give -1 whatever the values, as with A0299 against A0101. The exception is a
  // board with the "C" flag and a plain package: type and last pair are then ignored, so A0101
  // against A0101CXYZ99 is 0. After "L" the flag is off, so A0101L02 against A0101L01CXYZ99 is -1
  // by type although its value is larger. A final "T" on either side gives 1 before anything is
  // parsed, so even "garbage" passes.
  const CMP_CASE_S astCases[] = {
      {"newer main number", "A0102", "A0101", 1},
      {"older main number", "A0101", "A0102", -1},
      {"equal", "A0102", "A0102", 0},
      {"B and R rank equal", "B0102", "R0102", 0},
      {"E and F rank equal", "E0102", "F0102", 0},
      {"class outranks number", "R0101", "C0199", 1},
      {"D ranks lowest", "D0199", "A0100", -1},
      {"E ranks highest", "E0100", "B0199", 1},
      {"types differ, larger value", "A0299", "A0101", -1},
      {"types differ, smaller value", "A0101", "A0299", -1},
      {"newer P", "A0101P02", "A0101P01", 1},
      {"P ranks above L", "A0101L02", "A0101P01", -1},
      {"newer L after P", "A0101P01L02", "A0101P01L01", 1},
      {"customized board, plain newer package", "A0101P01", "A0101CXYZ99", 1},
      {"customized board, plain equal package", "A0101", "A0101CXYZ99", 0},
      {"customized after P, newer P", "A0101P02", "A0101P01CXYZ99", 1},
      {"customization after L counts in full", "A0101L02", "A0101L01CXYZ99", -1},
      {"customized package, plain board", "A0102CXYZ01", "A0101", -1},
      {"both customized", "A0101CXYZ02", "A0101CXYZ01", 1},
      {"package ends in T", "A0101T", "A0199", 1},
      {"board ends in T", "garbage", "xxT", 1},
      {"invalid package", "X0102", "A0101", 0},
      {"invalid board", "A0102", "A0101Q", 0},
      {"empty package", "", "A0101", 0},
      {"three characters against five", "A01", "A0100", -1},
      {"five against three", "A0100", "A01", 1},
      {"three against three", "A01", "A01", 0},
      {"missing package", nullptr, "A0101", -1},
      {"missing board", "A0101", nullptr, -1},
  };
  // The comparison prints its findings; the capture keeps them out of the test's own output.
  test::StdoutCapture cap;
  for (const CMP_CASE_S& c : astCases) EXPECT_EQ(ver_cmp(c.pszImg, c.pszBoard), c.iExpect) << c.pszName;
}

TEST(VerCmp, Messages) {
  test::TempDir dir;
  // The log is opened before the first comparison, because the messages are expected both there
  // and on standard output.
  upd::OpenLogWith(dir.file("update.log").c_str());
  test::StdoutCapture cap;
  EXPECT_EQ(ver_cmp("A0102", "A0101CXYZ99"), 1);
  EXPECT_EQ(ver_cmp("X0102", "A0101"), 0);
  EXPECT_EQ(ver_cmp("A0102", "A0101Q"), 0);
  EXPECT_EQ(ver_cmp("A0102T", "A0101"), 1);  // decided without parsing or logging
  // One Take() covers all four calls, so it also proves the order and that the last call printed
  // nothing. Each invalid side is named on its own line, and no values are printed for that pair.
  EXPECT_EQ(cap.Take(),
            "Image version A0102 (Type 01000, Value 102000000, C 0), Board version A0101CXYZ99 "
            "(Type 01XYZ, Value 101000099, C 1)\n"
            "Invalid img version X0102\n"
            "Invalid board version A0101Q\n");
  upd::CloseLog();
  EXPECT_NE(test::ReadFile(dir.file("update.log")).find("[ver_cmp "), std::string::npos);
}

// A 1792-byte list buffer holding `strText`, zero-filled (or not, when the
// text fills it).
std::string CompatList(const std::string& strText) {
  std::string str(upd::kCompatListSize, '\0');
  // The copy is limited to the buffer. A text of exactly 1792 characters leaves no NUL inside,
  // which the last list case needs: "X$" and 1790 times 'Z'.
  memcpy(str.data(), strText.data(), std::min(strText.size(), str.size()));
  return str;
}

TEST(BoardList, Table) {
  std::string strNames;
  // Counting starts at 0, so N63 is the 64th name and the last one consulted, and N64 is the 65th.
  // Only the later names have the "$" in front, so the list does not begin with an empty name.
  for (int i = 0; i <= 64; ++i) strNames += (i ? "$N" : "N") + std::to_string(i);  // 65 names
  const std::string str26 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct CASE_S {
    const char* pszName;
    std::string strList;
    std::string strBoard;
    int iExpect;
  };
  // Names and board are compared over at most 19 characters, and a shorter one must match up to
  // its end. A to S are 19 letters, so what follows them on either side is ignored; a board of 18,
  // A to R, ends too early. For the same reason "NVR" and "NVR-B" do not match in either
  // direction.
  const CASE_S astCases[] = {
      {"listed", "NVR-A$NVR-B$NVR-C", "NVR-B", 0},
      {"not listed", "NVR-A$NVR-B$NVR-C", "NVR-D", -1},
      {"name is a prefix of the board", "NVR", "NVR-B", -1},
      {"board is a prefix of the name", "NVR-B", "NVR", -1},
      {"first 19 characters agree", str26, "ABCDEFGHIJKLMNOPQRS-other", 0},
      {"board shorter than 19 characters of the name", str26, "ABCDEFGHIJKLMNOPQR", -1},
      {"64th name", strNames, "N63", 0},
      {"65th name is never consulted", strNames, "N64", -1},
      {"empty names hold nothing", "$$A$", "A", 0},
      {"empty list", "", "A", -1},
      {"list fills its buffer", "X$" + std::string(1790, 'Z'), std::string(19, 'Z') + "tail", 0},
  };
  test::StdoutCapture cap;
  for (const CASE_S& c : astCases) {
    // The check writes into the list, so every case needs a freshly built buffer.
    std::string strList = CompatList(c.strList);
    EXPECT_EQ(UPDATE_CheckBoardCompatible(strList.data(), c.strBoard.c_str()), c.iExpect) << c.pszName;
  }
}

TEST(BoardList, MessagesAndInPlaceSplit) {
  test::TempDir dir;
  upd::OpenLogWith(dir.file("update.log").c_str());
  std::string strList = CompatList("NVR-A$NVR-B");
  test::StdoutCapture cap;
  // Neither name matches; the message appears once, after the whole list has been tried.
  EXPECT_EQ(UPDATE_CheckBoardCompatible(strList.data(), "NVR-C"), -1);
  EXPECT_EQ(cap.Take(), "Board type is not compatible.\n");
  // Index 5 was the "$" behind "NVR-A": the list is split by overwriting separators, so a caller
  // cannot use the same buffer as a full list again.
  EXPECT_EQ(strList[5], '\0');
  // A second list is needed because the first is already cut after its first name.
  std::string strList2 = CompatList("NVR-A$NVR-B");
  EXPECT_EQ(UPDATE_CheckBoardCompatible(strList2.data(), "NVR-B"), 0);
  upd::CloseLog();
  const std::string strLog = test::ReadFile(dir.file("update.log"));
  // One line is logged per name compared. This one comes from the failed call and the next from
  // the successful one, which ended with "Board Compatible".
  EXPECT_NE(strLog.find("]Get compatible board type: NVR-A, pszBoardType: NVR-C\n"), std::string::npos);
  EXPECT_NE(strLog.find("]Get compatible board type: NVR-B, pszBoardType: NVR-B\n"), std::string::npos);
  EXPECT_NE(strLog.find("]Board Compatible\n"), std::string::npos);
}

std::string HeadBuffer(const std::string& strText) {
  std::string str(upd::kHeadInfoSize, '\0');
  // Bounded like the board list: "I$F$P$" and 250 digits are 256 characters and leave no NUL
  // inside the buffer.
  memcpy(str.data(), strText.data(), std::min(strText.size(), str.size()));
  return str;
}

TEST(HeadInfo, Fields) {
  struct CASE_S {
    const char* pszName;
    std::string strText;
    int iFields;
    const char* pszInner;
    const char* pszPub;
    uint32_t ulCrc;
  };
  // The number is read from at most 10 characters and kept in 32 bits. 4294967297 has exactly 10
  // digits and is 2^32 + 1, so 1 remains; -1 wraps to 0xFFFFFFFF; the 250 ones are cut to
  // 1111111111. Without a fourth field the number is 0, and the field count stops at 4 even when
  // more separators follow.
  const CASE_S astCases[] = {
      {"four fields", "INN1$f1$A0102$12345", 4, "INN1", "A0102", 12345u},
      {"three fields", "INN1$f1$A0102", 3, "INN1", "A0102", 0u},
      {"more than 32 bits", "I$F$P$4294967297", 4, "I", "P", 1u},
      {"blanks and sign", "I$F$P$  -1", 4, "I", "P", 0xFFFFFFFFu},
      {"cut to 10 characters", "I$F$P$12345678901234", 4, "I", "P", 1234567890u},
      {"stops at a non-digit, later fields skipped", "I$F$P$77abc$more$x", 4, "I", "P", 77u},
      {"empty field 1 keeps its place", "I$$P$5", 4, "I", "P", 5u},
      {"all empty", "$$$", 4, "", "", 0u},
      {"text fills the buffer", "I$F$P$" + std::string(250, '1'), 4, "I", "P", 1111111111u},
  };
  for (const CASE_S& c : astCases) {
    // Splitting changes the text, so the buffer is rebuilt for each case.
    std::string strBuf = HeadBuffer(c.strText);
    PACKAGE_HEAD_INFO_S st;
    upd::SplitHeadInfo(strBuf.data(), &st);
    EXPECT_EQ(st.iFields, c.iFields) << c.pszName;
    EXPECT_STREQ(st.InnerVersion, c.pszInner) << c.pszName;
    EXPECT_STREQ(st.PubVersion, c.pszPub) << c.pszName;
    EXPECT_EQ(st.ulCrcSum, c.ulCrc) << c.pszName;
  }
  // Fields longer than their place are cut, 150 to 128 and 40 to 32 characters, yet the next field
  // still starts after the real separator at index 150 and not where the copy stopped.
  std::string strLong = HeadBuffer(std::string(150, 'i') + "$" + std::string(40, 'f') + "$P");
  PACKAGE_HEAD_INFO_S st;
  upd::SplitHeadInfo(strLong.data(), &st);
  EXPECT_EQ(std::string(st.InnerVersion), std::string(128, 'i'));
  EXPECT_EQ(std::string(st.szField1), std::string(32, 'f'));
  EXPECT_EQ(strLong[150], '\0');  // split in place
}

// Supplies a log and a version file in a private directory, so a check can run against an
// installed version chosen by the test.
class ValidTest : public ::testing::Test {
 protected:
  void SetUp() override { upd::OpenLogWith(m_dir.file("update.log").c_str()); }
  void TearDown() override { upd::CloseLog(); }
  // The same file is rewritten on each call, so only the latest installed version exists. Callers
  // that want none pass another name in the directory instead of deleting this one.
  std::string VersionFile(const std::string& strPub) {
    std::string strPath = m_dir.file("version");
    test::WriteFile(strPath, "PUB:" + strPub + "\nINN:INNER-1\nBUILD:2016-03-21 10:00:00\n");
    return strPath;
  }
  // Reads the log while it is still open, so a line has to be in the file as soon as it has been
  // logged.
  std::string Log() { return test::ReadFile(m_dir.file("update.log")); }
  test::TempDir m_dir;
};

TEST_F(ValidTest, ResultsAndOrderOfChecks) {
  struct CASE_S {
    const char* pszName;
    const char* pszInstalled;  // null: no version file
    const char* pszBoard;
    int iForce;
    const char* pszHead;
    int iExpect;
    uint32_t ulCrc;  // the output word, the caller having put 0x55 there
  };
  // The codes show the order of the checks. Without a version file the result is -2 and the
  // checksum word stays 0x55, forced or not. Next the checksum is handed out, so a refused board
  // gives -3 with 99 already stored. The version comes last: force turns its -2 into 0 but does
  // not lift the -3. An invalid package version compares as 0 and is refused like an equal one.
  const CASE_S astCases[] = {
      {"newer", "A0101", "NVR", 0, "PI$x$A0102$99", 0, 99u},
      {"equal", "A0101", "NVR", 0, "PI$x$A0101$99", -2, 99u},
      {"equal, forced", "A0101", "NVR", 1, "PI$x$A0101$99", 0, 99u},
      {"older, forced", "A0101", "NVR", 1, "PI$x$A0001$99", 0, 99u},
      {"board not listed", "A0101", "DVR", 0, "PI$x$A0102$99", -3, 99u},
      {"board not listed, forced", "A0101", "DVR", 1, "PI$x$A0102$99", -3, 99u},
      {"no version file", nullptr, "NVR", 0, "PI$x$A0102$99", -2, 0x55u},
      {"no version file, forced", nullptr, "NVR", 1, "PI$x$A0102$99", -2, 0x55u},
      {"invalid package version", "A0101", "NVR", 0, "PI$x$Q0102$1", -2, 1u},
      {"package ends in T, no checksum field", "A0101", "NVR", 0, "PI$x$A0001T", 0, 0x55u},
      {"installed ends in T", "A0101T", "NVR", 0, "PI$x$A0001$7", 0, 7u},
      {"different type", "A0101", "NVR", 0, "PI$x$A0202$7", -2, 7u},
  };
  for (const CASE_S& c : astCases) {
    // The missing-file cases use a name that is never written, because "version" still exists from
    // earlier rounds.
    std::string strVersion = c.pszInstalled ? VersionFile(c.pszInstalled) : m_dir.file("no-version");
    // Head and list are both split in place by the check, so they are built anew for each case.
    std::string strHead = HeadBuffer(c.pszHead);
    std::string strList = CompatList("IPC$NVR");
    // The marker differs from every checksum in the table, so an untouched word cannot be taken
    // for a stored one; a head without a fourth field leaves it alone too.
    uint32_t ulCrc = 0x55u;
    test::StdoutCapture cap;
    EXPECT_EQ(
        UPDATE_CheckUpdateValidWith(strVersion.c_str(), c.pszBoard, c.iForce, strHead.data(), strList.data(), &ulCrc),
        c.iExpect)
        << c.pszName;
    EXPECT_EQ(ulCrc, c.ulCrc) << c.pszName;
  }
}

TEST_F(ValidTest, MessagesAndRememberedVersions) {
  std::string strVersion = VersionFile("A0101");
  std::string strHead = HeadBuffer("PKG-INNER$x$A0101$5");
  std::string strList = CompatList("NVR");
  uint32_t ulCrc = 0;
  test::StdoutCapture cap;
  // Equal versions without force: the comparison prints both sides first, then the refusal
  // follows.
  EXPECT_EQ(UPDATE_CheckUpdateValidWith(strVersion.c_str(), "NVR", 0, strHead.data(), strList.data(), &ulCrc), -2);
  EXPECT_EQ(cap.Take(),
            "Image version A0101 (Type 01000, Value 101000000, C 0), Board version A0101 (Type 01000, Value "
            "101000000, C 0)\n"
            "Local version bigger than or equal as update version, not need update!\n");
  // The check stores the versions it has seen, and these getters return them afterwards, even
  // though the update was refused.
  EXPECT_STREQ(upd::GetLocalInnerVersion(), "INNER-1");
  EXPECT_STREQ(upd::GetImagePubVersion(), "A0101");
  std::string strLog = Log();
  EXPECT_NE(strLog.find("]crcSum:5, *puCrcNum:5\n"), std::string::npos);
  EXPECT_NE(strLog.find("]BoardType:NVR, \nLocal InnerVersion: INNER-1, \nImage InnerVersion: PKG-INNER, \n"
                        "Local PubVersion: A0101, \nImage PubVersion: A0101\n"),
            std::string::npos)
      << strLog;

  // New buffers with a newer package version and force set, so only the missing version file can
  // be the reason for the refusal that follows.
  std::string strHead2 = HeadBuffer("PKG-INNER$x$A0102$5");
  std::string strList2 = CompatList("NVR");
  test::StdoutCapture cap2;
  EXPECT_EQ(UPDATE_CheckUpdateValidWith(m_dir.file("none").c_str(), "NVR", 1, strHead2.data(), strList2.data(), &ulCrc),
            -2);
  EXPECT_EQ(cap2.Take(), "open version file error\n");
  EXPECT_NE(Log().find("]get Currentversion failed!\n"), std::string::npos);
  // The failed check empties both remembered versions instead of leaving INNER-1 and A0101 from
  // the call before. The package's A0102 is not kept either, as the check ends before taking it
  // over.
  EXPECT_STREQ(upd::GetLocalInnerVersion(), "");
  EXPECT_STREQ(upd::GetImagePubVersion(), "");
}

}  // namespace
