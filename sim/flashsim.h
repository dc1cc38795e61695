/* SPDX-License-Identifier: Apache-2.0 */
/* The simulated flash of the virtual recorder: one chip image holding every
 * MTD partition, NAND page-program-once bookkeeping, bad blocks and injected
 * faults. Shared by the LD_PRELOAD device library and the device-tool
 * simulators; none of this is linked into the shipped tool.
 *
 * State lives in a directory (environment VREC_STATE, default "/results"):
 *   sim/geometry   flash type, block and page sizes, "mtd N offset size" lines
 *   sim/faults     "bad|erase|write|read MTD BLOCK [COUNT]" and "nvram - - [COUNT]"
 *   flash/chip.img the chip, stored bit-inverted so that a sparse file reads
 *                  as erased flash (0xFF) without writing it out
 *   flash/pages    one byte per NAND page: 0 erased, 1 programmed
 *   sim/violations one line per refused second program of a NAND page
 *   sim/cut        "K N": power cut at the K-th write or erase, N counted so far
 *   sim/cut_at     the operation the cut stopped ("N write|erase mtdM POS LEN")
 *   sim/device_ns  with the timing model: "TOTAL READ PROGRAM ERASE" nanoseconds
 *                  of device time used so far, and the counts of those operations
 *
 * Timing model (off unless sim/geometry gives t_* lines): every read, program
 * and erase takes the device time of a typical part, accounted per operation
 * and waited for before the call returns, as on a recorder whose MTD driver
 * waits for the chip. The simulator's own work on the chip image overlaps with
 * that time instead of adding to it.
 */
#ifndef VREC_FLASHSIM_H
#define VREC_FLASHSIM_H

#include <stddef.h>
#include <stdint.h>

#define SIM_MAX_MTD 16
#define SIM_TYPE_NOR 3
#define SIM_TYPE_NAND 4

typedef struct {
    int iUsed;
    uint64_t ullOffset; /* within the chip */
    uint64_t ullSize;
} SIM_PART_S;

typedef struct {
    int iType; /* SIM_TYPE_NOR or SIM_TYPE_NAND */
    uint32_t ulEraseSize;
    uint32_t ulWriteSize; /* 1 on NOR */
    uint32_t ulOobSize;
    uint64_t ullChipSize;
    int iBadBlockIoctl; /* 0: MEMGETBADBLOCK answers EOPNOTSUPP */
    /* Timing model; all 0 when it is off. */
    uint32_t ulTimeUnit; /* bytes of one program (and read) unit: a NAND page, a NOR program page */
    uint64_t ullReadNs;  /* per unit read: NAND array-to-register time */
    uint64_t ullProgNs;  /* per unit programmed */
    uint64_t ullEraseNs; /* per erase block */
    uint64_t ullBytePs;  /* bus transfer per byte, picoseconds, both ways */
    SIM_PART_S astPart[SIM_MAX_MTD];
} SIM_GEOM_S;

/* Directory of the simulation state. */
const char *SIM_StateDir(void);

/* Reads the geometry; 0, or -1 when the state is missing or malformed. */
int SIM_Load(SIM_GEOM_S *pstGeom);

/* Each returns the byte count (read/write) or 0 (erase), or -errno. */
/* SIM_Peek reads like SIM_Read without device time: the simulators' own
 * checks, which no tool on a recorder does. */
long SIM_Peek(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, void *pBuf, size_t len);
long SIM_Read(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, void *pBuf, size_t len);
long SIM_Write(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullPos, const void *pData, size_t len);
long SIM_Erase(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullStart, uint64_t ullLen);

/* 1 bad, 0 good, or -errno (EINVAL out of range, EOPNOTSUPP without support). */
int SIM_IsBad(const SIM_GEOM_S *pstGeom, int iMtd, uint64_t ullOffset);

/* 1 when an injected fault of this kind hits the chip's erase block
 * ullChipBlock (faults are given per partition block and compared on the chip,
 * so /dev/mtd0 meets the faults of the partitions it covers); a counted fault
 * is used up by the hit. 0 otherwise. The kind "nvram" ignores the block. */
int SIM_FaultHits(const SIM_GEOM_S *pstGeom, const char *pszKind, uint64_t ullChipBlock);

/* Number of the MTD device named by a path such as "/dev/mtd5", or -1. */
int SIM_MtdIndex(const char *pszPath);

#endif
