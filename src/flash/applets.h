// The flash applets carried by the update executable.
#pragma once

int flashcp_main(int argc, char** argv);
int flash_eraseall_main(int argc, char** argv);
