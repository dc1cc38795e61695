/* SPDX-License-Identifier: Apache-2.0 */
/* mtdprobe: drives the simulated devices through plain open/lseek/read/write/
 * ioctl calls, exactly the way the tool does, so the rig's tests can check the
 * device semantics the tool will meet. One operation per run; prints its
 * result on one line ("ok", a value, or "error ENAME").
 *   mtdprobe info DEV | erase DEV START LEN | write DEV OFF FILE
 *   mtdprobe read DEV OFF LEN OUTFILE | isbad DEV OFF | nvram NAME VALUE */
#define _GNU_SOURCE
#include "vrec.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int Error(void)
{
    printf("error %s\n", strerrorname_np(errno));
    return 1;
}

static int Info(int fd)
{
    unsigned char auc[32];
    if (ioctl(fd, 0x80204d01UL, auc) != 0) return Error();
    uint32_t v[5];
    memcpy(v, auc + 4, sizeof v);
    struct stat st;
    fstat(fd, &st);
    printf("type=%u flags=0x%x size=%u erasesize=%u writesize=%u oobsize=%u chardev=%d\n", auc[0], v[0], v[1], v[2],
           v[3], v[4], S_ISCHR(st.st_mode) ? 1 : 0);
    return 0;
}

static int Erase(int fd, const char *pszStart, const char *pszLen)
{
    uint32_t aul[2] = {(uint32_t)strtoul(pszStart, NULL, 0), (uint32_t)strtoul(pszLen, NULL, 0)};
    if (ioctl(fd, 0x40084d02UL, aul) != 0) return Error();
    puts("ok");
    return 0;
}

static int Write(int fd, const char *pszOff, const char *pszFile)
{
    FILE *fp = fopen(pszFile, "rb");
    if (!fp) return Error();
    static char ac[1 << 20];
    size_t n = fread(ac, 1, sizeof ac, fp);
    fclose(fp);
    if (lseek(fd, (off_t)strtoull(pszOff, NULL, 0), SEEK_SET) < 0) return Error();
    ssize_t w = write(fd, ac, n);
    if (w < 0) return Error();
    printf("%zd\n", w);
    return 0;
}

static int Read(int fd, const char *pszOff, const char *pszLen, const char *pszOut)
{
    size_t len = strtoul(pszLen, NULL, 0);
    char *p = malloc(len ? len : 1);
    if (!p || lseek(fd, (off_t)strtoull(pszOff, NULL, 0), SEEK_SET) < 0) return Error();
    ssize_t n = read(fd, p, len);
    if (n < 0) return Error();
    FILE *fp = fopen(pszOut, "wb");
    if (!fp || fwrite(p, 1, (size_t)n, fp) != (size_t)n || fclose(fp) != 0) return Error();
    printf("%zd\n", n);
    return 0;
}

static int IsBad(int fd, const char *pszOff)
{
    int64_t ll = (int64_t)strtoll(pszOff, NULL, 0);
    int iRet = ioctl(fd, 0x40084d0bUL, &ll);
    if (iRet < 0) return Error();
    printf("%d\n", iRet);
    return 0;
}

static int Nvram(const char *pszName, const char *pszValue)
{
    int fd = open("/dev/hal_nvram", O_RDWR);
    if (fd < 0) return Error();
    unsigned char auc[1088] = {0};
    snprintf((char *)auc, 64, "%s", pszName);
    snprintf((char *)auc + 64, 1024, "%s", pszValue);
    if (ioctl(fd, 0x40615UL, auc) != 0) return Error();
    close(fd);
    puts("ok");
    return 0;
}

int VREC_Probe(int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "nvram")) return Nvram(argv[2], argv[3]);
    if (argc < 3) {
        fprintf(stderr, "usage: mtdprobe info|erase|write|read|isbad DEV ...\n");
        return 2;
    }
    int fd = open(argv[2], O_RDWR | O_SYNC);
    if (fd < 0) return Error();
    const char *op = argv[1];
    if (!strcmp(op, "info")) return Info(fd);
    if (!strcmp(op, "erase") && argc == 5) return Erase(fd, argv[3], argv[4]);
    if (!strcmp(op, "write") && argc == 5) return Write(fd, argv[3], argv[4]);
    if (!strcmp(op, "read") && argc == 6) return Read(fd, argv[3], argv[4], argv[5]);
    if (!strcmp(op, "isbad") && argc == 4) return IsBad(fd, argv[3]);
    fprintf(stderr, "mtdprobe: bad arguments\n");
    return 2;
}
