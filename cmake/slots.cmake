# SPDX-License-Identifier: Apache-2.0
# The slot build: UPDATE_SLOTS=ab installs the firmware into the slot that is
# not running and lets the boot loader switch (docs/slots.md). It selects a
# board and flash map with two copies of the firmware and needs libubootenv,
# which reads and writes the boot loader's redundant environment. The default
# (off) builds the in-place tool and knows nothing of slots.
set(UPDATE_SLOTS "off" CACHE STRING "Firmware slots: off (write in place) or ab (two slots, boot loader switch)")
set_property(CACHE UPDATE_SLOTS PROPERTY STRINGS off ab)
if(UPDATE_SLOTS STREQUAL "ab")
  set(UPDATE_SLOTS_AB 1)
  pkg_check_modules(UBOOTENV REQUIRED IMPORTED_TARGET libubootenv)
elseif(UPDATE_SLOTS STREQUAL "off")
  set(UPDATE_SLOTS_AB 0)
else()
  message(FATAL_ERROR "UPDATE_SLOTS is \"${UPDATE_SLOTS}\"; it must be off or ab")
endif()
