/* SPDX-License-Identifier: Apache-2.0 */
/* Call records and chosen exit statuses of the recorder's device-tool
 * simulators (state directory: see flashsim.h).
 *   calls.log            one JSON object per call: {"tool", "argv", "status"}
 *   sim/status/TOOL      exit statuses for successive calls, e.g. "0 0 1";
 *                        the last one repeats; 0 means "act normally"
 *   sim/count/TOOL       calls counted so far */
#ifndef VREC_RECORD_H
#define VREC_RECORD_H

/* Exit status chosen for this call of the tool (0 when none was set). */
int REC_NextStatus(const char *pszTool);

/* Appends the call to calls.log. */
void REC_Append(const char *pszTool, int argc, char **argv, int iStatus);

/* Builds "<state dir>/<name>" into the buffer and returns it. */
char *REC_Path(char *pszOut, unsigned long size, const char *pszName);

/* Copies a file; 0 or -1 with a message on stderr naming the tool. */
int REC_CopyFile(const char *pszTool, const char *pszFrom, const char *pszTo);

#endif
