// SPDX-License-Identifier: Apache-2.0
// The cloud download with real libcurl against Python's HTTP server on
// loopback, writing into a temporary directory. The recorder-level cases
// (HTTPS, stalls, redirects) are system tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fetch/http.h"
#include "test_support.h"

namespace {

// Each test runs UPDATE_HttpLoadFileWith in a temporary directory and compares its return code and
// standard output with what it leaves in the package file, the progress record and the status
// structure. Progress values come back through a plain function pointer that carries no context,
// so they gather in this global list. The fixture empties the list before each test and hands the
// download its paths, its removal command and the recorder. Tests that need a live port start a
// Python server first and check that its port is not 0.
std::vector<uint32_t> g_aulPublished;
void RecordPublish(uint32_t ulValue) { g_aulPublished.push_back(ulValue); }

// "/usr/bin/python3 -m http.server" serving a directory on a free loopback port.
class LoopbackServer {
 public:
  // The server's first output line serves as the ready signal, since http.server is already
  // listening when it prints it. Port 0 lets the kernel choose a free port, and -u keeps Python
  // from holding the line back in its pipe buffer, which would leave the read below waiting. If a
  // step fails, the port stays 0.
  explicit LoopbackServer(const std::string& strDir) {
    int aiPipe[2];
    if (pipe(aiPipe) != 0) return;
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    posix_spawn_file_actions_adddup2(&stActions, aiPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&stActions, aiPipe[0]);
    // http.server logs its requests on stderr, so this keeps them out of the test output.
    posix_spawn_file_actions_addopen(&stActions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* apszArgv[] = {"/usr/bin/python3", "-u",        "-m",          "http.server",  "0",
                              "--bind",           "127.0.0.1", "--directory", strDir.c_str(), nullptr};
    if (posix_spawn(&m_pid, "/usr/bin/python3", &stActions, nullptr, const_cast<char**>(apszArgv), environ) != 0) {
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&stActions);
    // The parent must drop its copy of the write end, or a child that dies early would never give
    // fgets an end of file.
    close(aiPipe[1]);
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    FILE* pOut = fdopen(aiPipe[0], "r");
    char szLine[256] = {};
    if (pOut != nullptr && fgets(szLine, sizeof(szLine), pOut) != nullptr) {
      sscanf(szLine, "Serving HTTP on 127.0.0.1 port %d", &m_iPort);
    }
    if (pOut != nullptr) fclose(pOut);
  }
  ~LoopbackServer() {
    // The guard matters because kill with -1 would signal every process this user may signal.
    // Waiting for the child also ensures its port is closed when the destructor returns, which the
    // refused-connection test relies on.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::string Url(const std::string& strPath) const { return "http://127.0.0.1:" + std::to_string(m_iPort) + strPath; }
  int Port() const { return m_iPort; }

 private:
  pid_t m_pid = -1;
  int m_iPort = 0;
};

class HttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aulPublished.clear();
    std::filesystem::create_directory(m_dir.path() / "srv");
    m_strPackage = m_dir.file("Program.bin");
    m_strStat = m_dir.file("download_stat.log");
    m_strRemove = "rm -rf " + m_strPackage + " " + m_strStat;
    // The environment holds pointers into the two strings, so they must be built first and stay
    // unchanged while a test runs.
    m_stEnv = {m_strStat.c_str(), m_strRemove.c_str(), RecordPublish};
  }
  static bool Exists(const std::string& strPath) { return access(strPath.c_str(), F_OK) == 0; }

  test::TempDir m_dir;
  std::string m_strPackage;
  std::string m_strStat;
  std::string m_strRemove;
  DOWNLOAD_ENV_S m_stEnv{};
  DOWNLOAD_STAT_S m_stStat{};
};

TEST_F(HttpDownloadTest, DownloadsThePackageAndKeepsTheLastProgressRecord) {
  std::string strData(200 * 1024 + 7, '\0');
  // The pattern shifts by one every 977 bytes, so it does not simply repeat every 256 bytes and a
  // lost or misplaced block shows up in the comparison.
  for (size_t i = 0; i < strData.size(); ++i) strData[i] = static_cast<char>(i * 131 + i / 977);
  test::WriteFile(m_dir.file("srv/Program.bin"), strData);
  LoopbackServer server(m_dir.file("srv"));
  ASSERT_NE(server.Port(), 0);
  std::string strUrl = server.Url("/Program.bin");

  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_HttpLoadFileWith(strUrl.c_str(), m_strPackage.c_str(), &m_stStat, &m_stEnv), 0);
  // HTTP/1.0 with a length: no message at all.
  EXPECT_EQ(cap.Take(), "");
  EXPECT_EQ(test::ReadFile(m_strPackage), strData);
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:0,DownladRate:100");
  EXPECT_STREQ(m_stStat.szUrl, strUrl.c_str());
  EXPECT_STREQ(m_stStat.szLocalFile, m_strPackage.c_str());
  EXPECT_EQ(m_stStat.ulStat, DOWNLOAD_STAT_DOING);
  EXPECT_EQ(m_stStat.dTotalLen, static_cast<double>(strData.size()));
  // Every progress record was followed by a publication of 0.
  ASSERT_FALSE(g_aulPublished.empty());
  // The number of progress callbacks varies from run to run, so the expected list takes its length
  // from the actual one. An empty list would match too, hence the assertion before it.
  EXPECT_EQ(g_aulPublished, std::vector<uint32_t>(g_aulPublished.size(), 0));
}

TEST_F(HttpDownloadTest, APackageInPlaceIsNotRequested) {
  // Twelve bytes are enough here: a file that already exists is accepted whatever its size.
  test::WriteFile(m_strPackage, "already here");
  // No server: any request would fail.
  EXPECT_EQ(UPDATE_HttpLoadFileWith("http://127.0.0.1:1/Program.bin", m_strPackage.c_str(), &m_stStat, &m_stEnv), 0);
  EXPECT_EQ(test::ReadFile(m_strPackage), "already here");
  EXPECT_FALSE(Exists(m_strStat));
  EXPECT_EQ(m_stStat.szUrl[0], '\0');
  EXPECT_TRUE(g_aulPublished.empty());
}

TEST_F(HttpDownloadTest, ARefusedConnectionRemovesBothFiles) {
  int iPort = 0;
  {
    // This server runs only to learn a port number that is very likely unused once it has stopped.
    LoopbackServer server(m_dir.file("srv"));
    iPort = server.Port();
  }  // the port is closed again
  ASSERT_NE(iPort, 0);
  std::string strUrl = "http://127.0.0.1:" + std::to_string(iPort) + "/Program.bin";
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_HttpLoadFileWith(strUrl.c_str(), m_strPackage.c_str(), &m_stStat, &m_stEnv), 4);
  // 7 is libcurl's code for a failed connection, and the HTTP status stays 0 because no response
  // arrived.
  EXPECT_EQ(cap.Take(), "Http breakpoint transmission fails. err is 7/0\nFail to call curl_easy_perform, err:7");
  EXPECT_FALSE(Exists(m_strPackage));
  EXPECT_FALSE(Exists(m_strStat));
  EXPECT_EQ(m_stStat.ulStat, DOWNLOAD_STAT_FAIL);
  // The connection attempt's progress records and the failure record.
  ASSERT_FALSE(g_aulPublished.empty());
  EXPECT_EQ(g_aulPublished, std::vector<uint32_t>(g_aulPublished.size(), 0));
}

TEST_F(HttpDownloadTest, AnErrorPageIsTooSmallAndKept) {
  LoopbackServer server(m_dir.file("srv"));
  ASSERT_NE(server.Port(), 0);
  std::string strUrl = server.Url("/missing.bin");
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_HttpLoadFileWith(strUrl.c_str(), m_strPackage.c_str(), &m_stStat, &m_stEnv), 2);
  // For libcurl the transfer succeeded, hence 0/404; it is the size of the page that makes the
  // download fail.
  EXPECT_EQ(cap.Take(), "Http breakpoint transmission fails. err is 0/404\nFile too small, maybe no file on website.");
  EXPECT_NE(test::ReadFile(m_strPackage).find("404"), std::string::npos);
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:2,DownladRate:100");
}

TEST_F(HttpDownloadTest, ALocalFileThatCannotBeCreatedFailsBeforeAnyRequest) {
  // The parent directories do not exist, so opening the local file fails, while the progress
  // record can still be written to the temporary directory.
  std::string strPackage = m_dir.file("no/such/dir/Program.bin");
  test::StdoutCapture cap;
  EXPECT_EQ(UPDATE_HttpLoadFileWith("http://127.0.0.1:1/x", strPackage.c_str(), &m_stStat, &m_stEnv), -1);
  EXPECT_EQ(cap.Take(), "Fail to open file\n");
  EXPECT_EQ(test::ReadFile(m_strStat), "Stat:1,DownladRate:0");
}

}  // namespace
