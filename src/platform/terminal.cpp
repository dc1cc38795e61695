// SPDX-License-Identifier: Apache-2.0
// The terminal-settings guard used while the operator types a confirmation.
#include "platform/terminal.h"

#include <cerrno>

namespace upd::plat {

TerminalGuard::TerminalGuard(int iFd) : m_iFd(iFd) {
  if (tcgetattr(m_iFd, &m_stSaved) == 0) {
    m_bSaved = true;
    m_stWork = m_stSaved;
  } else {
    m_iReadErrno = errno;
  }
}

TerminalGuard::~TerminalGuard() {
  int iErr = errno;  // a guard leaving scope must not disturb the caller's errno
  (void)Restore();
  errno = iErr;
}

int TerminalGuard::Apply() {
  if (!m_bSaved) {
    // Never apply settings we could not base on the terminal's own.
    errno = m_iReadErrno;
    return -1;
  }
  return tcsetattr(m_iFd, TCSAFLUSH, &m_stWork);
}

int TerminalGuard::EchoOff() {
  m_stWork.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  return Apply();
}

int TerminalGuard::MakeRaw() {
  cfmakeraw(&m_stWork);
  return Apply();
}

int TerminalGuard::Restore() {
  if (!m_bSaved) return 0;
  m_bSaved = false;
  m_iReadErrno = EINVAL;  // settings changed after this would never be undone
  return tcsetattr(m_iFd, TCSANOW, &m_stSaved);
}

}  // namespace upd::plat
