#include "apiserver/service/service.h"

#include "apiserver/dao/dao.h"
#include "apiserver/service/job.h"

namespace apiserver::service {

Service* svc = nullptr;

Service* New(const config::Config& conf) {
  auto d = dao::New(conf);
  if (!d) return nullptr;
  // The one service object lives as long as the process.
  auto* s = new Service(d->DB);
  svc = s;
  JobInit();
  return s;
}

}  // namespace apiserver::service
