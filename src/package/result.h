// SPDX-License-Identifier: Apache-2.0
// Results that cross module boundaries. The values are part of the tool's
// contract: they reach the progress file and the exit value unchanged.
#pragma once

#include <cstdint>

namespace upd {

enum Result : int32_t {
  kResultOk = 0,
  kResultFailed = -1,        // a step failed; it logged why
  kResultNotNewer = -2,      // the package is not newer, or the installed version cannot be read
  kResultIncompatible = -3,  // the package is not for this board
  kResultCheckFailed = -4,   // the package's checksum or signature does not hold
  kResultStalled = -5,       // the job's progress stopped rising
};

}  // namespace upd
