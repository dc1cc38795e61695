/* SPDX-License-Identifier: Apache-2.0 */
/* Call records and chosen exit statuses of the simulators (see record.h). */
#define _GNU_SOURCE
#include "record.h"

#include "flashsim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Keeps the simulators' shared state as small files under the state directory, so it outlives each
   short-lived process. A simulator first calls REC_NextStatus, which counts the call and picks its
   status, then acts if that is 0, and finally passes the outcome to REC_Append. File locks keep
   simultaneous runs apart. Trouble with the count or the log does not change the status a tool
   returns. */
char *REC_Path(char *pszOut, unsigned long size, const char *pszName)
{
    snprintf(pszOut, size, "%s/%s", SIM_StateDir(), pszName);
    return pszOut;
}

/* Counts this call and returns its number, 0 for the first. */
static long CountCall(const char *pszTool)
{
    char szName[128], szPath[512], szBuf[32] = {0};
    /* Fails harmlessly once the folder exists; if it can't be made, the open below fails and the
       call counts as the first. */
    mkdir(REC_Path(szPath, sizeof szPath, "sim/count"), 0755);
    snprintf(szName, sizeof szName, "sim/count/%s", pszTool);
    int fd = open(REC_Path(szPath, sizeof szPath, szName), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    /* Held from the read to the write, so two runs at once can't take the same number; close
       releases it. */
    flock(fd, LOCK_EX);
    long n = pread(fd, szBuf, sizeof szBuf - 1, 0) > 0 ? atol(szBuf) : 0;
    /* With "2" in the file, this call is number 2 and "3" is stored. */
    int len = snprintf(szBuf, sizeof szBuf, "%ld\n", n + 1);
    /* A count that cannot be stored repeats this call's number next time. */
    int iStored = ftruncate(fd, 0) == 0 && pwrite(fd, szBuf, (size_t)len, 0) == len;
    (void)iStored;
    close(fd);
    return n;
}

int REC_NextStatus(const char *pszTool)
{
    /* Counted even when no status list exists, so calls made before a list appears use up its
       places. */
    long lCall = CountCall(pszTool);
    char szName[128], szPath[512], szBuf[1024];
    snprintf(szName, sizeof szName, "sim/status/%s", pszTool);
    FILE *fp = fopen(REC_Path(szPath, sizeof szPath, szName), "re");
    if (!fp) return 0;
    size_t n = fread(szBuf, 1, sizeof szBuf - 1, fp);
    fclose(fp);
    szBuf[n] = '\0';
    int iStatus = 0;
    long i = 0;
    char *pszSave = NULL;
    /* With "0 0 1", calls 0 and 1 get 0 and call 2 gets 1; call 5 runs off the end and keeps the
       last value, 1. An empty list gives 0. */
    for (char *psz = strtok_r(szBuf, " \t\n,", &pszSave); psz; psz = strtok_r(NULL, " \t\n,", &pszSave), ++i) {
        iStatus = atoi(psz);
        if (i == lCall) break;
    }
    return iStatus;
}

static void AppendJsonString(char **ppsz, size_t *pLen, size_t *pCap, const char *pszText)
{
    /* Unsigned, so that bytes from 0x80 up are copied as they are and not taken for control
       characters. */
    for (const unsigned char *p = (const unsigned char *)pszText;; ++p) {
        /* The longest escape takes 7 bytes with its terminator. The test also runs at the end of
           the text, so the caller gets back at least 16 free bytes. */
        if (*pCap - *pLen < 16) {
            *pCap *= 2;
            *ppsz = realloc(*ppsz, *pCap);
            if (!*ppsz) return;
        }
        if (*p == '\0') break;
        char *pszOut = *ppsz + *pLen;
        if (*p == '"' || *p == '\\') *pLen += (size_t)sprintf(pszOut, "\\%c", *p);
        else if (*p < 0x20) *pLen += (size_t)sprintf(pszOut, "\\u%04x", *p);
        else {
            /* No terminator is written; the length alone marks the end. */
            pszOut[0] = (char)*p;
            *pLen += 1;
        }
    }
}

void REC_Append(const char *pszTool, int argc, char **argv, int iStatus)
{
    size_t cap = 256, len = 0;
    char *psz = malloc(cap);
    if (!psz) return;
    len += (size_t)sprintf(psz, "{\"tool\": \"");
    AppendJsonString(&psz, &len, &cap, pszTool);
    if (!psz) return;
    /* Needs 13 bytes, covered by the 16 that AppendJsonString leaves free. */
    len += (size_t)sprintf(psz + len, "\", \"argv\": [");
    for (int i = 0; i < argc && psz; ++i) {
        if (cap - len < 8) {
            cap *= 2;
            psz = realloc(psz, cap);
            if (!psz) return;
        }
        len += (size_t)sprintf(psz + len, i ? ", \"" : "\"");
        AppendJsonString(&psz, &len, &cap, argv[i]);
        if (psz) len += (size_t)sprintf(psz + len, "\"");
    }
    if (!psz) return;
    /* The tail takes at most 27 bytes, even with the longest int. */
    if (cap - len < 48) {
        cap += 64;
        psz = realloc(psz, cap);
        if (!psz) return;
    }
    len += (size_t)sprintf(psz + len, "], \"status\": %d}\n", iStatus);
    char szPath[512];
    /* Append mode, the lock and a single write keep each record on a line of its own. */
    int fd = open(REC_Path(szPath, sizeof szPath, "calls.log"), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        flock(fd, LOCK_EX);
        if (write(fd, psz, len) != (ssize_t)len) fprintf(stderr, "%s: call record cut short\n", pszTool);
        close(fd);
    }
    free(psz);
}

int REC_CopyFile(const char *pszTool, const char *pszFrom, const char *pszTo)
{
    /* Opened before the target, so a missing source doesn't empty an existing copy. */
    FILE *fpIn = fopen(pszFrom, "rbe");
    if (!fpIn) {
        fprintf(stderr, "%s: can't open %s: %s\n", pszTool, pszFrom, strerror(errno));
        return -1;
    }
    FILE *fpOut = fopen(pszTo, "wbe");
    if (!fpOut) {
        fprintf(stderr, "%s: can't create %s: %s\n", pszTool, pszTo, strerror(errno));
        fclose(fpIn);
        return -1;
    }
    char acBuf[65536];
    size_t n;
    int iRet = 0;
    while ((n = fread(acBuf, 1, sizeof acBuf, fpIn)) > 0)
        if (fwrite(acBuf, 1, n, fpOut) != n) iRet = -1;
    /* fread returns 0 at the end and on an error alike; only ferror tells them apart. */
    if (ferror(fpIn)) iRet = -1;
    fclose(fpIn);
    /* Buffered data is flushed here, so a full disk may show up only now. */
    if (fclose(fpOut) != 0) iRet = -1;
    if (iRet) fprintf(stderr, "%s: copying %s failed\n", pszTool, pszFrom);
    return iRet;
}
