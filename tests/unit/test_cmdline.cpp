// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "build_config.h"
#include "flash/profile.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

// Owns the argument words of one parse.
struct Argv {
  // m_ptrs points into the strings of m_words, so the words must not change after construction,
  // and a copied Argv would still point at the original's strings. The closing nullptr is what
  // main's argv has too; argc() leaves it out.
  explicit Argv(std::vector<std::string> words) : m_words(std::move(words)) {
    for (auto& w : m_words) m_ptrs.push_back(w.data());
    m_ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(m_words.size()); }
  char** argv() { return m_ptrs.data(); }
  std::vector<std::string> m_words;
  std::vector<char*> m_ptrs;
};

class CmdlineTest : public ::testing::Test {
 protected:
  // The expected kinds depend on the device profile, so it is set up before each test, and a
  // failure here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(UPDATE_InitDeviceProfile(), 0); }
  // The words live only until Parse returns; a test that needs argv afterwards builds its own
  // Argv. m_szWords is cleared before the call but m_stPara is not, so rows run one after another
  // also show that values of an earlier parse do not leak into a later one.
  int Parse(std::vector<std::string> words) {
    Argv a(std::move(words));
    memset(m_szWords, 0, sizeof(m_szWords));
    return UPDATE_ParseArgs(a.argc(), a.argv(), &m_stPara, m_szWords);
  }
  UPDATE_PARA_S m_stPara{};
  char m_szWords[upd::kParaWordsSize] = {};
};

// Each row parses one command line and compares the return value, four fields and the collected
// words. Rows that break a word-count rule or end in an option without its value expect the
// defaults (0, 30, 0, 1) and nothing collected. Rows with unknown words also expect -1, but with
// the fields filled from the words that were understood.
TEST_F(CmdlineTest, ParseTable) {
  struct Case {
    const char* pszName;
    // The program name counts as a word: "-tftp" passes with ten words including "update" and
    // fails with three or eleven, "-ftp" passes with fourteen and fails with fifteen.
    std::vector<std::string> words;
    int iRet;
    // A bit set. From the single-keyword rows program is 0x02, u-boot 0x04, config 0x08 and
    // activex 0x20, and 0x40 is the self-update bit. The five keywords together give 0x06f, which
    // leaves 0x01 for uImage. "all" gives 0x0e3, without the bits of u-boot and config, although
    // both are accepted when named themselves.
    unsigned uUpdateType;
    unsigned uInfoType;
    // The rows expect 0 for -tftp, 1 for -ftp, 3 for -local and 5 for -mycloud.
    unsigned uTransType;
    // The last option decides: "-wait -local" ends with 1 because -local sets it again, "-local
    // ... -wait" ends with 0.
    unsigned uReboot;
    std::string strCollected;
  };
  // Collected words, each with its space, fill at most 511 characters of
  // their 512-byte buffer: a word that would make 512 is left out.
  const std::string strWord255(255, 'a'), strWord254(254, 'b'), strWord255b(255, 'c');
  // clang-format off
  const std::vector<Case> aCases = {
      {"all filtered by profile, self-update bit", {"update", "-tftp", "1.2.3.4", "all"}, 0, 0x0e3, 30, 0, 1, ""},
      {"-loop keeps the kinds only", {"update", "-tftp", "1.2.3.4", "all", "-loop"}, 0, 0x0a3, 30, 0, 1, ""},
      {"info word clears kinds", {"update", "-tftp", "1.2.3.4", "all", "-version"}, 0, 0, 20, 0, 1, ""},
      {"keywords after an info word", {"update", "-tftp", "1.2.3.4", "-version", "all"}, 0, 0x0a3, 20, 0, 1, ""},
      {"inner version", {"update", "-i"}, 0, 0, 0, 0, 1, ""},
      {"help", {"update", "-h"}, 0, 0, 30, 0, 1, ""},
      {"unsupported kinds add nothing",
       {"update", "-ftp", "1.2.3.4", "slaveuboot", "tvconfig", "slavekernel", "slaveprogram"}, 0, 0x040, 30, 1, 1, ""},
      {"each keyword", {"update", "-ftp", "1.2.3.4", "uImage", "program.img", "u-boot.bin", "config.img", "activex.img"},
       0, 0x06f, 30, 1, 1, ""},
      {"the other keywords", {"update", "-ftp", "1.2.3.4", "u-boot", "activex", "tvconfig.img"}, 0, 0x064, 30, 1, 1, ""},
      {"-local forces reboot", {"update", "-wait", "-local", "/mnt/usb", "program"}, 0, 0x042, 30, 3, 1, ""},
      {"-wait after -local wins", {"update", "-local", "/mnt/usb", "program", "-wait"}, 0, 0x042, 30, 3, 0, ""},
      {"cloud", {"update", "-mycloud", "http://h/p", "uboot"}, 0, 0x044, 30, 5, 1, ""},
      {"0 and 1 are accepted", {"update", "-tftp", "1.2.3.4", "0", "1", "config"}, 0, 0x048, 30, 0, 1, ""},
      {"unknown word is collected", {"update", "-tftp", "1.2.3.4", "all", "-zap"}, -1, 0x0e3, 30, 0, 1, "-zap "},
      {"-web is collected", {"update", "-web", "x"}, -1, 0x040, 30, 0, 1, "-web x "},
      {"-fix is collected", {"update", "-fix", "y"}, -1, 0x040, 30, 0, 1, "-fix y "},
      {"-tftp with three words", {"update", "-tftp", "1.2.3.4"}, -1, 0, 30, 0, 1, ""},
      {"-tftp with its ten words",
       {"update", "-tftp", "1.2.3.4", "all", "-w", "-f", "-c", "-r", "-w", "-f"}, 0, 0x0e3, 30, 0, 0, ""},
      {"-tftp with eleven words",
       {"update", "-tftp", "1.2.3.4", "all", "-w", "-f", "-c", "-r", "-w", "-f", "-c"}, -1, 0, 30, 0, 1, ""},
      {"-ftp with fourteen words",
       {"update", "-ftp", "1.2.3.4", "all", "-w", "-f", "-c", "-r", "-w", "-f", "-c", "-r", "-w", "-f"},
       0, 0x0e3, 30, 1, 0, ""},
      {"-ftp with fifteen words",
       {"update", "-ftp", "1.2.3.4", "all", "-w", "-f", "-c", "-r", "-w", "-f", "-c", "-r", "-w", "-f", "-c"},
       -1, 0, 30, 0, 1, ""},
      {"-fix with four words", {"update", "-fix", "a", "b"}, -1, 0, 30, 0, 1, ""},
      {"-mycloud with three words", {"update", "-mycloud", "http://h/p"}, -1, 0, 30, 0, 1, ""},
      {"value option last", {"update", "-tftp", "1.2.3.4", "all", "-u"}, -1, 0, 30, 0, 1, ""},
      {"password option last", {"update", "-v", "-password"}, -1, 0, 30, 0, 1, ""},
      {"collected words of 511 characters with their spaces", {"update", "-local", "/d", strWord255, strWord254},
       -1, 0x040, 30, 3, 1, strWord255 + " " + strWord254 + " "},
      {"collected words of 512 characters: the last one left out",
       {"update", "-local", "/d", strWord255, strWord255b, "-z"}, -1, 0x040, 30, 3, 1, strWord255 + " -z "},
  };
  // clang-format on
  for (const Case& c : aCases) {
    EXPECT_EQ(Parse(c.words), c.iRet) << c.pszName;
    EXPECT_EQ(m_stPara.UpdateType, c.uUpdateType) << c.pszName;
    EXPECT_EQ(m_stPara.InfoType, c.uInfoType) << c.pszName;
    EXPECT_EQ(m_stPara.TransType, c.uTransType) << c.pszName;
    EXPECT_EQ(m_stPara.RebootFlag, c.uReboot) << c.pszName;
    // Compared for passing rows too, where nothing may have been collected.
    EXPECT_EQ(std::string(m_szWords), c.strCollected) << c.pszName;
  }
}

// First the values without options, then texts longer than their fields, which must be cut without
// failing the parse.
TEST_F(CmdlineTest, DefaultsFlagsAndFieldCuts) {
  ASSERT_EQ(Parse({"update", "-tftp", "1.2.3.4", "all"}), 0);
  EXPECT_STREQ(m_stPara.szUser, "admin");
  EXPECT_STREQ(m_stPara.szPassword, UPDATE_DEFAULT_PASSWORD);
  EXPECT_EQ(m_stPara.ForceFlag + m_stPara.DebugFlag + m_stPara.PathFlag + m_stPara.CheckFlag, 0);

  const std::string strLong(600, 'p');
  // The same 600 characters go to -p and -path, so the lengths of the results, 31 and 511, show
  // which field each option filled and where it was cut.
  ASSERT_EQ(Parse({"update", "-ftp", "10.0.0.1", "program", "-u", std::string(40, 'u'), "-p", strLong, "-path", strLong,
                   "-f", "-c", "-d"}),
            0);
  EXPECT_EQ(std::string(m_stPara.szUser), std::string(31, 'u'));
  EXPECT_EQ(std::string(m_stPara.szPassword), std::string(31, 'p'));
  EXPECT_EQ(std::string(m_stPara.szPath), std::string(511, 'p'));
  EXPECT_EQ(m_stPara.PathFlag, 1);
  EXPECT_EQ(m_stPara.ForceFlag, 1);
  EXPECT_EQ(m_stPara.CheckFlag, 1);
  EXPECT_EQ(m_stPara.DebugFlag, 1);

  // The address is 10 + 300 = 310 characters long and is cut to 255.
  ASSERT_EQ(Parse({"update", "-mycloud", "https://x/" + std::string(300, 'c'), "all"}), 0);
  EXPECT_EQ(strlen(m_stPara.szCloudUrl), 255u);
  ASSERT_EQ(Parse({"update", "-tftp", std::string(40, '1'), "all"}), 0);
  EXPECT_EQ(strlen(m_stPara.szRemote), 31u);
}

// Collects far more than the buffer holds. The first ten words take 26 characters with their
// space, the later ones 27: ten and nine of them make 260 + 243 = 503, and another 27 would pass
// 511. So 19 words fit, which the lower bound of 15 at the end leaves some room for.
TEST_F(CmdlineTest, CollectedWordsStayWithinTheirBuffer) {
  std::vector<std::string> words = {"update", "-local", "/d", "all"};
  for (int i = 0; i < 40; ++i) words.push_back("word" + std::to_string(i) + std::string(20, 'x'));
  EXPECT_EQ(Parse(words), -1);
  std::string strWords(m_szWords);
  EXPECT_LE(strWords.size(), 511u);
  // Only whole words, each followed by a space.
  EXPECT_EQ(strWords.back(), ' ');
  // rfind with position 0 matches only at the start, so this is a prefix test: the known words
  // before the first unknown one were not collected.
  EXPECT_EQ(strWords.rfind("word", 0), 0u);
  std::istringstream in(strWords);
  std::string strWord;
  int iCount = 0;
  while (in >> strWord) {
    // The search skips the first four words, which the parser understands. A word cut short at the
    // end of the buffer would not be found in the list.
    EXPECT_NE(std::find(words.begin() + 4, words.end(), strWord), words.end()) << strWord;
    ++iCount;
  }
  EXPECT_GT(iCount, 15);
}

TEST(IpAddr, CheckTable) {
  struct Case {
    const char* pszAddr;
    int iRet;
    const char* pszMessage;
  };
  const Case aCases[] = {
      {"192.168.1.10", 0, ""},
      {"999.888.777.666", 0, ""},
      {"1.2.3", -1, "ip address  error(i)\n"},
      {"1..2.3", -1, "ip address  error(j)\n"},
      {".1.2.3", -1, "ip address  error(j)\n"},
      {"1.2.3.4x", -1, ""},
      {"1.2.3.4567", -1, "ip address  error(i)\n"},
      {"1234.1.1.1", -1, "ip address  error(j)\n"},
      {"1.2.3.4.", -1, "ip address  error(i)\n"},
      {"1.2.3.4.5", -1, "ip address  error(i)\n"},
      {"a.b.c.d", -1, ""},
      {"", -1, "ip address  error(i)\n"},
  };
  for (const Case& c : aCases) {
    // A new capture for each row keeps one row's message out of the next comparison.
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_CheckIpAddr(c.pszAddr), c.iRet) << c.pszAddr;
    EXPECT_EQ(cap.Take(), c.pszMessage) << c.pszAddr;
  }
}

// The address is checked only after parsing: "-tftp 1.2.3 all" parses with 0 and is refused here.
// With -local and -mycloud there is no IP address to check, so both pass.
TEST_F(CmdlineTest, RemoteAddressCheck) {
  ASSERT_EQ(Parse({"update", "-local", "/d", "all"}), 0);
  EXPECT_EQ(UPDATE_CheckRemoteAddr(&m_stPara), 0);
  ASSERT_EQ(Parse({"update", "-mycloud", "http://h/p", "all"}), 0);
  EXPECT_EQ(UPDATE_CheckRemoteAddr(&m_stPara), 0);

  ASSERT_EQ(Parse({"update", "-tftp", "1.2.3", "all"}), 0);
  {
    // The block ends this capture before the second one below is created.
    test::StdoutCapture cap;
    EXPECT_EQ(UPDATE_CheckRemoteAddr(&m_stPara), -1);
    EXPECT_EQ(cap.Take(), "ip address  error(i)\ninvalid remote address: 1.2.3\n");
  }
  ASSERT_EQ(Parse({"update", "-tftp", "1.2.3"}), -1);  // broken count rule: defaults
  test::StdoutCapture cap;
  // With the defaults left by the broken command line the call prints the usage text, not an
  // address error; only the start of that text is compared.
  EXPECT_EQ(UPDATE_CheckRemoteAddr(&m_stPara), -1);
  EXPECT_EQ(cap.Take().rfind("Update v2.01\nupdate software of device.\n\n", 0), 0u);
}

// The start and the end of the text are compared literally, the part between them only through the
// number of lines.
TEST_F(CmdlineTest, UsageTextOfThisProfile) {
  test::StdoutCapture cap;
  UPDATE_Usage();
  std::string strOut = cap.Take();
  const std::string strHead =
      "Update v2.01\nupdate software of device.\n\n"
      "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
      "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
      "PROTOCOL:\n        -tftp           load remote file with tftp protocol\n"
      "        -ftp            load remote file with  ftp protocol\n";
  EXPECT_EQ(strOut.substr(0, strHead.size()), strHead);
  const std::string strTail =
      "        activex         update activex and logo of device\nOPTION:\n"
      "        -username ftp username to be used\n        -password ftp password to be used\n"
      "        -reboot   reboot  device after update\n        -wait     not reboot device after update\n"
      "        -force    force update and ignore version\n        -path     path of files in tftp or ftp server\n"
      "        -help     print help\n";
  // Must stop the test when it fails: the subtraction below would wrap around and substr would
  // throw.
  ASSERT_GE(strOut.size(), strTail.size());
  EXPECT_EQ(strOut.substr(strOut.size() - strTail.size()), strTail);  // no slave lines on this board
  // The head has 10 line ends and the tail 9, so 8 lines remain for the part that is not compared.
  // A line added there changes this number.
  EXPECT_EQ(std::count(strOut.begin(), strOut.end(), '\n'), 27);
}

// The three lengths are a single character, the longest password the 31-character field keeps, and
// one that is cut. The password is given twice, through both spellings of the option, so masking
// only the first would fail.
TEST_F(CmdlineTest, PasswordNeverLoggedOrShown) {
  for (const std::string& strPassword : {std::string("x"), std::string(31, 's'), std::string(80, 'L')}) {
    test::TempDir dir;
    std::string strLog = dir.file("update.log");
    std::vector<std::string> words = {"update", "-ftp",      "10.1.1.1",  "-p", strPassword,
                                      "all",    "-password", strPassword, "-u", "bob"};
    // Built here and not through Parse, because UPDATE_LogRequest needs the same argv after the
    // parse.
    Argv a(words);
    ASSERT_EQ(UPDATE_ParseArgs(a.argc(), a.argv(), &m_stPara, m_szWords), 0);
    upd::OpenLogWith(strLog.c_str());
    test::StdoutCapture cap;
    UPDATE_LogRequest(a.argc(), a.argv(), &m_stPara);
    std::string strOut = cap.Take();
    upd::CloseLog();
    std::string strText = test::ReadFile(strLog);
    // Cut to 31 characters so that the search finds the full password from argv as well as the
    // shortened copy from szPassword.
    const std::string strNeedle = strPassword.substr(0, std::min<size_t>(strPassword.size(), 31));
    for (const std::string& strWhere : {strOut, strText}) {
      // A lone "x" could be part of another word, so it is searched for with a space on both
      // sides.
      EXPECT_EQ(strWhere.find(strNeedle == "x" ? " x " : strNeedle), std::string::npos) << strWhere;
      EXPECT_EQ(strWhere.find(UPDATE_DEFAULT_PASSWORD), std::string::npos);
    }
    // The mask is six stars for all three passwords, so the output does not give away their length
    // either.
    EXPECT_EQ(strOut, "Start update process: update -ftp 10.1.1.1 -p ****** all -password ****** -u bob \n");
    // 227 is 0x0e3, the value ParseTable expects for "all": 128 + 64 + 32 + 2 + 1.
    EXPECT_NE(strText.find("TransType:1, UpdateType:227, ForceFlag:0, remote:10.1.1.1, user:bob, password:******\n"),
              std::string::npos)
        << strText;
  }
}

// With -tftp and -ftp the path goes in front of the remote name only, and the local copy stays in
// /tmp. With -local and -mycloud both names are the same: the given directory for -local, the path
// or else /tmp for -mycloud. Upper-case -P means the path, while lower-case -p is the password.
TEST_F(CmdlineTest, PackageNames) {
  struct Case {
    const char* pszName;
    std::vector<std::string> words;
    const char* pszRemote;
    const char* pszLocal;
  };
  const std::vector<Case> aCases = {
      {"tftp", {"update", "-tftp", "1.2.3.4", "all"}, "Program.bin", "/tmp/Program.bin"},
      {"tftp with path",
       {"update", "-tftp", "1.2.3.4", "all", "-path", "fw/v2"},
       "fw/v2/Program.bin",
       "/tmp/Program.bin"},
      {"ftp with path", {"update", "-ftp", "1.2.3.4", "all", "-P", "/pub"}, "/pub/Program.bin", "/tmp/Program.bin"},
      {"local", {"update", "-local", "/mnt/usb", "all"}, "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
      {"cloud", {"update", "-mycloud", "http://h/p", "all"}, "/tmp/Program.bin", "/tmp/Program.bin"},
      {"cloud with path",
       {"update", "-mycloud", "http://h/p", "all", "-path", "/d"},
       "/d/Program.bin",
       "/d/Program.bin"},
  };
  for (const Case& c : aCases) {
    // Rows share m_stPara, so order matters here: "cloud" has no path but follows rows that had
    // one, and its /tmp shows that the earlier path is not used again.
    ASSERT_EQ(Parse(c.words), 0) << c.pszName;
    char szRemote[upd::kPackageNameSize];
    char szLocal[upd::kPackageNameSize];
    UPDATE_GetPackageName(&m_stPara, szRemote, szLocal);
    EXPECT_STREQ(szRemote, c.pszRemote) << c.pszName;
    EXPECT_STREQ(szLocal, c.pszLocal) << c.pszName;
  }
}

}  // namespace
