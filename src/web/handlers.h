// The handlers of the three routes.
#pragma once

#include "web/server.h"

namespace quolva::web {

// viewHandler: "/" and every path no other route names: login, pages, style sheet.
void viewHandler(const Request& req, Response& res);
// valuesHandler: "/values", the dashboard's JSON commands.
void valuesHandler(const Request& req, Response& res);
// updateHandler: "/update", the self-update commands.
void updateHandler(const Request& req, Response& res);

// The route table the web service serves.
Routes make_routes();

}  // namespace quolva::web
