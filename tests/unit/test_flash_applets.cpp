// SPDX-License-Identifier: Apache-2.0
// The flash applets where no MTD device is needed: option parsing, the erase
// count, the progress texts, refusals of files that are no MTD device, and the
// APPLET_ I/O routines with their "update: " messages. Copying into a device
// is tested on the simulated partitions of the virtual recorder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flash/applet_io.h"
#include "flash/applets.h"
#include "test_support.h"

namespace {

// Redirects standard error into a file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    // Anything still buffered in the stream goes to the old target before the descriptor is
    // switched, so the file holds only what is written during the capture.
    fflush(stderr);
    // The duplicate keeps the original standard error reachable once descriptor 2 is replaced;
    // Restore needs it to switch back.
    m_iSaved = dup(STDERR_FILENO);
    m_strPath = m_dir.file("stderr");
    int iFd = open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(iFd, STDERR_FILENO);
    // Descriptor 2 now refers to the same open file, so the extra descriptor can go without ending
    // the redirection.
    close(iFd);
  }
  // Covers the paths that never reach Take, such as an ASSERT that leaves the test early; after
  // Take it has nothing left to do.
  ~StderrCapture() { Restore(); }
  // Ends the capture as well as returning the text: later output goes to the real standard error
  // again. Restoring first flushes the stream, so the file is complete when it is read.
  std::string Take() {
    Restore();
    return test::ReadFile(m_strPath);
  }

 private:
  void Restore() {
    // Take and the destructor both come here; the -1 set below turns the second call into a no-op,
    // so a descriptor number reused in the meantime is not closed by mistake.
    if (m_iSaved < 0) return;
    fflush(stderr);
    dup2(m_iSaved, STDERR_FILENO);
    close(m_iSaved);
    m_iSaved = -1;
  }
  test::TempDir m_dir;
  std::string m_strPath;
  int m_iSaved = -1;
};

// An argument vector built from literals (the applets take char**).
struct Argv {
  explicit Argv(std::vector<std::string> astr) : m_astr(std::move(astr)) {
    // The pointers lead into the strings held by m_astr, so that vector must not change after
    // construction, and an Argv must outlive every use of its argv(). A copied Argv would still
    // point into the original.
    for (std::string& str : m_astr) m_apsz.push_back(str.data());
    // C programs expect argv[argc] to be null. argc() counts the strings only, so this entry is
    // not included in it.
    m_apsz.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(m_astr.size()); }
  char** argv() { return m_apsz.data(); }
  std::vector<std::string> m_astr;
  std::vector<char*> m_apsz;
};

constexpr const char* kUsage = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

// The prefix picks the base, so "010" is 8. A negative number whose magnitude fits 32 bits wraps:
// -1 gives 0xffffffff and -4294967295 gives 2^32 - 4294967295 = 1. A larger magnitude gives
// 0xffffffff with either sign. "--5" and "- 5" give 0, because digits must follow the single sign
// directly.
TEST(FlashcpArgs, NumbersOperandsAndOverrides) {
  struct Case {
    const char* pszName;
    std::vector<std::string> astrArgs;
    uint32_t ulFileOffset, ulLength, ulFlashOffset;
    const char* pszSource;
    const char* pszDevice;
  };
  // clang-format off
  const std::vector<Case> aCases = {
      {"decimal, hex, octal", {"-g", "4096", "-l", "0x20", "-o", "010", "img", "/dev/mtd0"}, 4096, 0x20, 8, "img",
       "/dev/mtd0"},
      {"absent options are 0", {"img", "dev"}, 0, 0, 0, "img", "dev"},
      {"value glued to the option", {"-g0x10", "-l5", "img", "dev"}, 0x10, 5, 0, "img", "dev"},
      {"later occurrence wins", {"-l", "1", "-l", "2", "img", "dev"}, 0, 2, 0, "img", "dev"},
      {"negative wraps to 32 bits", {"-o", "-1", "img", "dev"}, 0, 0, 0xffffffffu, "img", "dev"},
      {"beyond 32 bits saturates",
       {"-l", "0x100000000", "-g", "4294967296", "-o", "99999999999999999999999", "img", "dev"}, 0xffffffffu,
       0xffffffffu, 0xffffffffu, "img", "dev"},
      {"largest 32-bit values", {"-g", "0xffffffff", "-l", "037777777777", "-o", "-4294967295", "img", "dev"},
       0xffffffffu, 0xffffffffu, 1, "img", "dev"},
      {"negative beyond 32 bits saturates", {"-o", "-0x100000000", "img", "dev"}, 0, 0, 0xffffffffu, "img", "dev"},
      {"one sign only", {"-g", "--5", "-l", "- 5", "-o", " +7", "img", "dev"}, 0, 0, 7, "img", "dev"},
      {"missing operands are empty", {"-l", "3"}, 0, 3, 0, "", ""},
      {"options end at --", {"-g", "1", "--", "-img", "dev"}, 1, 0, 0, "-img", "dev"},
  };
  // clang-format on
  for (const Case& c : aCases) {
    // The program name takes index 0, since option parsing starts at index 1.
    std::vector<std::string> astr = {"flashcp"};
    astr.insert(astr.end(), c.astrArgs.begin(), c.astrArgs.end());
    Argv args(astr);
    FLASHCP_ARGS_S st;
    StderrCapture cap;
    // A failed parse ends the whole test here, as the fields compared below would mean nothing.
    ASSERT_EQ(FLASHCP_ParseArgs(args.argc(), args.argv(), &st), 0) << c.pszName;
    EXPECT_EQ(cap.Take(), "") << c.pszName;
    EXPECT_EQ(st.ulFileOffset, c.ulFileOffset) << c.pszName;
    EXPECT_EQ(st.ulLength, c.ulLength) << c.pszName;
    EXPECT_EQ(st.ulFlashOffset, c.ulFlashOffset) << c.pszName;
    EXPECT_STREQ(st.pszSource, c.pszSource) << c.pszName;
    EXPECT_STREQ(st.pszDevice, c.pszDevice) << c.pszName;
  }
}

TEST(FlashcpArgs, UsageForHelpUnknownAndMissingValue) {
  const std::vector<std::vector<std::string>> aCases = {
      {"flashcp", "-h", "img", "dev"},
      {"flashcp", "-v", "img", "dev"},  // named in the usage text, refused all the same
      {"flashcp", "-x", "img", "dev"},
      {"flashcp", "img", "dev", "-g"},  // the option still reaches getopt, without its value
  };
  for (const auto& astr : aCases) {
    Argv args(astr);
    FLASHCP_ARGS_S st;
    StderrCapture cap;
    // The label comes from the case's own list, not from args, which holds a copy the parser may
    // reorder. The last case is therefore labelled "img".
    EXPECT_EQ(FLASHCP_ParseArgs(args.argc(), args.argv(), &st), 1) << astr[1];
    EXPECT_EQ(cap.Take(), kUsage) << astr[1];
  }
  // Through the applet itself: status 1 and nothing on standard output.
  Argv args({"flashcp", "-h"});
  test::StdoutCapture out;
  StderrCapture err;
  EXPECT_EQ(flashcp_main(args.argc(), args.argv()), 1);
  EXPECT_EQ(err.Take(), kUsage);
  EXPECT_EQ(out.Take(), "");
}

// The count is the length divided by the block size, rounded up: 0x10001 bytes on 0x10000 blocks
// need a second block for the one byte left over.
TEST(FlashcpErase, CountCoversTheLengthInWholeBlocks) {
  struct Case {
    uint32_t ulEraseSize, ulLength, ulExpect;
  };
  // clang-format off
  const Case aCases[] = {
      {0x10000, 100 * 1024, 2},  // 100 KiB on 64 KiB blocks
      {0x10000, 0x10000, 1},
      {0x10000, 0x10001, 2},
      {0x20000, 1, 1},
      {0x20000, 0, 0},  // nothing to copy, nothing erased
  };
  // clang-format on
  for (const Case& c : aCases) {
    EXPECT_EQ(FLASHCP_EraseCount(c.ulEraseSize, c.ulLength), c.ulExpect) << c.ulEraseSize << " " << c.ulLength;
  }
}

// The percentage is cut, not rounded: 65535 x 100 / 65536 is 99.998 and shows as 99, so 100%
// appears only when the work is complete. Each text starts with a carriage return and has no
// newline, so the next one overwrites it on a terminal.
TEST(FlashcpProgress, LineTexts) {
  struct Case {
    int iKind;
    unsigned long ulCur, ulTotal;
    const char* pszExpect;
  };
  const Case aCases[] = {
      {0, 1, 2, "\rErasing block: 1/2 (50%) "},
      {1, 0, 20, "\rWriting kb: 0/20 (0%) "},
      {1, 8, 20, "\rWriting kb: 8/20 (40%) "},
      {2, 16, 20, "\rVerifying kb: 16/20 (80%) "},
      {7, 1, 3, "\rVerifying kb: 1/3 (33%) "},  // any other kind verifies
      {1, 3, 0, "\rWriting kb: 3/0 (300%) "},   // a total of 0 shows current x 100
      {1, 65535, 65536, "\rWriting kb: 65535/65536 (99%) "},
  };
  for (const Case& c : aCases) {
    char sz[128];
    FLASHCP_FormatProgress(sz, sizeof(sz), c.iKind, c.ulCur, c.ulTotal);
    EXPECT_STREQ(sz, c.pszExpect);
  }
}

// The block size is shown in KiB (0x20000 / 1024 = 128), the offset in hex without a prefix, and
// the percentage padded to two places. For the last case, 0xf0000000 x 100 kept in 32 bits would
// wrap to 0xc0000000 and show 0% instead of 93%.
TEST(EraseallProgress, LineTexts) {
  struct Case {
    uint32_t ulEraseSize, ulOffset, ulDevSize;
    const char* pszExpect;
  };
  const Case aCases[] = {
      {0x20000, 0, 0x100000, "\rErasing 128 Kibyte @ 0 -  0% complete."},
      {0x20000, 0x40000, 0x100000, "\rErasing 128 Kibyte @ 40000 - 25% complete."},
      {0x20000, 0x100000, 0x100000, "\rErasing 128 Kibyte @ 100000 - 100% complete."},
      // offset x 100 needs more than 32 bits here
      {0x10000, 0xf0000000u, 0xffffffffu, "\rErasing 64 Kibyte @ f0000000 - 93% complete."},
  };
  for (const Case& c : aCases) {
    char sz[128];
    ERASEALL_FormatProgress(sz, sizeof(sz), c.ulEraseSize, c.ulOffset, c.ulDevSize);
    EXPECT_STREQ(sz, c.pszExpect);
  }
}

// Files that are no MTD device are refused with the applets' own lines.
TEST(FlashApplets, RefuseFilesThatAreNoMtdDevice) {
  test::TempDir dir;
  const std::string strImg = dir.file("img");
  const std::string strDev = dir.file("dev");
  // The source has to exist and open, or the first case would end with the "can't open" message
  // before the target is judged.
  test::WriteFile(strImg, std::string(1000, 'x'));
  test::WriteFile(strDev, std::string(1000, '\0'));
  struct Case {
    const char* pszName;
    std::vector<std::string> astrArgs;
    std::string strExpect;
  };
  const std::vector<Case> aCases = {
      {"flashcp into a file", {"flashcp", strImg, strDev}, "update: " + strDev + " is not a MTD flash device\n"},
      {"flashcp without source",
       {"flashcp", dir.file("none"), strDev},
       "update: can't open '" + dir.file("none") + "' (error No such file or directory)\n"},
      {"flashcp without operands", {"flashcp"}, "update: can't open '' (error No such file or directory)\n"},
      {"eraseall a file", {"flash_eraseall", strDev}, "update: " + strDev + ": not a char device\n"},
      {"eraseall without device", {"flash_eraseall"}, "update: can't open '' (error No such file or directory)\n"},
  };
  for (const Case& c : aCases) {
    Argv args(c.astrArgs);
    StderrCapture cap;
    // The first word selects the applet and is also passed on as its argv[0].
    int iRet = c.astrArgs[0] == "flashcp" ? flashcp_main(args.argc(), args.argv())
                                          : flash_eraseall_main(args.argc(), args.argv());
    EXPECT_EQ(iRet, 1) << c.pszName;
    EXPECT_EQ(cap.Take(), c.strExpect) << c.pszName;
  }
  // The refused target is left as it was.
  EXPECT_EQ(test::ReadFile(strDev), std::string(1000, '\0'));
}

TEST(AppletIo, ReadsWritesAndTheirMessages) {
  test::TempDir dir;
  const std::string strFile = dir.file("f");
  test::WriteFile(strFile, "0123456789");
  // One descriptor serves all the steps up to its close, so each read, seek and write starts where
  // the previous one left the file position.
  int iFd = APPLET_Open(strFile.c_str(), O_RDWR);
  ASSERT_GE(iFd, 0);
  char sz[32] = {};
  {
    StderrCapture cap;
    EXPECT_EQ(APPLET_ReadExact(iFd, sz, 0), 0);  // size 0 does nothing
    EXPECT_EQ(APPLET_ReadExact(iFd, sz, 4), 0);
    EXPECT_EQ(std::string(sz, 4), "0123");
    // Four of the ten bytes are already consumed, so a request for 32 returns the remaining 6.
    // Reaching the end is a short count here, not an error.
    EXPECT_EQ(APPLET_ReadFull(iFd, sz, sizeof(sz)), 6);  // up to the end of the file
    EXPECT_EQ(APPLET_ReadFull(iFd, sz, sizeof(sz)), 0);
    EXPECT_EQ(cap.Take(), "");
  }
  {
    StderrCapture cap;
    ASSERT_EQ(APPLET_Seek(iFd, 8, SEEK_SET), 8);
    // Only two bytes remain from offset 8, so an exact read of three fails. No system call failed,
    // hence a message without an error text.
    EXPECT_EQ(APPLET_ReadExact(iFd, sz, 3), -1);
    EXPECT_EQ(cap.Take(), "update: short read\n");
  }
  // The returned position equals the file size and leaves the descriptor at the end, so the write
  // below appends and the file grows to 12 bytes.
  EXPECT_EQ(APPLET_Seek(iFd, 0, SEEK_END), 10);
  EXPECT_EQ(APPLET_WriteFull(iFd, "ab", 2), 2);
  close(iFd);
  EXPECT_EQ(test::ReadFile(strFile), "0123456789ab");

  // A pipe cannot seek, which gives a dependable failure without any device.
  int aiPipe[2];
  ASSERT_EQ(pipe(aiPipe), 0);
  {
    StderrCapture cap;
    EXPECT_EQ(APPLET_Seek(aiPipe[0], 5, SEEK_SET), -1);
    // Only the SEEK_SET message names the offset; the relative seek fails with the shorter text.
    EXPECT_EQ(APPLET_Seek(aiPipe[0], 5, SEEK_CUR), -1);
    // The pipe does not know this request, so the call fails and the message repeats the request
    // number in hex.
    EXPECT_EQ(APPLET_Ioctl(aiPipe[0], 0x80204d01, sz), -1);
    EXPECT_EQ(cap.Take(),
              "update: lseek(5) (error Illegal seek)\n"
              "update: lseek (error Illegal seek)\n"
              "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n");
  }
  close(aiPipe[0]);
  close(aiPipe[1]);
  {
    // One capture spans the allocations and the failed open, so the exact comparison at the end
    // also proves that the allocations printed nothing.
    StderrCapture cap;
    EXPECT_TRUE(APPLET_Malloc(8192) != nullptr);
    (void)APPLET_Malloc(0);  // may be empty, and is no failure
    // The directory "missing" is never created, so the open fails on the path itself.
    EXPECT_EQ(APPLET_Open(dir.file("missing/x").c_str(), O_RDONLY), -1);
    EXPECT_EQ(cap.Take(), "update: can't open '" + dir.file("missing/x") + "' (error No such file or directory)\n");
  }
}

}  // namespace
