# SPDX-License-Identifier: Apache-2.0
# When an HTTP(S) download asks for the rest of the package
# (src/fetch/http_resume.h): UPDATE_HTTP_RESUME=timeout (the default) resumes
# only after libcurl's low-speed time-out, the recorder's rule of old;
# transient also after a connection the server closed, reset or refused
# mid-download, with growing waits and a deadline, and checks that each
# resumed answer is the rest of the same file.
set(UPDATE_HTTP_RESUME "timeout" CACHE STRING "HTTP(S) resume rule: timeout or transient")
set_property(CACHE UPDATE_HTTP_RESUME PROPERTY STRINGS timeout transient)
if(UPDATE_HTTP_RESUME STREQUAL "transient")
  set(UPDATE_HTTP_RESUME_TRANSIENT 1)
elseif(UPDATE_HTTP_RESUME STREQUAL "timeout")
  set(UPDATE_HTTP_RESUME_TRANSIENT 0)
else()
  message(FATAL_ERROR "UPDATE_HTTP_RESUME is \"${UPDATE_HTTP_RESUME}\"; it must be timeout or transient")
endif()
