// The cloud download. This build has no HTTP client yet: every cloud request
// fails as a download that cannot be set up, and the caller reports it.
#include "fetch/http.h"

int UPDATE_HttpLoadFile(const char* pszUrl) {
  (void)pszUrl;
  return -1;
}
