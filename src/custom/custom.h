// SPDX-License-Identifier: Apache-2.0
// src/custom/ owns the customization: manufacturing info, resources, language configuration.
// It may use job, package and platform; never bootenv, flash or fetch (its siblings), nor app.
//
// The customization archive of a package: unpacking it and handing each piece
// to the device's storage tools (manufacturing record, configuration record,
// boot logo, web resources). Each piece is optional and independent of the
// others; messages are logged by module "update".
//
// Every command line built here is fixed text: the paths are this program's
// own constants (or a test's private directory), never outside input.
#pragma once

namespace upd {

// Where the customization lives. The device uses kDefaultCustomPaths; the
// tests point the same code at a private directory.
struct CUSTOM_PATHS_S {
  const char* pszTmpDir;   // unpack target; the logo and resource archive end up here
  const char* pszOemDir;   // the archive's "oem" directory once unpacked
  const char* pszEnvFile;  // the kernel's environment listing with the identity entries
};

// The recorder's own places: "/tmp", "/tmp/oem", "/proc/env".
[[nodiscard]] const CUSTOM_PATHS_S& DefaultCustomPaths();

}  // namespace upd

// Unpacks the archive into the temporary directory and loads the manufacturing
// info, configuration info, boot logo and resources, each whatever became of
// the others. Returns 0 once the archive was unpacked (failures of the pieces
// are logged here, log only), else the unpack command's status, logged here.
[[nodiscard]] int UPDATE_LoadCustom(const char* pszZipFile);
[[nodiscard]] int UPDATE_LoadCustomWith(const char* pszZipFile, const upd::CUSTOM_PATHS_S& stPaths);

// Loads a configuration file into the device's configuration record with
// "loadtools FILE CfgInfo". Returns 0 when the file does not exist, otherwise
// the tool's status; the caller logs a failure.
[[nodiscard]] int UPDATE_LoadCfgInfo(const char* pszCfgFile);

// Moves the named logo out of the oem directory and stores it with
// "flash_tool w". Returns 0 when the file does not exist, otherwise the
// tool's status; the caller logs a failure.
[[nodiscard]] int UPDATE_LoadLogoFile(const char* pszName);
[[nodiscard]] int UPDATE_LoadLogoFileWith(const char* pszName, const upd::CUSTOM_PATHS_S& stPaths);

// Packs the named resource file into "res_compress.tar.gz" and stores that
// with "flash_tool w". Returns 0 when the file does not exist, otherwise the
// tool's status; the caller logs a failure.
[[nodiscard]] int UPDATE_LoadResFile(const char* pszName);
[[nodiscard]] int UPDATE_LoadResFileWith(const char* pszName, const upd::CUSTOM_PATHS_S& stPaths);
