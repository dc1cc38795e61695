// The update job: from a parsed request that names image kinds to its end.
#pragma once

#include "app/cmdline.h"

// Runs the job for the request; returns the exit value of update_main.
[[nodiscard]] int UPDATE_RunJob(int argc, char** argv, UPDATE_PARA_S* pstPara);
