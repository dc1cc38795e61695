# SPDX-License-Identifier: Apache-2.0
# The board profile and flash layout ids a build may select: the rows of the
# tables in src/flash/profile.cpp. An id that is no row would build a tool
# that ends every run with 255 without a word, so configure stops instead.
# Also runs alone: cmake -DDEVICE_PROFILE_ID=N -DFLASH_LAYOUT_ID=N [-DUPDATE_SLOTS_AB=1] -P cmake/build_ids.cmake
# A slot build (UPDATE_SLOTS=ab) has boards and maps of its own, rows that
# exist only in such a build.
if(UPDATE_SLOTS_AB)
  set(UPDATE_PROFILE_IDS 13 14)
  set(UPDATE_LAYOUT_IDS 13 14)
else()
  set(UPDATE_PROFILE_IDS 0 1 2 3 4 5 6 7 8 9 10 11 12)
  set(UPDATE_LAYOUT_IDS 8 9 10 11 12)
endif()

function(upd_check_id setting what)
  list(FIND ARGN "${${setting}}" _found)
  if(_found LESS 0)
    list(JOIN ARGN ", " _ids)
    message(FATAL_ERROR "${setting} is \"${${setting}}\": no ${what} has that id. "
                        "The ids are ${_ids} (src/flash/profile.cpp).")
  endif()
endfunction()

upd_check_id(DEVICE_PROFILE_ID "board profile" ${UPDATE_PROFILE_IDS})
upd_check_id(FLASH_LAYOUT_ID "flash layout" ${UPDATE_LAYOUT_IDS})
# For build_config.h, where a unit test holds the lists to the tables.
list(JOIN UPDATE_PROFILE_IDS ", " UPDATE_PROFILE_ID_LIST)
list(JOIN UPDATE_LAYOUT_IDS ", " UPDATE_LAYOUT_ID_LIST)
