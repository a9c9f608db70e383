// The handlers of the three routes.
#pragma once

#include "web/server.h"

namespace quolva::web {

// serve_page: "/" and every path no other route names: login, pages, style sheet.
void serve_page(const Request& req, Response& res);
// serve_values: "/values", the dashboard's JSON commands.
void serve_values(const Request& req, Response& res);
// serve_update: "/update", the self-update commands.
void serve_update(const Request& req, Response& res);

// The route table the web service serves.
Routes make_routes();

}  // namespace quolva::web
