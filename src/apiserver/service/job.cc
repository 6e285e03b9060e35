#include "apiserver/service/job.h"

namespace apiserver::service {

void JobInit() {}

}  // namespace apiserver::service
