/* SPDX-License-Identifier: Apache-2.0 */
/* Cuts the emulated ARM board's NOR chip (the kernel's mtdram, /dev/mtd0)
 * into partitions, as the recorder's kernel partition table does: the armmp
 * kernel has no command-line partition parser, so each partition is added
 * through the MTD character device's BLKPG request. Partitions may overlap
 * (the chip device stays the whole chip) and are numbered in the order added.
 *   mtdpart DEVICE NAME:OFFSET:SIZE [NAME:OFFSET:SIZE ...]
 * Offsets and sizes are numbers as strtoul reads them with base 0. */
#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int AddPartition(int fd, const char *pszPart)
{
    struct blkpg_partition stPart;
    struct blkpg_ioctl_arg stArg;
    char *pszEnd = NULL;
    const char *pszColon = strchr(pszPart, ':');

    memset(&stPart, 0, sizeof stPart);
    if (pszColon == NULL || (size_t)(pszColon - pszPart) >= sizeof stPart.devname) {
        fprintf(stderr, "mtdpart: bad partition '%s'\n", pszPart);
        return -1;
    }
    memcpy(stPart.devname, pszPart, (size_t)(pszColon - pszPart));
    stPart.start = (long long)strtoul(pszColon + 1, &pszEnd, 0);
    if (*pszEnd != ':') {
        fprintf(stderr, "mtdpart: bad partition '%s'\n", pszPart);
        return -1;
    }
    stPart.length = (long long)strtoul(pszEnd + 1, &pszEnd, 0);
    if (*pszEnd != '\0') {
        fprintf(stderr, "mtdpart: bad partition '%s'\n", pszPart);
        return -1;
    }
    memset(&stArg, 0, sizeof stArg);
    stArg.op = BLKPG_ADD_PARTITION;
    stArg.datalen = sizeof stPart;
    stArg.data = &stPart;
    if (ioctl(fd, BLKPG, &stArg) != 0) {
        fprintf(stderr, "mtdpart: adding '%s' failed: %s\n", pszPart, strerror(errno));
        return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: mtdpart DEVICE NAME:OFFSET:SIZE ...\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "mtdpart: can't open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        if (AddPartition(fd, argv[i]) != 0) return 1;
    }
    close(fd);
    return 0;
}
