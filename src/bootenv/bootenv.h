// The boot loader's environment: whether a boot-loader update calls for
// re-sealing the environment and its backup copy, and the re-sealing itself.
#pragma once

// 1 when the environment must be re-sealed, 0 otherwise. Runs after the
// package validity check of the same job.
[[nodiscard]] int CheckEnvUpdate();

// Re-seals the environment: 0, or the failure's result (logged).
[[nodiscard]] int UpdateEnvCrc();
