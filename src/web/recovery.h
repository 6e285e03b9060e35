// The failure recovery middleware: put first in the chain, it catches any exception raised
// by the steps after it, reports it on standard error and answers 500 with an empty body
// (unless the answer's head went out already). A broken connection is reported briefly and
// nothing more is sent. Either way the server goes on serving.
#pragma once

#include "web/context.h"

namespace web {

Handler Recovery();

}  // namespace web
