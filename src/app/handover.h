// Hand-over of a request to the update tool carried in the package.
#pragma once

#include "app/cmdline.h"

// The command-line hand-over: runs the package's own tool with the request
// and the collected words. Returns the started tool's result or a failure code.
[[nodiscard]] int RelocateUpdate(UPDATE_PARA_S* pstPara, const char* pszWords);
