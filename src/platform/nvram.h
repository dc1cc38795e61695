// SPDX-License-Identifier: Apache-2.0
// The recorder's nvram device: setting one named value.
//
// The record NVRAM_ITEM_S and the set request itself are the device interface
// (platform/device.h); this file opens the device, issues the request
// and reports the outcome (module "update_nvram", logged and echoed).
#pragma once

#include "platform/device.h"

// Sets the record's name to its value on "/dev/hal_nvram": 0 when the device
// accepted the value, -1 otherwise. Logs "open %s" or "Failed to set nvram
// value(%s) of %s, errno(%s)" on failure.
[[nodiscard]] int SetNvramValue(const NVRAM_ITEM_S* pstItem);

// The same on any device path.
[[nodiscard]] int SetNvramValueWith(const char* pszDevice, const NVRAM_ITEM_S* pstItem);
