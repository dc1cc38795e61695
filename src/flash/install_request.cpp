// The two fields of the update request the installation reads.
//
// The request record is defined with the command line (src/app); this file is
// the only place of the flash module that sees its definition, and it sees
// nothing else from there.
#include "app/cmdline.h"

namespace upd {

uint32_t InstallRequestType(const UPDATE_PARA_S* pstPara) { return pstPara->UpdateType; }

bool InstallRequestForced(const UPDATE_PARA_S* pstPara) { return pstPara->ForceFlag == 1; }

}  // namespace upd
