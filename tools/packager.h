// SPDX-License-Identifier: Apache-2.0
// The packaging tool's core: building an update package "Program.bin" from
// sub-image files, and describing an existing one. The command-line front
// end is mkpackage.cpp; the package layout and the checksum are the device's
// own code (src/package), so what this writes is what the device reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One sub-image to place: its table position, its offset on a whole-chip
// flash and the file that holds it.
struct PKG_IMAGE_S {
  uint32_t ulPos = 0;
  uint32_t ulFlashOffset = 0;
  std::string strPath;
};

// Everything a package is built from.
struct PKG_BUILD_S {
  std::string strOut;
  std::string strInner;   // head text field 0
  std::string strField1;  // head text field 1, not interpreted by devices
  std::string strPub;     // head text field 2, compared with the installed version
  std::vector<std::string> vstrBoards;
  std::vector<PKG_IMAGE_S> vstImages;
  uint32_t ulCount = 0;       // table entries; 0: the highest position + 1
  bool bCrcOverride = false;  // write strCrcSum instead of the computed checksum
  std::string strCrcSum;
  bool bNoCrcSum = false;  // leave the checksum field out (devices then expect 0)
};

// Parses "POS:FLASHOFF:FILE" (FLASHOFF decimal or 0x-hex). 0, or -1 with a
// message in *pstrErr.
[[nodiscard]] int PKG_ParseImage(const std::string& strArg, PKG_IMAGE_S* pstImage, std::string* pstrErr);

// Checks the request and writes the package: payloads from offset 4096 on in the
// order given, the head text carrying the package checksum. The package is
// written to a temporary file beside the output and renamed when complete, so
// a failure never leaves a partial package under the output name. Notes that
// do not stop the build go to `pWarn`. 0, or -1 with a message in *pstrErr.
[[nodiscard]] int PKG_Build(const PKG_BUILD_S& stBuild, FILE* pWarn, std::string* pstrErr);

// Prints the head fields, board list, table, signature block and checksum
// verdict of the package `pszPath` to `pOut`, as text or (bJson) as one JSON
// object. 0 when the checksum matches the head text's, 1 when it does not,
// 2 when the file cannot be read as a package (then no JSON is printed).
[[nodiscard]] int PKG_Inspect(const char* pszPath, bool bJson, FILE* pOut);
