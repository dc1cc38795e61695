// SPDX-License-Identifier: Apache-2.0
// The packaging tool: packages it writes read back through the device's own
// reader, extraction, checksum and validity check; bad input is refused with
// a message and leaves nothing under the output name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "build_config.h"
#include "package/crc.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/version.h"
#include "platform/log.h"
#include "test_support.h"

namespace {

#ifdef MKPACKAGE_BINARY
// Runs the packaging tool as a separate process and judges it by exit status, printed text and the
// files it leaves. The fixture creates three input images, BuildArgs() turns them into a standard
// command line and RunTool() executes it. Packages are then read back with the device's own
// functions or passed on to the tool's other commands. Throughout, status 0 means success, 1 a
// negative verdict on a package and 2 a request that could not be carried out.
constexpr const char* kTool = MKPACKAGE_BINARY;
#else
// Lets the tests compile without the tool. SetUp checks for null and skips, which matters because
// RunTool() builds a string from this pointer.
constexpr const char* kTool = nullptr;
#endif

struct RUN_S {
  // Exit code of the tool, or -1 if it could not be started or did not exit normally, for example
  // when ended by a signal.
  int iStatus;
  std::string strOut;  // standard output and error together
};

// Runs the tool with `vArgs`, without a shell.
RUN_S RunTool(const test::TempDir& dir, const std::vector<std::string>& vArgs) {
  std::vector<char*> vArgv;
  std::string strTool = kTool;
  vArgv.push_back(strTool.data());
  // posix_spawn wants pointers to non-const characters, so the arguments are copied. The pointers
  // refer into vCopy and strTool, which must neither change nor go away before the spawn call.
  std::vector<std::string> vCopy = vArgs;
  for (auto& str : vCopy) vArgv.push_back(str.data());
  // The argument array must end with a null pointer.
  vArgv.push_back(nullptr);
  // Output goes to a file and not to a pipe, so the tool cannot stall on a full pipe while the
  // parent waits for it.
  const std::string strOutFile = dir.file("tool-output");
  posix_spawn_file_actions_t stActions;
  posix_spawn_file_actions_init(&stActions);
  posix_spawn_file_actions_addopen(&stActions, 1, strOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: descriptor 1 must already point at the file
  // when it is duplicated onto 2.
  posix_spawn_file_actions_adddup2(&stActions, 1, 2);
  pid_t pid = -1;
  int iErr = posix_spawn(&pid, kTool, &stActions, nullptr, vArgv.data(), environ);
  posix_spawn_file_actions_destroy(&stActions);
  RUN_S stRun{-1, ""};
  if (iErr != 0) return stRun;
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  stRun.iStatus = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
  stRun.strOut = test::ReadFile(strOutFile);
  // Removed so that Leftovers() reports what the tool left behind and not this helper's own file.
  std::filesystem::remove(strOutFile);
  return stRun;
}

class MkPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so RunTool() is not reached with a
    // null path.
    if (kTool == nullptr) GTEST_SKIP() << "the packaging tool is not part of this build";
    m_strKernel = Bytes(300000, 1);  // larger than one copy chunk
    m_strProgram = Bytes(5000, 2);
    m_strTool = "#!/bin/sh\n";
    test::WriteFile(m_dir.file("uImage.bin"), m_strKernel);
    test::WriteFile(m_dir.file("Program.img"), m_strProgram);
    test::WriteFile(m_dir.file("Update.bin"), m_strTool);
  }
  void TearDown() override { upd::CloseLog(); }

  static std::string Bytes(size_t n, unsigned uSeed) {
    std::string str(n, '\0');
    // Reproducible bytes that differ by seed. The product alone would repeat every 256 bytes;
    // mixing in i >> 7 changes the pattern from block to block, so data copied from a nearby wrong
    // offset is noticed. With seed 1 the first two bytes are 17 and 148.
    for (size_t i = 0; i < n; ++i) str[i] = static_cast<char>((i * 131 + size_t{uSeed} * 17) ^ (i >> 7));
    return str;
  }
  // clang-format off
  std::vector<std::string> BuildArgs(const std::string& strOut) {
    // The positions are given as 0, 6, 1 on purpose, so that payload order and position order
    // differ. Flash offsets appear in both hexadecimal and decimal to cover both notations.
    return {"build", "-o", strOut, "--inner", "INNER-2", "--pub", "A0102", "--field1", "f1", "--board", "NVR-1",
            "--board", "NVR-9", "--image", "0:0x100000:" + m_dir.file("uImage.bin"), "--image",
            "6:0:" + m_dir.file("Update.bin"), "--image", "1:10485760:" + m_dir.file("Program.img")};
  }
  // clang-format on
  // Names in the folder other than the inputs: the tool leaves nothing else.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> v;
    // The iteration order is unspecified, so callers compare against at most one name or check the
    // size.
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) {
      std::string strName = e.path().filename().string();
      if (strName != "uImage.bin" && strName != "Program.img" && strName != "Update.bin") v.push_back(strName);
    }
    return v;
  }
  test::TempDir m_dir;
  std::string m_strKernel, m_strProgram, m_strTool;
};

TEST_F(MkPackageTest, PackageReadsBackThroughTheDeviceCode) {
  const std::string strPkg = m_dir.file("Program.bin");
  RUN_S stRun = RunTool(m_dir, BuildArgs(strPkg));
  ASSERT_EQ(stRun.iStatus, 0) << stRun.strOut;
  // The output is the one new name, so no temporary file remains after a successful build.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"Program.bin"});

  PACKAGE_TABLE_S stTable;
  {
    test::StdoutCapture cap;
    ASSERT_EQ(UPDATE_GetFileStruct(strPkg.c_str(), &stTable), 0);
    // The count is the highest used position plus one, 6 + 1 = 7, although only three images were
    // given.
    EXPECT_EQ(cap.Take(), "sub image count 7\n");
  }
  struct CASE_S {
    uint32_t ulPos;
    const char* pszName;
    uint32_t ulFlash;
    const std::string* pstrData;
  };
  const CASE_S astCases[] = {{0, "uImage.bin", 0x100000, &m_strKernel},
                             {1, "Program.img", 10485760, &m_strProgram},
                             {6, "Update.bin", 0, &m_strTool}};
  for (const CASE_S& c : astCases) {
    const PACKAGE_FILE_S& st = upd::GetSubImage(stTable, c.ulPos);
    EXPECT_STREQ(st.FileName, c.pszName);
    EXPECT_EQ(st.FileLength, c.pstrData->size()) << c.pszName;
    EXPECT_EQ(st.FlashOffset, c.ulFlash) << c.pszName;
    // The first 4096 bytes are the head area, so a payload may not start below that.
    EXPECT_GE(st.FileOffset, 4096u) << c.pszName;
    const std::string strOut = m_dir.file("extracted");
    ASSERT_EQ(UPDATE_UnpackFile(strPkg.c_str(), st.FileOffset, st.FileLength, strOut.c_str()), 0);
    EXPECT_EQ(test::ReadFile(strOut), *c.pstrData) << c.pszName;
    // Removed so the next round cannot pass on data extracted in this one.
    std::filesystem::remove(strOut);
  }
  // Payloads follow each other in command-line order from offset 4096.
  EXPECT_EQ(upd::GetSubImage(stTable, 0).FileOffset, 4096u);
  // Position 6 was second on the command line, so it follows the kernel: 4096 + 300000 = 304096.
  EXPECT_EQ(upd::GetSubImage(stTable, 6).FileOffset, 4096u + m_strKernel.size());
  // The script image is 10 bytes long, which puts position 1 at 304106.
  EXPECT_EQ(upd::GetSubImage(stTable, 1).FileOffset, 4096u + m_strKernel.size() + m_strTool.size());
  // Positions 2 to 5 are gaps inside the count of 7, and 7 is just past it; both kinds must read
  // as absent.
  for (uint32_t ulPos : {2u, 3u, 4u, 5u, 7u}) EXPECT_FALSE(upd::HasSubImage(stTable, ulPos)) << ulPos;

  // The head text and board list as the fetch step reads them, then the
  // validity check and the checksum check.
  const std::string strFile = test::ReadFile(strPkg);
  std::string strHead = strFile.substr(0, 256);
  // The board list takes the 1792 bytes after the 256 bytes of head text, which together make up
  // the first 2048 bytes.
  std::string strList = strFile.substr(256, 1792);
  // The installed version A0101 differs from the package's A0102, and the board asked for below is
  // the second in the list, so finding it means looking beyond the first name.
  test::WriteFile(m_dir.file("version"), "PUB:A0101\nINN:OLD\n");
  uint32_t ulCrc = 0;
  test::StdoutCapture cap;
  EXPECT_EQ(
      UPDATE_CheckUpdateValidWith(m_dir.file("version").c_str(), "NVR-9", 0, strHead.data(), strList.data(), &ulCrc),
      0);
  // ulCrc was filled in by the validity check, so the two calls cannot be swapped.
  EXPECT_EQ(UPDATE_CheckFileCrc(ulCrc, strPkg.c_str()), 0);
  EXPECT_STREQ(upd::GetImagePubVersion(), "A0102");
  // c_str() stops at the first zero byte, which shows that the text is terminated in place: inner
  // version, field1, public version and the checksum in decimal, joined by dollar signs.
  EXPECT_STREQ(strFile.c_str(), ("INNER-2$f1$A0102$" + std::to_string(ulCrc)).c_str());
}

TEST_F(MkPackageTest, InspectReportsTheChecksumVerdict) {
  const std::string strPkg = m_dir.file("Program.bin");
  ASSERT_EQ(RunTool(m_dir, BuildArgs(strPkg)).iStatus, 0);
  RUN_S stRun = RunTool(m_dir, {"inspect", strPkg});
  EXPECT_EQ(stRun.iStatus, 0) << stRun.strOut;
  for (const char* psz : {"InnerVersion: INNER-2", "PubVersion:   A0102", "  NVR-1\n", "  NVR-9\n", "uImage.bin",
                          "0x00100000", "(absent)", ": match\n"}) {
    // The tool's whole output is added to the message, as a missing fragment alone would not
    // explain much.
    EXPECT_NE(stRun.strOut.find(psz), std::string::npos) << psz << "\n" << stRun.strOut;
  }

  std::string strData = test::ReadFile(strPkg);
  // Offset 4000 is below 4096 and past the parts that are read, so the checksum does not cover it.
  strData[4000] ^= 0x7f;  // unread rest of the head area: still a match
  test::WriteFile(strPkg, strData);
  EXPECT_EQ(RunTool(m_dir, {"inspect", strPkg}).iStatus, 0);
  // The last byte of the file belongs to Program.img, the last payload written. The altered byte
  // at 4000 is still in place, so the new verdict comes from this change alone.
  strData[strData.size() - 1] ^= 0x01;  // a payload byte
  test::WriteFile(strPkg, strData);
  stRun = RunTool(m_dir, {"inspect", strPkg});
  EXPECT_EQ(stRun.iStatus, 1);
  EXPECT_NE(stRun.strOut.find("MISMATCH"), std::string::npos) << stRun.strOut;

  // A file that cannot be read gives 2, distinct from the 1 of a checksum that does not match.
  EXPECT_EQ(RunTool(m_dir, {"inspect", m_dir.file("missing.bin")}).iStatus, 2);
}

TEST_F(MkPackageTest, ChecksumFieldCanBeOverriddenOrLeftOut) {
  const std::string strPkg = m_dir.file("test.bin");
  std::vector<std::string> vArgs = BuildArgs(strPkg);
  vArgs.push_back("--no-crc-sum");
  ASSERT_EQ(RunTool(m_dir, vArgs).iStatus, 0);
  std::string strHead = test::ReadFile(strPkg).substr(0, 256);
  // Without the checksum the text ends after the public version, with no trailing dollar sign.
  EXPECT_STREQ(strHead.c_str(), "INNER-2$f1$A0102");
  RUN_S stRun = RunTool(m_dir, {"inspect", strPkg});
  EXPECT_EQ(stRun.iStatus, 1);
  EXPECT_NE(stRun.strOut.find("missing (devices expect 0)"), std::string::npos) << stRun.strOut;

  // The last argument, --no-crc-sum, is replaced, and the option's value is then appended behind
  // it.
  vArgs.back() = "--crc-sum";
  // 4294967297 is 2^32 + 1. It must appear in the head text digit for digit and not wrapped to 1,
  // so packages with odd checksum fields can be made for tests.
  vArgs.push_back("4294967297");
  ASSERT_EQ(RunTool(m_dir, vArgs).iStatus, 0);
  EXPECT_STREQ(test::ReadFile(strPkg).c_str(), "INNER-2$f1$A0102$4294967297");
}

TEST_F(MkPackageTest, RefusalsLeaveNothingUnderTheOutputName) {
  const std::string strImg = m_dir.file("Update.bin");
  std::vector<std::string> vFifteen;
  for (int i = 0; i < 15; ++i) {
    vFifteen.push_back("--image");
    // Positions run from 0 to 14, so the last one is out of range as well. The expected message is
    // about the number of images, which means the count is checked first.
    vFifteen.push_back(std::to_string(i) + ":0:" + strImg);
  }
  std::vector<std::string> vBoards65;
  for (int i = 0; i < 64; ++i) {  // and the base's one
    vBoards65.push_back("--board");
    vBoards65.push_back("B" + std::to_string(i));
  }
  struct CASE_S {
    const char* pszName;
    // These follow the base arguments, so an option that is repeated here, such as --pub, has to
    // win over the base's value for the case to work.
    std::vector<std::string> vExtra;  // appended to a valid base
    const char* pszMessage;
  };
  // The head text length is 128 + 32 + 90 for the fields, 3 dollar signs and 10 digits, the
  // longest a 32-bit checksum can be, which gives 263. 0x100000000 is 2^32, one more than fits in
  // 32 bits. Using position 3 needs a count of at least 4, so 2 is refused.
  const CASE_S astCases[] = {
      {"image does not exist", {"--image", "2:0:" + m_dir.file("nothere.bin")}, "cannot read image"},
      {"more than 14 entries", vFifteen, "15 images given"},
      {"position beyond the head area", {"--image", "14:0:" + strImg}, "position 14"},
      {"position twice", {"--image", "0:0:" + strImg, "--image", "0:0:" + strImg}, "given twice"},
      {"bad image syntax", {"--image", "0:" + strImg}, "POS:FLASHOFF:FILE"},
      {"flash offset over 32 bits", {"--image", "0:0x100000000:" + strImg}, "32-bit"},
      {"head text over 255 characters",
       {"--inner", std::string(128, 'i'), "--field1", std::string(32, 'f'), "--pub", "A0102" + std::string(85, 'x'),
        "--image", "0:0:" + strImg},
       "the head text would be 263 characters"},
      {"dollar inside a field", {"--pub", "A01$02"}, "contains \"$\""},
      {"board name over the list's size", {"--board", std::string(1792, 'b')}, "compatible board list"},
      {"more than 64 boards", vBoards65, "65 board names"},
      {"count below the positions used", {"--image", "3:0:" + strImg, "--count", "2"}, "--count 2"},
      {"count beyond the head area", {"--count", "15"}, "--count 15"},
  };
  const std::string strOut = m_dir.file("out.bin");
  for (const CASE_S& c : astCases) {
    std::vector<std::string> vArgs = {"build", "-o", strOut, "--inner", "I", "--pub", "A0102", "--board", "NVR"};
    vArgs.insert(vArgs.end(), c.vExtra.begin(), c.vExtra.end());
    RUN_S stRun = RunTool(m_dir, vArgs);
    EXPECT_EQ(stRun.iStatus, 2) << c.pszName << "\n" << stRun.strOut;
    EXPECT_NE(stRun.strOut.find("mkpackage: "), std::string::npos) << c.pszName;
    EXPECT_NE(stRun.strOut.find(c.pszMessage), std::string::npos) << c.pszName << "\n" << stRun.strOut;
    // Checked after each case, so a stray output or temporary file is traced to the case that left
    // it.
    EXPECT_TRUE(Leftovers().empty()) << c.pszName;
  }

  // An output that cannot be written, and an existing package that a failed
  // build must leave as it was.
  RUN_S stRun = RunTool(m_dir, {"build", "-o", m_dir.file("no/such/dir/P.bin"), "--inner", "I", "--pub", "A0102",
                                "--board", "NVR", "--image", "0:0:" + strImg});
  EXPECT_EQ(stRun.iStatus, 2);
  EXPECT_NE(stRun.strOut.find("cannot write"), std::string::npos) << stRun.strOut;
  // The existing file stands in for an earlier good package; the build fails on its missing image
  // and must not have touched it by then.
  test::WriteFile(strOut, "old package");
  EXPECT_EQ(RunTool(m_dir, {"build", "-o", strOut, "--inner", "I", "--pub", "A0102", "--board", "NVR", "--image",
                            "0:0:" + m_dir.file("nothere.bin")})
                .iStatus,
            2);
  EXPECT_EQ(test::ReadFile(strOut), "old package");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{"out.bin"});
  // A directory in the way of the rename: the temporary file is removed.
  std::filesystem::create_directory(m_dir.file("dir.bin"));
  EXPECT_EQ(RunTool(m_dir, {"build", "-o", m_dir.file("dir.bin"), "--inner", "I", "--pub", "A0102", "--board", "NVR",
                            "--image", "0:0:" + strImg})
                .iStatus,
            2);
  // The two names are out.bin and dir.bin. Their order is not fixed, so the size is compared; a
  // leftover temporary file would make it 3.
  EXPECT_EQ(Leftovers().size(), 2u);
}

// Writes a new Ed25519 key pair as NAME.pem and NAME.pub.pem; its key id.
std::string WriteKeyPair(const test::TempDir& dir, const std::string& strName) {
  EVP_PKEY* pKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EXPECT_NE(pKey, nullptr);
  // EXPECT does not stop the function, so a failed key generation has to return before the key is
  // used.
  if (pKey == nullptr) return "";
  FILE* pPriv = fopen(dir.file(strName + ".pem").c_str(), "w");
  FILE* pPub = fopen(dir.file(strName + ".pub.pem").c_str(), "w");
  EXPECT_TRUE(pPriv != nullptr && pPub != nullptr);
  // Passing no cipher writes the private key unencrypted, so the tool can load it without asking
  // for a passphrase.
  EXPECT_EQ(PEM_write_PrivateKey(pPriv, pKey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(PEM_write_PUBKEY(pPub, pKey), 1);
  // Closing flushes the PEM text to disk, which must happen before the tool opens the files.
  fclose(pPriv);
  fclose(pPub);
  unsigned char aucRaw[upd::kSigPublicKeySize];
  unsigned char aucId[upd::kSigKeyIdSize] = {};
  // Holds the buffer size on entry and the number of bytes written afterwards.
  size_t ulLen = sizeof(aucRaw);
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(pKey, aucRaw, &ulLen), 1);
  EXPECT_EQ(upd::SigKeyId(aucRaw, aucId), 0);
  EVP_PKEY_free(pKey);
  // The id is computed with the device's own function and returned in hex, so it can be compared
  // with what the tool prints.
  return upd::SigKeyIdHex(aucId);
}

TEST_F(MkPackageTest, SignVerifyInspectRoundTrip) {
  const std::string strPkg = m_dir.file("Program.bin"), strSigned = m_dir.file("signed.bin");
  ASSERT_EQ(RunTool(m_dir, BuildArgs(strPkg)).iStatus, 0);
  const std::string strIdA = WriteKeyPair(m_dir, "a"), strIdB = WriteKeyPair(m_dir, "b");
  // Key c signs nothing at first and so serves as the unknown key; it signs the package again
  // further down.
  WriteKeyPair(m_dir, "c");
  const std::string strA = m_dir.file("a.pem"), strB = m_dir.file("b.pem");
  const std::string strPubA = m_dir.file("a.pub.pem"), strPubB = m_dir.file("b.pub.pem"),
                    strPubC = m_dir.file("c.pub.pem");
  RUN_S stRun = RunTool(m_dir, {"sign", strPkg, strSigned, "--key", strA, "--key", strB});
  ASSERT_EQ(stRun.iStatus, 0) << stRun.strOut;
  const std::string strBody = test::ReadFile(strPkg), strFile = test::ReadFile(strSigned);
  // Each signature entry adds 72 bytes and the block another 16, so two signatures add 160.
  ASSERT_EQ(strFile.size(), strBody.size() + size_t{2} * 72 + 16);
  EXPECT_EQ(strFile.substr(0, strBody.size()), strBody);  // the unsigned package, byte for byte

  stRun = RunTool(m_dir, {"inspect", strSigned});
  EXPECT_EQ(stRun.iStatus, 0) << stRun.strOut;
  for (const char* psz : {"signature block: 2 entries", "entry 0: key id ", "entry 1: key id ", ": match\n"}) {
    EXPECT_NE(stRun.strOut.find(psz), std::string::npos) << psz << "\n" << stRun.strOut;
  }
  EXPECT_NE(RunTool(m_dir, {"inspect", strPkg}).strOut.find("signature block: none"), std::string::npos);

  struct CASE_S {
    std::vector<std::string> vArgs;
    int iStatus;
    std::string strOut;
  };
  // One matching key is enough: with c and b given, c is passed over and b is named as the
  // verifier. A package that fails verification gives 1, while a wrong kind of key, a missing
  // option or an input that is no package gives 2. The text is looked for inside the output, so a
  // fragment will do.
  const CASE_S astCases[] = {
      {{"verify", strSigned, "--pub", strPubA}, 0, "signature verified by key id " + strIdA + " (" + strPubA + ")\n"},
      {{"verify", strSigned, "--pub", strPubC, "--pub", strPubB},
       0,
       "signature verified by key id " + strIdB + " (" + strPubB + ")\n"},
      {{"verify", strSigned, "--pub", strPubC}, 1, "signed only by unknown key ids"},
      {{"verify", strPkg, "--pub", strPubA}, 1, "package has no signature block"},
      {{"verify", strSigned, "--pub", strA}, 2, "is not a PEM file with an Ed25519 public key"},
      {{"verify", strSigned}, 2, "1 to 4 --pub keys"},
      {{"sign", strPkg, m_dir.file("x.bin"), "--key", strPubA}, 2, "private key"},
      {{"sign", m_dir.file("uImage.bin"), m_dir.file("x.bin"), "--key", strA}, 2, "not a valid package"},
      {{"sign", strPkg, m_dir.file("x.bin")}, 2, "1 to 4 signatures"},
  };
  for (const CASE_S& c : astCases) {
    stRun = RunTool(m_dir, c.vArgs);
    EXPECT_EQ(stRun.iStatus, c.iStatus) << c.vArgs[0] << " " << stRun.strOut;
    EXPECT_NE(stRun.strOut.find(c.strOut), std::string::npos) << c.strOut << "\n" << stRun.strOut;
  }
  // The failing sign cases above name x.bin as their output, and none of them may have created it.
  EXPECT_FALSE(std::filesystem::exists(m_dir.file("x.bin")));

  // Signing a signed package replaces its block.
  const std::string strResigned = m_dir.file("resigned.bin");
  ASSERT_EQ(RunTool(m_dir, {"sign", strSigned, strResigned, "--key", m_dir.file("c.pem")}).iStatus, 0);
  // One entry of 72 bytes plus 16 follows the unsigned body. Had the old block been kept, the file
  // would be larger and key a would still verify below.
  EXPECT_EQ(test::ReadFile(strResigned).size(), strBody.size() + 72 + 16);
  EXPECT_EQ(RunTool(m_dir, {"verify", strResigned, "--pub", strPubC}).iStatus, 0);
  EXPECT_EQ(RunTool(m_dir, {"verify", strResigned, "--pub", strPubA}).iStatus, 1);
  // A tampered payload byte: refused, and the checksum no longer holds either.
  std::string strBad = strFile;
  // Offset 4100 is the fifth byte of the first payload, so both the signature and the checksum
  // cover it, unlike offset 4000 in the inspect test.
  strBad[4100] ^= 1;
  test::WriteFile(strSigned, strBad);
  stRun = RunTool(m_dir, {"verify", strSigned, "--pub", strPubA});
  EXPECT_EQ(stRun.iStatus, 1);
  EXPECT_NE(stRun.strOut.find("signature does not match"), std::string::npos) << stRun.strOut;
  EXPECT_EQ(RunTool(m_dir, {"inspect", strSigned}).iStatus, 1);
}

TEST_F(MkPackageTest, MessageAndAttach) {
  const std::string strPkg = m_dir.file("Program.bin"), strOut = m_dir.file("attached.bin");
  ASSERT_EQ(RunTool(m_dir, BuildArgs(strPkg)).iStatus, 0);
  WriteKeyPair(m_dir, "a");
  ASSERT_EQ(RunTool(m_dir, {"message", strPkg, m_dir.file("msg.bin")}).iStatus, 0);
  const std::string strMsg = test::ReadFile(m_dir.file("msg.bin"));
  // The text to be signed has a fixed size of 72 bytes whatever the package size, which makes it
  // easy to hand to a separate signer.
  ASSERT_EQ(strMsg.size(), 72u);
  EXPECT_EQ(strMsg.substr(0, 8), "UPDSIG01");
  // The signer outside the tool.
  FILE* pFile = fopen(m_dir.file("a.pem").c_str(), "r");
  EVP_PKEY* pKey = PEM_read_PrivateKey(pFile, nullptr, nullptr, nullptr);
  fclose(pFile);
  EVP_MD_CTX* pCtx = EVP_MD_CTX_new();
  unsigned char aucSig[64];
  size_t ulSig = sizeof(aucSig);
  // Ed25519 does its own hashing, so no digest may be named here, and the data must be signed in a
  // single call.
  ASSERT_EQ(EVP_DigestSignInit(pCtx, nullptr, nullptr, nullptr, pKey), 1);
  ASSERT_EQ(EVP_DigestSign(pCtx, aucSig, &ulSig, reinterpret_cast<const unsigned char*>(strMsg.data()), 72), 1);
  EVP_MD_CTX_free(pCtx);
  EVP_PKEY_free(pKey);
  // The length is passed explicitly because a signature may contain zero bytes, which would
  // otherwise end the string early.
  test::WriteFile(m_dir.file("sig.bin"), std::string(reinterpret_cast<char*>(aucSig), ulSig));
  // --signature takes two values, the public key and then the raw signature file.
  RUN_S stRun =
      RunTool(m_dir, {"attach", strPkg, strOut, "--signature", m_dir.file("a.pub.pem"), m_dir.file("sig.bin")});
  ASSERT_EQ(stRun.iStatus, 0) << stRun.strOut;
  EXPECT_EQ(RunTool(m_dir, {"verify", strOut, "--pub", m_dir.file("a.pub.pem")}).iStatus, 0);
  EXPECT_EQ(RunTool(m_dir, {"inspect", strOut}).iStatus, 0);
  // The message of a signed package is that of its unsigned package.
  ASSERT_EQ(RunTool(m_dir, {"message", strOut, m_dir.file("msg2.bin")}).iStatus, 0);
  // Equal messages mean that an existing signature block does not enter into what is signed, so a
  // package can be signed again without stripping it first.
  EXPECT_EQ(test::ReadFile(m_dir.file("msg2.bin")), strMsg);
  // A signature file of the wrong size is refused.
  test::WriteFile(m_dir.file("short.bin"), std::string(63, 'x'));
  stRun = RunTool(
      m_dir, {"attach", strPkg, m_dir.file("y.bin"), "--signature", m_dir.file("a.pub.pem"), m_dir.file("short.bin")});
  EXPECT_EQ(stRun.iStatus, 2);
  EXPECT_NE(stRun.strOut.find("not a 64-byte Ed25519 signature"), std::string::npos) << stRun.strOut;
}

TEST_F(MkPackageTest, HelpAndUsage) {
  RUN_S stRun = RunTool(m_dir, {"--help"});
  EXPECT_EQ(stRun.iStatus, 0);
  EXPECT_NE(stRun.strOut.find("mkpackage build -o OUT"), std::string::npos);
  stRun = RunTool(m_dir, {"--version"});
  EXPECT_EQ(stRun.iStatus, 0);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(stRun.strOut.rfind("mkpackage ", 0), 0u) << stRun.strOut;
  EXPECT_NE(stRun.strOut.find(std::string("(update ") + UPDATE_VERSION_TEXT + ")\n"), std::string::npos)
      << stRun.strOut;
  // No command and an unknown command are both usage errors with status 2, unlike an explicit
  // request for help.
  EXPECT_EQ(RunTool(m_dir, {}).iStatus, 2);
  EXPECT_EQ(RunTool(m_dir, {"frobnicate"}).iStatus, 2);
  EXPECT_EQ(RunTool(m_dir, {"build", "--inner", "I", "--pub", "A0102", "--board", "N"}).iStatus, 2);  // no -o
}

}  // namespace
