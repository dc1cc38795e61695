// SPDX-License-Identifier: Apache-2.0
// Language configuration: mask parsing, the code table, the capability file
// read with the real Mini-XML, and the configuration file handed to a
// recording loadtools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "custom/language.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

using Mask = std::array<uint32_t, 4>;

// Covers language configuration from the lowest layer up. The mask and code-table tests call the
// parsing and lookup functions directly with small tables of cases. XmlLanguageTest then writes a
// capability file into a temporary directory and reads it back through UPDATE_GetXmlLanguageWith,
// comparing the result, the outputs and the console text. LanguageCfgTest builds on that fixture:
// it puts a script named loadtools first in PATH and checks the file that reaches it. PATH belongs
// to the whole process, so SetUp and TearDown must stay paired.
TEST(LanguageMask, Parsing) {
  struct Case {
    const char* pszName;
    const char* pszText;
    uint32_t ulWords;
    Mask expect;
  };
  const Case aCases[] = {
      {"single number", "3", 4, {3, 0, 0, 0}},
      {"four words in order", "1,2,3,4", 4, {1, 2, 3, 4}},
      {"words beyond four ignored", "1,2,3,4,5,6", 4, {1, 2, 3, 4}},
      {"word count limits", "1,2,3", 2, {1, 2, 0, 0}},
      {"empty items skipped", ",,7,,8,", 4, {7, 8, 0, 0}},
      {"largest word", "4294967295", 4, {0xffffffffu, 0, 0, 0}},
      {"beyond 32 bits saturates as on the device",
       "4294967296,99999999999999999999",
       4,
       {0xffffffffu, 0xffffffffu, 0, 0}},
      {"minus negates modulo 2^32", "-1,-4294967295", 4, {0xffffffffu, 1, 0, 0}},
      {"blanks, trailing text, no digits", " 12ab, x,\t5", 4, {12, 0, 5, 0}},
      {"empty text", "", 4, {0, 0, 0, 0}},
  };
  for (const Case& c : aCases) {
    Mask words{};
    // The second argument caps how many words are written: for "1,2,3" with a limit of 2, the
    // third word keeps the zero it was initialised with.
    UPDATE_ParseLanguageMask(c.pszText, c.ulWords, words.data());
    EXPECT_EQ(words, c.expect) << c.pszName;
  }
  // The nines show that null text leaves the buffer as it was, whereas empty text in the table
  // above is expected to give zeros.
  Mask words{9, 9, 9, 9};
  UPDATE_ParseLanguageMask(nullptr, 4, words.data());
  EXPECT_EQ(words, (Mask{9, 9, 9, 9}));
  UPDATE_ParseLanguageMask("1", 4, nullptr);  // nothing to write to: no crash
}

TEST(LanguageMask, EmptyAndSupported) {
  EXPECT_EQ(UPDATE_IsLanguageMaskEmpty(Mask{0, 0, 0, 0}.data(), 4), 1);
  EXPECT_EQ(UPDATE_IsLanguageMaskEmpty(Mask{0, 0, 0, 1}.data(), 4), 0);
  // The set bit sits in the fourth word, so a count of 3 must not see it and the mask counts as
  // empty.
  EXPECT_EQ(UPDATE_IsLanguageMaskEmpty(Mask{0, 0, 0, 1}.data(), 3), 1);
  // Id n is looked up as bit n % 32 of word n / 32. Id 33 is word 1, bit 1, which is the value 2
  // here; id 127 is word 3, bit 31, which is 0x80000000.
  const Mask mask{0x00000001u, 0x00000002u, 0, 0x80000000u};
  struct Case {
    uint32_t ulId;
    int iExpect;
  };
  // Neighbours of the set bits (32, 126) catch an off-by-one in word or bit. Ids from 128 up lie
  // beyond the four words and must give 0 instead of reading past the array.
  const Case aCases[] = {{0, 1}, {1, 0}, {33, 1}, {32, 0}, {127, 1}, {126, 0}, {128, 0}, {255, 0}, {0xffffffffu, 0}};
  for (const Case& c : aCases) EXPECT_EQ(UPDATE_IsLanguageSupported(mask.data(), c.ulId), c.iExpect) << c.ulId;
}

TEST(LanguageCode, Table) {
  struct Case {
    uint32_t ulId;
    const char* pszCode;
  };
  const Case aCases[] = {{0, "ZH"}, {1, "EN"},   {2, "ZH_TW"}, {15, "IW"}, {23, "DU"}, {26, "BUL"}, {28, "LV"},
                         {29, ""},  {30, "SER"}, {31, "VN"},   {32, ""},   {127, ""},  {255, ""}};
  // Ids without a code must yield an empty string and not a null pointer, because EXPECT_STREQ
  // treats the two as different.
  for (const Case& c : aCases) EXPECT_STREQ(UPDATE_GetLanguageCode(c.ulId), c.pszCode) << c.ulId;
}

// Fixture for the capability file tests. A test writes its XML to Xml(), calls Read(), then
// inspects m_mask, m_ucDefault and m_strConsole, which hold the outcome of the latest Read().
class XmlLanguageTest : public ::testing::Test {
 protected:
  std::string Xml() const { return m_dir.file("devcap.xml"); }
  // Reads Xml(); outputs start at a sentinel so an untouched output shows.
  int Read() {
    m_mask = {7, 7, 7, 7};
    m_ucDefault = 77;
    // The capture has to start before the call, since the console text is compared in full
    // afterwards.
    test::StdoutCapture cap;
    int iRet = UPDATE_GetXmlLanguageWith(Xml().c_str(), m_mask.data(), &m_ucDefault);
    m_strConsole = cap.Take();
    return iRet;
  }
  static std::string Doc(const std::string& strBody) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + strBody + "</DevCap>\n";
  }
  // strInner goes inside the element, so a case can place CurLanguage there or put it elsewhere in
  // the document.
  static std::string Custom(const std::string& strMask, const std::string& strInner = "") {
    return "  <ACustomCfg SupportLanguage=\"" + strMask + "\">" + strInner + "</ACustomCfg>\n";
  }

  test::TempDir m_dir;
  Mask m_mask{};
  uint8_t m_ucDefault = 0;
  std::string m_strConsole;
};

TEST_F(XmlLanguageTest, ConsistentPairs) {
  struct Case {
    const char* pszName;
    std::string strXml;
    Mask mask;
    uint8_t ucDefault;
  };
  // Each pair is consistent: the default id's bit is set in the mask. Mask 4 is bit 2, so default
  // 2 passes; 257 is stored in eight bits as 257 - 256 = 1, which mask 2 allows. In the document
  // order case the later values, mask 1 and default 0, would also form a valid pair, so picking
  // the last match would show up as wrong values and not as an error.
  const Case aCases[] = {
      {"default inside ACustomCfg", Doc(Custom("3", "<CurLanguage>1</CurLanguage>")), {3, 0, 0, 0}, 1},
      {"default outside ACustomCfg",
       Doc("  <Video><CurLanguage>\n 2 \n</CurLanguage></Video>\n" + Custom("4")),
       {4, 0, 0, 0},
       2},
      {"six numbers, first four count", Doc(Custom("1,0,0,0,5,6", "<CurLanguage>0</CurLanguage>")), {1, 0, 0, 0}, 0},
      {"257 reads as 1", Doc(Custom("2", "<CurLanguage>257</CurLanguage>")), {2, 0, 0, 0}, 1},
      {"first match in document order",
       Doc(Custom("8", "<CurLanguage>3</CurLanguage>") + Custom("1") + "<CurLanguage>0</CurLanguage>"),
       {8, 0, 0, 0},
       3},
      {"largest ids", Doc(Custom("0,0,0,4294967295", "<CurLanguage>127</CurLanguage>")), {0, 0, 0, 0xffffffffu}, 127},
  };
  for (const Case& c : aCases) {
    test::WriteFile(Xml(), c.strXml);
    EXPECT_EQ(Read(), 0) << c.pszName << ": " << m_strConsole;
    EXPECT_EQ(m_mask, c.mask) << c.pszName;
    EXPECT_EQ(m_ucDefault, c.ucDefault) << c.pszName;
    // Success is silent here; the "Get xml language" line appears only in the tests that go
    // through UPDATE_LoadLanguageCfgWith.
    EXPECT_EQ(m_strConsole, "") << c.pszName;
  }
}

TEST_F(XmlLanguageTest, RejectedFiles) {
  struct Case {
    const char* pszName;
    std::string strXml;
    std::string strConsole;
  };
  // Mask 3 has bits 0 and 1 set, while id 2 would need bit 2, the value 4.
  const std::string strNotIn = "Default language(2) is not in support language(3/0/0/0).\n";
  // A missing or empty default is reported as 255. The value 511 also becomes 255 in eight bits,
  // so together with an absent mask it is treated as if neither were given. 4294967294 has every
  // bit but bit 0 set, so id 0 is refused, and the message must print the word as unsigned. The
  // unclosed document is cut at 60 characters, in the middle of the ACustomCfg start tag.
  const Case aCases[] = {
      {"default outside the mask", Doc(Custom("3", "<CurLanguage>2</CurLanguage>")), strNotIn},
      {"no default", Doc(Custom("3")),
       "Current language node is NULL.\nDefault language(255) is not in support language(3/0/0/0).\n"},
      {"empty default element", Doc(Custom("3", "<CurLanguage></CurLanguage>")),
       "Default language(255) is not in support language(3/0/0/0).\n"},
      {"no ACustomCfg", Doc("<CurLanguage>1</CurLanguage>"),
       "A custom node is NULL.\nDefault language(1) is not in support language(0/0/0/0).\n"},
      {"neither", Doc("<Other/>"),
       "A custom node is NULL.\nCurrent language node is NULL.\nDefault and support language are inexistence.\n"},
      {"no attribute, default 255", "<a><ACustomCfg/><CurLanguage>511</CurLanguage></a>",
       "Default and support language are inexistence.\n"},
      {"large word logged in decimal", Doc(Custom("4294967294", "<CurLanguage>0</CurLanguage>")),
       "Default language(0) is not in support language(4294967294/0/0/0).\n"},
      {"mismatched tags", "<a><ACustomCfg SupportLanguage=\"1\"></a>", "XmlNode is NULL.\n"},
      {"unclosed document", Doc(Custom("1")).substr(0, 60), "XmlNode is NULL.\n"},
      {"not XML", "SupportLanguage=1\n", "XmlNode is NULL.\n"},
      {"empty file", "", "XmlNode is NULL.\n"},
  };
  for (const Case& c : aCases) {
    test::WriteFile(Xml(), c.strXml);
    EXPECT_EQ(Read(), -1) << c.pszName;
    EXPECT_EQ(m_strConsole, c.strConsole) << c.pszName;
    // The sentinels from Read() must survive: outputs are not touched on failure, even when the
    // mask and default had been read successfully and merely disagreed.
    EXPECT_EQ(m_mask, (Mask{7, 7, 7, 7})) << c.pszName;
    EXPECT_EQ(m_ucDefault, 77) << c.pszName;
  }
}

TEST_F(XmlLanguageTest, MissingHugeAndDeepFiles) {
  // Nothing has been written to Xml() yet, so this covers the absent file, which has its own
  // message.
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(m_strConsole, Xml() + " inexistence\n\n");

  // Not a regular file; a FIFO with no writer must not block.
  std::filesystem::create_directory(Xml());
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(m_strConsole, "XmlNode is NULL.\n");
  std::filesystem::remove(Xml());
  ASSERT_EQ(mkfifo(Xml().c_str(), 0644), 0);
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(m_strConsole, "XmlNode is NULL.\n");
  // The FIFO has to go before the next write, as opening one for writing without a reader can
  // block.
  std::filesystem::remove(Xml());

  // Beyond the size a capability file can have: refused before parsing.
  std::string strHuge = Doc(Custom("2", "<CurLanguage>1</CurLanguage>") + std::string(1100000, ' '));
  // The padding is plain spaces around a pair that would otherwise be accepted, so size is the one
  // reason left for refusal.
  test::WriteFile(Xml(), strHuge);
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(m_strConsole, "XmlNode is NULL.\n");

  // Deep nesting within the size limit loads, or fails cleanly when unclosed.
  const int iDepth = 100000;
  std::string strOpen;
  std::string strClose;
  for (int i = 0; i < iDepth; ++i) {
    strOpen += "<n>";
    strClose += "</n>";
  }
  // 100000 levels take 3 + 4 bytes each, about 700000 in total, which must still be under the size
  // limit. A parser or tree release that recursed per level could exhaust the stack here.
  test::WriteFile(Xml(), "<r>" + strOpen + Custom("2", "<CurLanguage>1</CurLanguage>") + strClose + "</r>");
  EXPECT_EQ(Read(), 0) << m_strConsole;
  EXPECT_EQ(m_mask, (Mask{2, 0, 0, 0}));
  test::WriteFile(Xml(), "<r>" + strOpen + Custom("2", "<CurLanguage>1</CurLanguage>"));
  EXPECT_EQ(Read(), -1);
  EXPECT_EQ(m_strConsole, "XmlNode is NULL.\n");
}

// The configuration file goes to "loadtools" on the command path; this one
// keeps a copy of the file it was given and ends with the status in "status".
class LanguageCfgTest : public XmlLanguageTest {
 protected:
  void SetUp() override {
    std::string strBin = m_dir.file("bin");
    mkdir(strBin.c_str(), 0755);
    std::string strTool = strBin + "/loadtools";
    // The script copies its input because the caller deletes that file after loading. It reads
    // "status" when it runs, so a test can change the exit code just before calling Load().
    test::WriteFile(strTool, "#!/bin/sh\necho \"$@\" > " + m_dir.file("args") + "\ncp \"$1\" " + m_dir.file("loaded") +
                                 "\nexit $(cat " + m_dir.file("status") + ")\n");
    chmod(strTool.c_str(), 0755);
    test::WriteFile(m_dir.file("status"), "0");
    const char* pszPath = getenv("PATH");
    // The old value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned.
    m_strOldPath = pszPath != nullptr ? pszPath : "";
    // The directory is put in front and the old path kept, so the script is found first and still
    // finds cp and cat.
    setenv("PATH", (strBin + ":" + m_strOldPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", m_strOldPath.c_str(), 1); }
  std::string Cfg() const { return m_dir.file("cfginfo.txt"); }
  void Load() {
    test::StdoutCapture cap;
    UPDATE_LoadLanguageCfgWith(Xml().c_str(), Cfg().c_str());
    m_strConsole = cap.Take();
  }
  std::string Loaded() const { return test::ReadFile(m_dir.file("loaded")); }
  // The args file stays once written, so a check that the tool did not run must come before the
  // first successful load in a test.
  bool ToolRan() const { return std::filesystem::exists(m_dir.file("args")); }
  std::string m_strOldPath;
};

TEST_F(LanguageCfgTest, FileIsLoadedWithExactBytesAndRemoved) {
  test::WriteFile(Xml(), Doc(Custom("3", "<CurLanguage>1</CurLanguage>")));
  Load();
  EXPECT_EQ(m_strConsole, "Get xml language default:1, support:3,0,0,0.\n");
  EXPECT_EQ(test::ReadFile(m_dir.file("args")), Cfg() + " CfgInfo\n");
  // Comparing whole contents pins the CRLF line ends, the order of lines and the opening and
  // closing markers.
  EXPECT_EQ(Loaded(), "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n");
  EXPECT_FALSE(std::filesystem::exists(Cfg()));

  test::WriteFile(Xml(), Doc(Custom("0,4294967295,16,1", "<CurLanguage>34</CurLanguage>")));
  Load();
  EXPECT_EQ(m_strConsole, "Get xml language default:34, support:0,4294967295,16,1.\n");
  // Id 34 has no code: its default line holds an empty one.
  EXPECT_EQ(Loaded(), "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:\r\nSUPPORT_LANGUAGE:0,ffffffff,10,1\r\n$$\r\n");

  // 1073741824 is 2^30, the bit for id 30, and appears in the file as 40000000.
  test::WriteFile(Xml(), Doc(Custom("1073741824", "<CurLanguage>30</CurLanguage>")));
  Load();
  EXPECT_EQ(Loaded(), "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:SER\r\nSUPPORT_LANGUAGE:40000000,0,0,0\r\n$$\r\n");
}

TEST_F(LanguageCfgTest, FailuresLoadNothingOrStillRemoveTheFile) {
  // A rejected capability file: nothing is written, logged further or loaded.
  test::WriteFile(Xml(), Doc(Custom("3", "<CurLanguage>2</CurLanguage>")));
  Load();
  EXPECT_EQ(m_strConsole, "Default language(2) is not in support language(3/0/0/0).\n");
  EXPECT_FALSE(ToolRan());
  EXPECT_FALSE(std::filesystem::exists(Cfg()));

  // loadtools fails: reported, and the file is removed all the same.
  test::WriteFile(Xml(), Doc(Custom("1", "<CurLanguage>0</CurLanguage>")));
  test::WriteFile(m_dir.file("status"), "2");
  Load();
  // The number at the end is the script's exit code, already decoded from the wait status.
  EXPECT_EQ(m_strConsole, "Get xml language default:0, support:1,0,0,0.\nFailed to load " + Cfg() + ", 2.\n");
  EXPECT_TRUE(ToolRan());
  EXPECT_FALSE(std::filesystem::exists(Cfg()));

  // The file cannot be created.
  std::string strBadCfg = m_dir.file("no/dir/cfginfo.txt");
  test::StdoutCapture cap;
  // Called directly because Load() is tied to Cfg(). Xml() still holds the valid pair from the
  // previous step, so creating the file is the first thing that can fail.
  UPDATE_LoadLanguageCfgWith(Xml().c_str(), strBadCfg.c_str());
  EXPECT_EQ(cap.Take(), "Get xml language default:0, support:1,0,0,0.\nFailed to open " + strBadCfg + ".\n");
}

}  // namespace
