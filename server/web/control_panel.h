// The control panel's request handler.
#pragma once

#include "web/app_record.h"
#include "web/http_server.h"

namespace sonwick {

// The handler the entry point serves: the routes, behind the loopback rule.
[[nodiscard]] HttpHandler mux(serverApp& app);

}  // namespace sonwick
