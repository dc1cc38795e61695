// The two fields of the update request the installation reads.
#include "job/request.h"

namespace upd {

uint32_t InstallRequestType(const UPDATE_PARA_S* pstPara) { return pstPara->UpdateType; }

bool InstallRequestForced(const UPDATE_PARA_S* pstPara) { return pstPara->ForceFlag == 1; }

}  // namespace upd
