#include "app/update_route.h"

#include <string_view>

#include "web/request_parts.h"

namespace quolva {
namespace {

// The commands whose reply is ready at once.
template <std::string (update::UpdateService::*kRun)()>
void reply_now(update::UpdateService& updates, web::Call& call) {
  call.response.body() = (updates.*kRun)();
}

// The version check waits for the update helper, up to its deadline: the reply is
// written when it comes, and no thread of the web server waits for it meanwhile.
void reply_after_check(update::UpdateService& updates, web::Call& call) {
  const web::LaterReply reply = call.answer_later();
  updates.check_version([reply](std::string body) {
    reply.finish([body = std::move(body)](web::Response& response) { response.body() = body; });
  });
}

struct UpdateCommand {
  std::string_view name;  // the query's "c"
  // Taken only by POST from our own origin: it changes the state, or makes the
  // program reach out to the download server.
  bool post_only;
  void (*run)(update::UpdateService&, web::Call&);
};

constexpr UpdateCommand kUpdateCommands[] = {
    {"btn_check", true, &reply_after_check},
    {"btn_dl", true, &reply_now<&update::UpdateService::start_download>},
    {"btn_dlcancel", true, &reply_now<&update::UpdateService::cancel_download>},
    {"btn_update", true, &reply_now<&update::UpdateService::request_update>},
    {"status", false, &reply_now<&update::UpdateService::status_report>},
};

}  // namespace

void add_update_route(web::Routes& routes, const web::WebService& web, update::UpdateService& updates) {
  routes.add("/update", [&web, &updates](web::Call& call) {
    const std::string name = web::query_value(call.request, "c").value_or("");
    const UpdateCommand* command = nullptr;
    for (const UpdateCommand& c : kUpdateCommands) {
      if (name == c.name) command = &c;
    }
    if (!web.admit_command(call, command != nullptr && command->post_only)) return;
    if (command != nullptr) command->run(updates, call);
  },
  // The login check may write the sessions file: every command runs off the I/O thread.
  [](const web::Request&) { return true; });
}

}  // namespace quolva
