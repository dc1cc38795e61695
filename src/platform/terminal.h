// SPDX-License-Identifier: Apache-2.0
// Terminal settings of one descriptor for a raw, unechoed answer: the settings
// are read once and put back exactly on every way out (RAII).
#pragma once

#include <termios.h>

namespace upd::plat {

// Keeps the descriptor's settings from construction and restores them at once
// (TCSANOW) in Restore() or, failing that, in the destructor. The working copy
// starts as those settings; EchoOff and MakeRaw change and apply it. When the
// settings cannot be read (not a terminal) nothing is ever applied: the steps
// return -1 with the error of the read, and there is nothing to restore.
class TerminalGuard {
 public:
  explicit TerminalGuard(int iFd);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // True when the settings were read and will be restored.
  bool IsSaved() const { return m_bSaved; }

  // Switches character echo and newline echo off in the working copy and
  // applies it after output has drained, discarding pending input
  // (TCSAFLUSH): tcsetattr's result, errno set on -1.
  [[nodiscard]] int EchoOff();

  // Turns the working copy into raw mode (as cfmakeraw does) and applies it
  // the same way: tcsetattr's result.
  [[nodiscard]] int MakeRaw();

  // Restores the kept settings now (TCSANOW): 0, or -1 with errno. Later
  // calls and the destructor then do nothing, and EchoOff and MakeRaw fail
  // with EINVAL.
  int Restore();

 private:
  int Apply();

  int m_iFd;
  int m_iReadErrno = 0;
  bool m_bSaved = false;
  struct termios m_stSaved {};
  struct termios m_stWork {};
};

}  // namespace upd::plat
