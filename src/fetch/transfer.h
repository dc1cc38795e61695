// SPDX-License-Identifier: Apache-2.0
// src/fetch/ owns the transfers: TFTP, FTP, local, HTTP(S) with resume, the download statistics.
// It may use job, package and platform; never bootenv, custom or flash (its siblings), nor app.
//
// The transfer front end: puts the package "Program.bin" where the job reads
// it (TFTP and FTP clients, the cloud download, or a local file) and reads the
// package's head text and compatibility list. Messages are module "update".
//
// Every transfer type is one row of one table (upd::Transfers()): its
// command-line word, its client program and argument builder or its libcurl
// download, and the policies that differ between transfers. The front end,
// the debug installation, the job and the command line read the rows; none
// of them tells one transfer from another any other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "job/request.h"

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

// What a client's argument builder reads. The command points into these
// texts, which must outlive it.
struct TRANSFER_ARGS_S {
  const char* pszRemote;    // server address
  const char* pszUser;      // user name
  const char* pszPassword;  // password; "" for a transfer that takes none
  const char* pszName;      // the file on the server
  const char* pszLocal;     // the file the client writes
};

// Builds a client's command: the program, then its arguments.
using BuildCmdFn = void (*)(const char* pszProgram, const TRANSFER_ARGS_S& stArgs, TRANSFER_CMD_S* pstCmd);

// "<program> -g -r <name> -l <local> <address> -b 8192".
void BuildTftpCmd(const char* pszProgram, const TRANSFER_ARGS_S& stArgs, TRANSFER_CMD_S* pstCmd);
// "<program> -u <user> -p <password> <address> <local> <name>", the password masked in the log.
void BuildFtpCmd(const char* pszProgram, const TRANSFER_ARGS_S& stArgs, TRANSFER_CMD_S* pstCmd);

// One transfer type of the request (TransType).
struct TRANSFER_S {
  uint16_t usType = 0;
  // The command-line option that chooses it (its value follows it), or
  // nullptr when no option produces the type. The parser sets TransType and
  // then lets pfnApply store the value.
  const char* pszWord = nullptr;
  void (*pfnApply)(UPDATE_PARA_S* pstPara, const char* pszValue) = nullptr;
  // Words allowed on a command line this option begins (the program name
  // included); 0 and 0: no count rule.
  int iMinWords = 0;
  int iMaxWords = 0;
  // How the package comes: a client program run with the words of
  // pfnBuild, or a libcurl download of the cloud URL; neither: nothing is
  // fetched and the package is read in place.
  const char* pszProgram = nullptr;
  BuildCmdFn pfnBuild = nullptr;
  int (*pfnDownload)(const char* pszUrl) = nullptr;
  bool bNeedsRemote = false;                // the remote address must be given and be an IPv4 address
  bool bLandsInTmp = false;                 // the package is read from "/tmp/Program.bin", where the client left it;
                                            // a -path directory is then one on the server
  bool bStopsServices = false;              // the job stops the recorder's services before the transfer
  bool bDebug = false;                      // the debug installation fetches its image with this client
  bool bPassword = false;                   // the client gets the request's password (masked in the log)
  const char* pszBareName = "Program.bin";  // the package name when no directory is given
};

// Every transfer type, and the row of one; a type outside the table gets a
// row that fetches nothing and checks the remote address.
[[nodiscard]] std::span<const TRANSFER_S> Transfers();
[[nodiscard]] const TRANSFER_S& TransferOf(uint16_t usType);
// The row whose option is the word, or nullptr.
[[nodiscard]] const TRANSFER_S* FindTransferWord(const char* pszWord);
// True for a type whose package nothing fetches (it is read in place).
[[nodiscard]] bool FetchesNothing(const TRANSFER_S& stTransfer);
// Builds the row's client command with pszProgram in place of the row's own
// client when given (nullptr: the row's): false for a row without a client.
// The password reaches the command only for a row with bPassword.
[[nodiscard]] bool BuildClientCmd(const TRANSFER_S& stTransfer, const char* pszProgram, TRANSFER_ARGS_S stArgs,
                                  TRANSFER_CMD_S* pstCmd);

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

// For a package read in place (no fetch writes it: a type that fetches
// nothing, or a cloud request with a path): when anyone but root could change
// it (upd::IsPrivatePath), copies it into "/tmp/Program.bin", a new file of
// the tool's own, and points both names there, so that what is checked is
// what is installed. 0 (also for a missing file, which the head read
// reports), or -1 after logging and echoing the failed copy.
[[nodiscard]] int AdoptLocalPackage(uint16_t usTransType, char* pszRemoteName, char* pszLocalPath);

// Reads up to 256 head bytes and then up to 1792 list bytes of the package
// into the zero-filled buffers. 0, or -1 after "Get version failed (error
// %s)" or "Read version file failed!".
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
