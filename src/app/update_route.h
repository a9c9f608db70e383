// The "/update" route: the update page's commands, behind the web service's login
// and origin gate.
#pragma once

#include "update/service.h"
#include "web/server.h"
#include "web/service.h"

namespace quolva {

// Adds "/update" to `routes`. The query key "c" names the command: "status" is
// read-only; "btn_check" (which makes the program reach out to the download server),
// "btn_dl", "btn_dlcancel" and "btn_update" are taken only by POST from our own
// origin. The reply to "btn_check" is written once the update helper has answered,
// and holds no thread of the web server meanwhile. Any other command, or none, gets
// an empty 200 once logged in. `web` and `updates` must outlive the routes.
void add_update_route(web::Routes& routes, const web::WebService& web, update::UpdateService& updates);

}  // namespace quolva
