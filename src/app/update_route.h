// The "/update" route: the update page's commands, behind the web service's login
// and origin gate.
#pragma once

#include "update/service.h"
#include "web/server.h"
#include "web/service.h"

namespace quolva {

// Adds "/update" to `routes`. The query key "c" names the command: "btn_check" and
// "status" are read-only; "btn_dl", "btn_dlcancel" and "btn_update" change the state
// and are taken only by POST from our own origin. Any other command, or none, gets
// an empty 200 once logged in. `web` and `updates` must outlive the routes.
void add_update_route(web::Routes& routes, const web::WebService& web, update::UpdateService& updates);

}  // namespace quolva
