// SPDX-License-Identifier: Apache-2.0
// The process entry: everything happens in update_main.
#include "app/entry.h"

int main(int argc, char** argv) { return update_main(argc, argv); }
