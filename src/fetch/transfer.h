// The transfer front end: puts the package "Program.bin" where the job reads
// it (TFTP and FTP clients, the cloud download, or a local file) and reads the
// package's head text and compatibility list. Messages are module "update".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace upd {

inline constexpr size_t kTransferHeadSize = 256;     // head text bytes read
inline constexpr size_t kTransferCompatSize = 1792;  // compatibility list bytes read
// A client transfer (the package, or a debug image) is tried this often,
// with this pause after every failed attempt.
inline constexpr int kTransferAttempts = 3;
inline constexpr uint32_t kTransferPauseMs = 1000;
inline constexpr int kTransferMaxWords = 12;

// A client command: the program and its arguments, each one argument.
struct TRANSFER_CMD_S {
  const char* apszArgv[kTransferMaxWords + 1];  // nullptr-terminated
  int iCount;
  int iPasswordWord;  // index of the password word, -1 if none
};

// "tftp -g -r <name> -l /tmp/Program.bin <address> -b 8192" with the given client.
void BuildTftpCmd(const char* pszTool, const char* pszRemote, const char* pszName, TRANSFER_CMD_S* pstCmd);
// "ftpget -u <user> -p <password> <address> /tmp/Program.bin <name>" with the given client.
void BuildFtpCmd(const char* pszTool, const char* pszUser, const char* pszPassword, const char* pszRemote,
                 const char* pszName, TRANSFER_CMD_S* pstCmd);
// The same two commands into another local file (the debug image fetch).
void BuildTftpCmdWith(const char* pszTool, const char* pszRemote, const char* pszName, const char* pszLocal,
                      TRANSFER_CMD_S* pstCmd);
void BuildFtpCmdWith(const char* pszTool, const char* pszUser, const char* pszPassword, const char* pszRemote,
                     const char* pszLocal, const char* pszName, TRANSFER_CMD_S* pstCmd);

// The words joined by single spaces, the password word shown as "******".
[[nodiscard]] std::string JoinMasked(const TRANSFER_CMD_S& stCmd);

// Runs the client up to kTransferAttempts times, its standard error appended to
// pszErrLog, pausing ulPauseMs after every failed attempt. Before every
// attempt pszLocal, the file the client writes, is made a new empty file of
// the tool's own (0600), so the client never writes through a name another
// user planted and the result can only be what the client wrote. Logs
// "loading Program.bin....", the masked command, then "done!" or "load bin
// file failed! please try again!". 0, or -1 after the last failure.
[[nodiscard]] int RunTransfer(const TRANSFER_CMD_S& stCmd, const char* pszLocal, const char* pszErrLog,
                              uint32_t ulPauseMs);

// Makes the file a transfer client is about to write a new empty file of the
// tool's own: true, or false (logged) when the name cannot be taken.
[[nodiscard]] bool PrepareClientFile(const char* pszLocal);

// Reads up to 256 head bytes and then up to 1792 list bytes of the package
// into the zero-filled buffers. 0, or -1 after "Get version failed (error
// %s)" or "Read version file failed!".
// For a package read in place (no client fetches it): when anyone but root
// could change it (upd::IsPrivatePath), copies it into "/tmp/Program.bin", a
// new file of the tool's own, and points both names there, so that what is
// checked is what is installed. 0 (also for a missing file, which the head
// read reports), or -1 after logging and echoing the failed copy.
[[nodiscard]] int AdoptLocalPackage(uint16_t usTransType, char* pszRemoteName, char* pszLocalPath);

[[nodiscard]] int ReadPackageHead(const char* pszFile, char* pszHeadInfo, char* pszCompatList);

}  // namespace upd

// Fetches the package for the transfer type. 0 when the package is in place or
// nothing needs fetching; -1 after kTransferAttempts failed client attempts; for a
// cloud URL the download's non-zero result. Logs its failures.
[[nodiscard]] int UPDATE_GetRemoteBinFile(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                                          const char* pszPassword, const char* pszPackageName, const char* pszCloudUrl);

// Fetches the package, then reads its head text (256 bytes) and compatibility
// list (1792 bytes) into the caller's zero-filled buffers. 0; the fetch's
// non-zero result after "Get remote bin file failed."; -1 when the package
// cannot be opened or read. Logs its failures.
[[nodiscard]] int UPDATE_GetVersion(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                                    const char* pszPassword, const char* pszPackageName, const char* pszCloudUrl,
                                    char* pszHeadInfo, char* pszCompatList);
