// SPDX-License-Identifier: Apache-2.0
// The boot state in the boot loader's redundant environment, through
// libubootenv: read, the switch to a new slot, taking a slot out of the
// order before it is written, the confirmation of a booted one. Each change is one libubootenv store, which writes the
// copy that is not current and marks it newer only once it is complete, so that a power cut leaves either the old or
// the new state. libuboot.h uses size_t without including its header.
#include <cstddef>
//
#include <libuboot.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/paths.h"
#include "slots/slots.h"

namespace {

using namespace upd;

constexpr const char* kMod = "update";
constexpr const char* kOrderVar = "BOOT_ORDER";
constexpr const char* kLeftVars[kBootSlots] = {"BOOT_A_LEFT", "BOOT_B_LEFT"};

struct CtxDeleter {
  void operator()(uboot_ctx* pCtx) const {
    libuboot_close(pCtx);
    libuboot_exit(pCtx);
  }
};
using EnvPtr = std::unique_ptr<uboot_ctx, CtxDeleter>;

// The environment as the configuration names it, or nullptr with a message.
EnvPtr OpenEnv() {
  uboot_ctx* pCtx = nullptr;
  if (libuboot_initialize(&pCtx, nullptr) < 0 || pCtx == nullptr) {
    UPD_LOG_ECHO(kMod, "boot environment: out of memory.");
    return nullptr;
  }
  EnvPtr pEnv(pCtx);
  // libubootenv says EBADF for a configuration it cannot open; the system's
  // own reason tells the operator more.
  if (access(path::kFwEnvConfig, R_OK) != 0) {
    UPD_LOG_ECHO(kMod, "boot environment: cannot read %s: %s", path::kFwEnvConfig, strerror(errno));
    return nullptr;
  }
  if (int iRet = libuboot_read_config(pCtx, path::kFwEnvConfig); iRet < 0) {
    UPD_LOG_ECHO(kMod, "boot environment: cannot use %s: %s", path::kFwEnvConfig, strerror(-iRet));
    return nullptr;
  }
  if (int iRet = libuboot_open(pCtx); iRet < 0) {
    UPD_LOG_ECHO(kMod, "boot environment: no valid copy in the devices of %s: %s", path::kFwEnvConfig, strerror(-iRet));
    return nullptr;
  }
  return pEnv;
}

std::string GetVar(uboot_ctx* pCtx, const char* pszName, bool* pbSet) {
  char* psz = libuboot_get_env(pCtx, pszName);
  *pbSet = psz != nullptr;
  std::string str = psz != nullptr ? psz : "";
  free(psz);
  return str;
}

BOOT_STATE_S ReadState(uboot_ctx* pCtx) {
  bool abSet[3];
  const std::string strOrder = GetVar(pCtx, kOrderVar, &abSet[0]);
  const std::string strLeftA = GetVar(pCtx, kLeftVars[kSlotA], &abSet[1]);
  const std::string strLeftB = GetVar(pCtx, kLeftVars[kSlotB], &abSet[2]);
  return ParseBootState(abSet[0] ? strOrder.c_str() : nullptr, abSet[1] ? strLeftA.c_str() : nullptr,
                        abSet[2] ? strLeftB.c_str() : nullptr);
}

int SetVar(uboot_ctx* pCtx, const char* pszName, const std::string& strValue) {
  if (int iRet = libuboot_set_env(pCtx, pszName, strValue.c_str()); iRet < 0) {
    UPD_LOG_ECHO(kMod, "boot environment: cannot set %s: %s", pszName, strerror(-iRet));
    return -1;
  }
  return 0;
}

int Store(uboot_ctx* pCtx) {
  if (int iRet = libuboot_env_store(pCtx); iRet < 0) {
    UPD_LOG_ECHO(kMod, "boot environment: store failed: %s", strerror(-iRet));
    return -1;
  }
  return 0;
}

bool IsSlot(int iSlot) { return iSlot == kSlotA || iSlot == kSlotB; }

}  // namespace

namespace upd {

int LoadBootState(BOOT_STATE_S* pstState) {
  EnvPtr pEnv = OpenEnv();
  if (!pEnv) return -1;
  *pstState = ReadState(pEnv.get());
  return 0;
}

int SwitchBootSlot(int iSlot) {
  if (!IsSlot(iSlot)) return -1;
  EnvPtr pEnv = OpenEnv();
  if (!pEnv) return -1;
  const std::string strOrder = std::string(SlotName(iSlot)) + " " + SlotName(1 - iSlot);
  if (SetVar(pEnv.get(), kOrderVar, strOrder) != 0) return -1;
  if (SetVar(pEnv.get(), kLeftVars[iSlot], std::to_string(kBootAttempts)) != 0) return -1;
  if (Store(pEnv.get()) != 0) return -1;
  UPD_LOG_ECHO(kMod, "boot order now %s: slot %s boots next with %d attempts.", strOrder.c_str(), SlotName(iSlot),
               kBootAttempts);
  return 0;
}

int ForgetBootSlot(int iSlot) {
  if (!IsSlot(iSlot)) return -1;
  EnvPtr pEnv = OpenEnv();
  if (!pEnv) return -1;
  const BOOT_STATE_S stState = ReadState(pEnv.get());
  if (std::find(stState.aiOrder, stState.aiOrder + stState.iOrderCount, iSlot) ==
      stState.aiOrder + stState.iOrderCount) {
    return 0;
  }
  const std::string strOrder = SlotName(1 - iSlot);
  if (SetVar(pEnv.get(), kOrderVar, strOrder) != 0) return -1;
  if (Store(pEnv.get()) != 0) return -1;
  UPD_LOG_ECHO(kMod, "boot order now %s: slot %s is not started until it holds a checked firmware.", strOrder.c_str(),
               SlotName(iSlot));
  return 0;
}

int ConfirmBootSlot(int iSlot) {
  if (!IsSlot(iSlot)) return -1;
  EnvPtr pEnv = OpenEnv();
  if (!pEnv) return -1;
  const BOOT_STATE_S stState = ReadState(pEnv.get());
  if (stState.aiLeft[iSlot] == kBootAttempts) return 0;  // nothing to write: no wear, nothing a cut could tear
  if (SetVar(pEnv.get(), kLeftVars[iSlot], std::to_string(kBootAttempts)) != 0) return -1;
  return Store(pEnv.get());
}

}  // namespace upd
