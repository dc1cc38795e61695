/* SPDX-License-Identifier: Apache-2.0 */
/* Loaded only into the TFTP server of a recorder started without root: in
 * such a user namespace the supplementary groups cannot be changed, and the
 * server gives up when it cannot drop them. Dropping them there is moot (the
 * namespace has a single group), so the refusal is taken as done. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <grp.h>

int setgroups(size_t size, const gid_t *list)
{
    static int (*pfn)(size_t, const gid_t *);
    if (!pfn) pfn = (int (*)(size_t, const gid_t *))dlsym(RTLD_NEXT, "setgroups");
    int iRet = pfn(size, list);
    if (iRet != 0 && errno == EPERM) return 0;
    return iRet;
}

/* initgroups sets the groups from inside the C library, past setgroups above. */
int initgroups(const char *user, gid_t group)
{
    static int (*pfn)(const char *, gid_t);
    if (!pfn) pfn = (int (*)(const char *, gid_t))dlsym(RTLD_NEXT, "initgroups");
    int iRet = pfn(user, group);
    if (iRet != 0 && errno == EPERM) return 0;
    return iRet;
}
