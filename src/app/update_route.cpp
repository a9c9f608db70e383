/*
 * Maps the "c" value of an /update request to a method of the update service through one table,
 * and answers with the string that method returns. The table also tells the admission check
 * whether the command changes state.
 */
#include "app/update_route.h"

#include <string_view>

#include "web/request_parts.h"

namespace quolva {
namespace {

struct UpdateCommand {
  std::string_view name;  // the query's "c"
  bool changes_state;
  std::string (update::UpdateService::*run)();
};

constexpr UpdateCommand kUpdateCommands[] = {
    {"btn_check", false, &update::UpdateService::check_version},
    {"btn_dl", true, &update::UpdateService::start_download},
    {"btn_dlcancel", true, &update::UpdateService::cancel_download},
    {"btn_update", true, &update::UpdateService::request_update},
    {"status", false, &update::UpdateService::status_report},
};

}  // namespace

// The handler keeps references to web and updates, so both must outlive the routes.
void add_update_route(web::Routes& routes, const web::WebService& web, update::UpdateService& updates) {
  routes.add("/update", [&web, &updates](web::Call& call) {
    const std::string name = web::query_value(call.request, "c").value_or("");
    const UpdateCommand* command = nullptr;
    for (const UpdateCommand& c : kUpdateCommands) {
      if (name == c.name) command = &c;
    }
    // A missing or unknown command is checked as one that changes nothing, and its body is then
    // left unset.
    if (!web.admit_command(call, command != nullptr && command->changes_state)) return;
    if (command != nullptr) call.response.body() = (updates.*command->run)();
  },
  // The version check asks the download server: every command runs off the I/O thread.
  [](const web::Request&) { return true; });
}

}  // namespace quolva
