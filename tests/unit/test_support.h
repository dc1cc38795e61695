// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the unit tests: a private temporary directory and
// capture of the console (standard output) of the code under test.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes out of scope.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Under a directory of the caller's choice (one on disk, say).
  explicit TempDir(const std::filesystem::path& base) {
    std::string strTemplate = (base / "updtest.XXXXXX").string();
    char* psz = mkdtemp(strTemplate.data());
    if (psz != nullptr) m_path = psz;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::string file(const std::string& strName) const { return (m_path / strName).string(); }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadFile(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& strPath, const std::string& strData) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out << strData;
}

// Redirects standard output into a file while alive; Take() ends the capture
// and returns what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    m_iSaved = dup(STDOUT_FILENO);
    m_strPath = (m_dir.path() / "stdout").string();
    int iFd = open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(iFd, STDOUT_FILENO);
    close(iFd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Take() {
    Restore();
    return ReadFile(m_strPath);
  }

 private:
  void Restore() {
    if (m_iSaved < 0) return;
    fflush(stdout);
    dup2(m_iSaved, STDOUT_FILENO);
    close(m_iSaved);
    m_iSaved = -1;
  }
  TempDir m_dir;
  std::string m_strPath;
  int m_iSaved = -1;
};

}  // namespace test
