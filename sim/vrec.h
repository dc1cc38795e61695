/* SPDX-License-Identifier: Apache-2.0 */
/* Fixed places inside the virtual recorder and the entry points of the
 * multi-call rig program (tools.c). */
#ifndef VREC_VREC_H
#define VREC_VREC_H

#define VREC_REAL_PROC "/sim/proc"         /* a real procfs of the recorder's processes */
#define VREC_DEBIAN_BUSYBOX "/sim/busybox" /* Debian's busybox-static */
#define VREC_TOOL "/usr/bin/update"        /* the tool under test */
#define VREC_BOOT_MTD 1                    /* boot-loader partition of the NAND boards */

int VREC_Init(int argc, char **argv);
int VREC_Busybox(int argc, char **argv);
int VREC_WithRealProc(int argc, char **argv);
int VREC_Probe(int argc, char **argv);

#endif
