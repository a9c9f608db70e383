/*
 * Answers version checks and file downloads from an offer and a name-to-path table that tests
 * replace through a control POST. The caller asks serves() first, then handle() picks the branch
 * by method and path. Both settings sit behind one mutex, as requests may come from several
 * threads.
 */
#include "update_server.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

namespace sandbox {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

constexpr const char* kCheckPath = "/downloads/checkversion.php";
constexpr const char* kDownloadPath = "/downloads/dl.php";
constexpr const char* kControlPath = "/sandbox/update";

HttpReply bad(const std::string& why) { return HttpReply{400, json::serialize(json::object{{"error", why}})}; }

}  // namespace

bool UpdateServer::serves(const HttpRequest& request) {
  const std::string_view target = request.target();
  // Compares the raw target, query included, so the control path matches only without a query
  // string.
  return target.starts_with("/downloads/") || target == kControlPath;
}

HttpReply UpdateServer::handle(const HttpRequest& request) {
  auto url = boost::urls::parse_origin_form(request.target());
  if (!url) return HttpReply{404, "<html>404 Not Found</html>"};
  const std::string path(url->path());
  // Stays the answer for a wrong method, an unlisted name or a file that does not open.
  HttpReply reply{404, "<html>404 Not Found</html>"};
  if (request.method() == http::verb::post && path == kControlPath) {
    reply = set_offer(request);
  } else if (request.method() == http::verb::get && path == kCheckPath) {
    quolva::MutexLock lock(mutex_);
    reply = HttpReply{200, offer_};
  } else if (request.method() == http::verb::get && path == kDownloadPath) {
    auto name = url->params().find("F");
    std::string file_path;
    if (name != url->params().end()) {
      // Held only to copy the path out, so a slow disk read does not block other requests.
      quolva::MutexLock lock(mutex_);
      if (auto it = files_.find(std::string((*name).value)); it != files_.end()) file_path = it->second;
    }
    if (!file_path.empty()) {
      std::ifstream in(file_path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      // Tests the file stream, not the copy: an empty file still gives 200 with an empty body.
      if (in) reply = HttpReply{200, content.str()};
    }
  }
  std::cerr << "sandbox: update " << request.method_string() << " " << request.target() << " -> " << reply.status
            << "\n";
  return reply;
}

HttpReply UpdateServer::set_offer(const HttpRequest& request) {
  boost::system::error_code ec;
  json::value body = json::parse(request.body(), ec);
  if (ec || !body.is_object()) return bad("the body must be a JSON object");
  const json::object& o = body.get_object();
  std::string offer;
  if (const json::value* v = o.if_contains("offer")) offer = json::serialize(*v);
  // Comes second, so offer_text wins when the body has both keys.
  if (const json::value* v = o.if_contains("offer_text")) {
    if (!v->is_string()) return bad("offer_text: expected a text");
    offer = std::string(v->get_string());
  }
  std::map<std::string, std::string> files;
  if (const json::value* v = o.if_contains("files")) {
    if (!v->is_object()) return bad("files: expected {\"name\": \"path\"}");
    for (const auto& [name, file_path] : v->get_object()) {
      if (!file_path.is_string()) return bad("files: expected {\"name\": \"path\"}");
      files[std::string(name)] = std::string(file_path.get_string());
    }
  }
  // Taken after all checks, so a rejected body changes nothing.
  quolva::MutexLock lock(mutex_);
  if (o.contains("offer") || o.contains("offer_text")) offer_ = std::move(offer);
  // Replaces the whole table: {"files":{}} clears it, while leaving the key out keeps it.
  if (o.contains("files")) files_ = std::move(files);
  return HttpReply{200, R"({"ok":true})"};
}

}  // namespace sandbox
